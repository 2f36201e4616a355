// A window that opens on another monitor than the one its size was chosen for is fitted again to
// the monitor it is on.
//
//   if (auto fit = fit_to_its_monitor(opened))
//       window.set_inner_size(fit->inner_size);
#pragma once

#include "shell/window.h"

#include <optional>
#include <vector>

namespace pellwick::window_state {

struct Fit {
    shell::PhysicalSize inner_size;
    // Where the frame goes so that it lies inside the work area; nullopt where it stays.
    std::optional<shell::PhysicalPosition> frame_position;
};

// The monitor a window's frame is on: the one it covers most, else the nearest; nullptr when
// there is no monitor.
[[nodiscard]] const shell::MonitorArea* monitor_of(const std::vector<shell::MonitorArea>& monitors,
                                                   const shell::PhysicalRect& frame);

// The inner size (and place) that keeps a window whose outer frame is `frame` within the work area
// of the monitor it is on, its title bar and borders included; nullopt when it fits there already
// or no monitor is known. Only a window that had to shrink is moved, and only as far as it must.
[[nodiscard]] std::optional<Fit> fit_to_its_monitor(const std::vector<shell::MonitorArea>& monitors,
                                                    const shell::PhysicalRect& frame,
                                                    shell::PhysicalSize inner_size);

// The same for a window that opened where windows have no places: the compositor shows it on the
// monitors `opened.shown_on` names (when it is too large for the one it chose, partly on a
// neighbour), and it is fitted to the smallest work area of those. It is never moved.
[[nodiscard]] std::optional<Fit> fit_to_its_monitor(const shell::Opened& opened);

} // namespace pellwick::window_state
