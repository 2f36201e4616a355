#include "menu/zoom.h"

#include <algorithm>

namespace pellwick {

double next_zoom(double factor, ZoomChange change) {
    if (const auto* step = std::get_if<ZoomChange::Step>(&change.change))
        // The sum stays as the double arithmetic gives it; only the bounds clamp it.
        return std::min(ZOOM_MAX, std::max(ZOOM_MIN, factor + step->delta));
    return ZOOM_RESET;
}

void adjust_zoom(shell::Window& window, Zoom& zoom, ZoomChange change) {
    // Held across the web-view call, so the factor shown follows the order of the changes.
    std::lock_guard lock(zoom.mutex);
    zoom.factor = next_zoom(zoom.factor, change);
    // A refused zoom leaves the stored factor ahead of the page until the next change.
    (void)window.set_zoom(zoom.factor);
}

} // namespace pellwick
