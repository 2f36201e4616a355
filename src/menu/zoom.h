// Page zoom of the main window, kept by the program in steps between fixed bounds.
#pragma once

#include "shell/window.h"

#include <mutex>
#include <variant>

namespace pellwick {

inline constexpr double ZOOM_STEP = 0.1;
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 2.0;
inline constexpr double ZOOM_RESET = 1.0;

struct Zoom {
    std::mutex mutex;
    double factor = ZOOM_RESET;
};

// What a zoom item asks for: a step by a signed delta, or a reset.
struct ZoomChange {
    struct Step {
        double delta;
    };
    struct Reset {};

    ZoomChange(Step step) : change(step) {}
    ZoomChange(Reset reset) : change(reset) {}

    std::variant<Step, Reset> change;
};

// Pure: min(2.0, max(0.5, factor + delta)) with plain double addition, or 1.0 for a reset.
[[nodiscard]] double next_zoom(double factor, ZoomChange change);

// Stores the new factor and applies it to the window, holding the lock across the web-view call.
void adjust_zoom(shell::Window& window, Zoom& zoom, ZoomChange change);

} // namespace pellwick
