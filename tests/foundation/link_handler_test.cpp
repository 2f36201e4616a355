/*
 * Runs shell::becomes_link_handler over a table of starts: whether the program runs from its own
 * folder, and what each entry found points at. It is expected to take the links only from its own
 * folder, and only when no entry names this program or another copy.
 */
#include "shell/link_handler.h"

#include <gtest/gtest.h>
#include <vector>

namespace pellwick {
namespace {

using enum shell::EntryProgram;

TEST(LinkHandler, AFirstStartFromTheApplicationFolderTakesTheLinksNoEntryServes) {
    struct Row {
        const char* what;
        bool own_folder;
        // One element for each entry found. A single one that serves is enough, at either place in
        // the list; Missing and Unreadable count as none.
        std::vector<shell::EntryProgram> found;
        bool becomes;
    } rows[] = {
        {"a first start: no entry", true, {}, true},
        {"a build tree's program never", false, {}, false},
        {"nor a copy outside its folder, whatever the entries", false, {Missing}, false},
        {"the entry names this program already", true, {ThisProgram}, false},
        {"the user chose another copy that exists", true, {AnotherCopy}, false},
        {"the entry's program was removed", true, {Missing}, true},
        {"an entry that names nothing readable", true, {Unreadable}, true},
        {"the system's entry serves where the user's does not",
         true,
         {Missing, AnotherCopy},
         false},
        {"the user's serves, the system's names a removed copy",
         true,
         {ThisProgram, Missing},
         false},
        {"none of several serves", true, {Unreadable, Missing, Missing}, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shell::becomes_link_handler(row.own_folder, row.found), row.becomes) << row.what;
}

} // namespace
} // namespace pellwick
