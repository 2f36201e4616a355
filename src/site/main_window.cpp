/*
 * Brings a window forward; a failed step does not stop the next.
 */
#include "site/main_window.h"

namespace pellwick {

void bring_to_front(shell::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

} // namespace pellwick
