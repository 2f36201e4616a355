// The folder an update replaced, kept beside the installed one until the new version has shown
// its window, and putting it back when the new version does not. What is kept is recorded in the
// application's support folder, so that the next start knows it, and so are the versions put
// back, which are never installed again.
#pragma once

#include "shell/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellwick::updates {

struct KeptFolder {
    std::filesystem::path installed; // the installed folder, holding `version`
    std::filesystem::path kept;      // the folder it replaced, holding `previous`
    std::string version;
    std::string previous;
    bool operator==(const KeptFolder&) const = default;
};

// Where an installation keeps the folder it replaces: beside it, under the previous-version name.
[[nodiscard]] std::filesystem::path kept_folder_for(const std::filesystem::path& installed);

// The record, replaced whole (written beside and renamed into place).
[[nodiscard]] shell::Status write_kept_record(const std::filesystem::path& support_dir,
                                              const KeptFolder& kept);
[[nodiscard]] std::optional<KeptFolder> read_kept_record(const std::filesystem::path& support_dir);
void remove_kept_record(const std::filesystem::path& support_dir);

[[nodiscard]] shell::Status remember_rolled_back(const std::filesystem::path& support_dir,
                                                 std::string_view version);
[[nodiscard]] bool was_rolled_back(const std::filesystem::path& support_dir,
                                   std::string_view version);

// Puts the kept folder back at the installed path with one atomic exchange (a volume that cannot
// exchange: moved aside, moved in, moved back on failure), remembers the version that did not
// start, removes it and the record. The installed path holds one whole folder throughout.
[[nodiscard]] shell::Status roll_back(const KeptFolder& kept,
                                      const std::filesystem::path& support_dir);

// What a start of `running` from `installed` does once its window shows: the version that was
// installed has proven itself, so the kept folder goes; the kept version running again means a
// roll-back was cut short after its exchange, which is finished. A record of another folder, or
// of versions other than these two, is left alone.
void settle_kept_folder(const std::filesystem::path& support_dir,
                        const std::filesystem::path& installed, std::string_view running);

} // namespace pellwick::updates
