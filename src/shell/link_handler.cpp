/*
 * Answers yes for an own folder even when no entry was found or each one is Unreadable or Missing.
 */
#include "shell/link_handler.h"

#include <algorithm>

namespace pellwick::shell {

bool becomes_link_handler(bool own_folder, const std::vector<EntryProgram>& found) {
    return own_folder && std::ranges::none_of(found, [](EntryProgram program) {
               return program == EntryProgram::ThisProgram || program == EntryProgram::AnotherCopy;
           });
}

} // namespace pellwick::shell
