#include "menu/zoom.h"

namespace pellwick {

double next_zoom(double factor, ZoomChange) { return factor; }
void adjust_zoom(shell::Window&, Zoom&, ZoomChange) {}

} // namespace pellwick
