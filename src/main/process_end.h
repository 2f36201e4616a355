// How the program's process ends once its event loop has: at once, with nothing torn down.
#pragma once

namespace pellwick {

// Ends the process with `status` after the loop has ended and the exit hooks have run. The
// application is not destroyed and no exit-time destructor or handler runs: the program's
// detached threads (the refresh loop, the update checks) may still be using both. A sanitizer
// report that another thread is writing is let finish first, and a sanitizer build checks for
// leaks here, since the usual exit-time check does not run.
[[noreturn]] void end_process(int status);

} // namespace pellwick
