// The replacement that needs an administrator: a swap run with elevated rights when the user may
// not write to the installed folder's parent. Pure functions that build what is run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellwick::updates {

// Linux: the argument vectors that run the swap helper through pkexec, each naming its command
// first, which is what tells polkit's actions for the one helper apart. The helper takes no path:
// it replaces the folder it lies in, with the package it reads from its standard input, and with
// `keep` leaves the replaced folder beside it under its previous-version name.
[[nodiscard]] std::vector<std::string> pkexec_swap_arguments(const std::filesystem::path& pkexec,
                                                             const std::filesystem::path& helper,
                                                             std::string_view version,
                                                             bool keep = false);
// Linux: the argument vector that runs a kept folder's own helper through pkexec to put that
// folder back in the installed one's place.
[[nodiscard]] std::vector<std::string>
pkexec_restore_arguments(const std::filesystem::path& pkexec, const std::filesystem::path& helper);
// Linux: the argument vector that runs the installed folder's helper through pkexec to remove the
// kept folder beside it, never asking for a password (no text prompt of pkexec's own either).
[[nodiscard]] std::vector<std::string> pkexec_settle_arguments(const std::filesystem::path& pkexec,
                                                               const std::filesystem::path& helper);

// Linux: the helper's standard input: the signature text's length in decimal and a line feed,
// the signature text, then the package.
[[nodiscard]] std::string authorised_swap_input(std::string_view signature,
                                                std::span<const std::byte> package);

// The helper's side of it: nullopt for anything but one such input.
struct AuthorisedSwapInput {
    std::string signature;
    std::vector<unsigned char> package;
};
[[nodiscard]] std::optional<AuthorisedSwapInput>
parse_authorised_swap_input(std::string_view input);

// pkexec's exit statuses when the administrator did not agree.
inline constexpr int PKEXEC_NOT_AUTHORISED = 126;
inline constexpr int PKEXEC_DISMISSED = 127;

// Whether the authorised command's exit status and output mean the installed path now holds the
// new folder: status 0 after "swapped" or "failed" (the move that followed succeeded).
[[nodiscard]] bool authorised_swap_succeeded(int exit_status, std::string_view output);

} // namespace pellwick::updates
