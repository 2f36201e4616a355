/*
 * Builds the argument lists that run the helper through pkexec, packs a signature and a package
 * into one byte string, unpacks that string again, and judges the helper's result. Nothing here
 * starts a process. The packing and parsing functions share one layout, so a change to either
 * needs the same change in the other.
 */
#include "updates/folder/admin_swap.h"

namespace pellwick::updates {

namespace {

std::string_view first_line(std::string_view text) {
    auto end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

} // namespace

std::vector<std::string> pkexec_swap_arguments(const std::filesystem::path& pkexec,
                                               const std::filesystem::path& helper,
                                               std::string_view version, bool keep) {
    std::vector<std::string> arguments{pkexec.string(), helper.string(), "install",
                                       std::string(version)};
    if (keep)
        arguments.emplace_back("keep");
    return arguments;
}

std::vector<std::string> pkexec_restore_arguments(const std::filesystem::path& pkexec,
                                                  const std::filesystem::path& helper) {
    return {pkexec.string(), helper.string(), "restore"};
}

std::vector<std::string> pkexec_settle_arguments(const std::filesystem::path& pkexec,
                                                 const std::filesystem::path& helper) {
    // pkexec reads its own options only before the program name, so the flag must stay ahead of
    // the helper's path; what follows the path goes to the helper.
    return {pkexec.string(), "--disable-internal-agent", helper.string(), "settle"};
}

std::string authorised_swap_input(std::string_view signature, std::span<const std::byte> package) {
    std::string input = std::to_string(signature.size()) + "\n";
    input += signature;
    input.append(reinterpret_cast<const char*>(package.data()), package.size());
    return input;
}

std::optional<AuthorisedSwapInput> parse_authorised_swap_input(std::string_view input) {
    constexpr size_t SIGNATURE_LIMIT = 64 * 1024;
    auto line_end = input.find('\n');
    // With one to five digits the length computed below is at most 99999 and cannot overflow.
    if (line_end == std::string_view::npos || line_end == 0 || line_end > 5)
        return std::nullopt;
    size_t length = 0;
    for (char c : input.substr(0, line_end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + size_t(c - '0');
    }
    input.remove_prefix(line_end + 1);
    // substr would quietly shorten a length that runs past the input, so that is refused first. A
    // line "3" followed by "abcXYZ" gives the signature "abc" and the package "XYZ".
    if (length > SIGNATURE_LIMIT || length > input.size())
        return std::nullopt;
    AuthorisedSwapInput parsed;
    parsed.signature = std::string(input.substr(0, length));
    input.remove_prefix(length);
    parsed.package.assign(input.begin(), input.end());
    return parsed;
}

bool authorised_swap_succeeded(int exit_status, std::string_view output) {
    // The whole first line has to match: "swapped" with more lines after it passes, "swapped ok"
    // does not.
    std::string_view outcome = first_line(output);
    return exit_status == 0 && (outcome == "swapped" || outcome == "failed");
}

} // namespace pellwick::updates
