/*
 * Compares whole path components by name alone, so Contents/MacOS-old does not match.
 */
#include "updates/folder/folder_rule_macos.h"

namespace pellwick::updates {

bool is_bundle_program_folder(const std::filesystem::path& folder) {
    return folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents";
}

} // namespace pellwick::updates
