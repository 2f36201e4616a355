// When a start makes the program the desktop's handler of its links. macOS registers an
// application's schemes when it is first started; a Linux desktop learns them from a desktop
// entry, which a start from the program's own application folder installs for the user when no
// entry of the application id serves already.
#pragma once

#include <vector>

namespace pellwick::shell {

// What a desktop entry of the application id names as its program. Entries are looked at in the
// launcher's order (the user's first, then the system's); a missing file is none.
enum class EntryProgram {
    Unreadable,  // the entry names no program that can be read
    ThisProgram, // the running program
    AnotherCopy, // another program that exists, a copy the user chose
    Missing,     // a program that no longer exists (a copy removed)
};

// Whether this start installs the desktop entry: only a start from its own application folder
// (`own_folder`: the one an install or update laid out, with the entry's installer and the entry
// it installs), and only when no entry found names this program or another that exists, which
// are left as they are.
[[nodiscard]] bool becomes_link_handler(bool own_folder, const std::vector<EntryProgram>& found);

} // namespace pellwick::shell
