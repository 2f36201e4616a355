#include "window_state/fit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pellwick::window_state {

namespace {

struct Span {
    int64_t begin = 0, end = 0;
};

Span horizontal(const shell::PhysicalRect& r) {
    return {r.position.x, int64_t(r.position.x) + r.size.width};
}
Span vertical(const shell::PhysicalRect& r) {
    return {r.position.y, int64_t(r.position.y) + r.size.height};
}

int64_t overlap(Span a, Span b) {
    return std::max<int64_t>(0, std::min(a.end, b.end) - std::max(a.begin, b.begin));
}

// How far `a` lies outside `b` along one axis; 0 when they meet.
int64_t gap(Span a, Span b) {
    return std::max<int64_t>({0, b.begin - a.end, a.begin - b.end});
}

// The work area, or the whole monitor where the desktop told none.
shell::PhysicalRect usable(const shell::MonitorArea& monitor) {
    const auto& area = monitor.work_area;
    return area.size.width > 0 && area.size.height > 0 ? area : monitor.bounds;
}

// The start that keeps a length inside the span, moving it as little as it can; the span's start
// when it is too long for it.
int32_t inside(int32_t start, int64_t length, Span span) {
    return int32_t(std::max(span.begin, std::min<int64_t>(start, span.end - length)));
}

std::optional<Fit> fit_to_area(const shell::PhysicalRect& area, const shell::PhysicalRect& frame,
                               shell::PhysicalSize inner_size) {
    // The title bar and borders around the inner size.
    const uint32_t border_width = frame.size.width - std::min(frame.size.width, inner_size.width);
    const uint32_t border_height =
        frame.size.height - std::min(frame.size.height, inner_size.height);
    const uint32_t widest = std::max<int64_t>(1, int64_t(area.size.width) - border_width);
    const uint32_t tallest = std::max<int64_t>(1, int64_t(area.size.height) - border_height);
    if (inner_size.width <= widest && inner_size.height <= tallest)
        return std::nullopt;

    Fit fit;
    fit.inner_size = {std::min(inner_size.width, widest), std::min(inner_size.height, tallest)};
    const shell::PhysicalPosition place = {
        inside(frame.position.x, int64_t(fit.inner_size.width) + border_width, horizontal(area)),
        inside(frame.position.y, int64_t(fit.inner_size.height) + border_height, vertical(area))};
    if (place != frame.position)
        fit.frame_position = place;
    return fit;
}

} // namespace

const shell::MonitorArea* monitor_of(const std::vector<shell::MonitorArea>& monitors,
                                     const shell::PhysicalRect& frame) {
    const shell::MonitorArea* best = nullptr;
    int64_t best_cover = 0;
    for (const auto& monitor : monitors) {
        const int64_t cover = overlap(horizontal(frame), horizontal(monitor.bounds)) *
                              overlap(vertical(frame), vertical(monitor.bounds));
        if (cover > best_cover) {
            best = &monitor;
            best_cover = cover;
        }
    }
    if (best)
        return best;
    // Off every monitor: the nearest one, by the distance between the two rectangles. Squared in
    // floating point: the squares of far-off gaps overflow 64 bits.
    double best_distance = std::numeric_limits<double>::infinity();
    for (const auto& monitor : monitors) {
        const double dx = double(gap(horizontal(frame), horizontal(monitor.bounds)));
        const double dy = double(gap(vertical(frame), vertical(monitor.bounds)));
        if (dx * dx + dy * dy < best_distance) {
            best = &monitor;
            best_distance = dx * dx + dy * dy;
        }
    }
    return best;
}

std::optional<Fit> fit_to_its_monitor(const std::vector<shell::MonitorArea>& monitors,
                                      const shell::PhysicalRect& frame,
                                      shell::PhysicalSize inner_size) {
    const shell::MonitorArea* monitor = monitor_of(monitors, frame);
    if (!monitor)
        return std::nullopt;
    return fit_to_area(usable(*monitor), frame, inner_size);
}

std::optional<Fit> fit_to_its_monitor(const shell::Opened& opened) {
    if (opened.shown_on.empty())
        return fit_to_its_monitor(opened.monitors, opened.frame, opened.inner_size);
    std::optional<shell::PhysicalRect> smallest;
    for (size_t i : opened.shown_on) {
        if (i >= opened.monitors.size())
            continue;
        const shell::PhysicalRect area = usable(opened.monitors[i]);
        if (!smallest || uint64_t(area.size.width) * area.size.height <
                             uint64_t(smallest->size.width) * smallest->size.height)
            smallest = area;
    }
    if (!smallest)
        return std::nullopt;
    // Its place is the compositor's: the frame is measured at the area's corner.
    shell::PhysicalRect frame = opened.frame;
    frame.position = smallest->position;
    auto fit = fit_to_area(*smallest, frame, opened.inner_size);
    if (fit)
        fit->frame_position.reset();
    return fit;
}

} // namespace pellwick::window_state
