#include "updates/folder/admin_swap.h"

namespace pellwick::updates {

namespace {

// Run by osascript with the two paths as arguments; prints the outcome of the swap.
constexpr std::string_view SWAP_SCRIPT =
    "ObjC.bindFunction(\"renamex_np\", [\"int\", [\"char *\", \"char *\", \"unsigned int\"]]);"
    " function run(argv) { return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" :"
    " \"failed\"; }";

std::string_view first_line(std::string_view text) {
    auto end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

} // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string authorised_swap_command(const std::filesystem::path& new_folder,
                                    const std::filesystem::path& installed,
                                    const std::filesystem::path& backup) {
    const std::string fresh = shell_quote(new_folder.string());
    const std::string target = shell_quote(installed.string());
    const std::string saved = shell_quote(backup.string());
    // NOTE: when moving the installed folder aside fails, the command stops there: moving the new
    // folder onto a path that still exists would put it inside the old one.
    return "out=$(/usr/bin/osascript -l JavaScript -e " + shell_quote(SWAP_SCRIPT) + " " + fresh +
           " " + target + " 2>/dev/null); " + "if [ \"$out\" = swapped ]; then rm -rf " + fresh +
           "; " + "elif [ \"$out\" = failed ]; then mv -f " + target + " " + saved +
           " || exit 1; " + "if mv -f " + fresh + " " + target + "; then rm -rf " + saved +
           "; else mv -f " + saved + " " + target + "; exit 1; fi; " + "else exit 1; fi";
}

std::string administrator_applescript(std::string_view command) {
    std::string escaped;
    escaped.reserve(command.size());
    for (char c : command) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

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
    if (line_end == std::string_view::npos || line_end == 0 || line_end > 5)
        return std::nullopt;
    size_t length = 0;
    for (char c : input.substr(0, line_end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + size_t(c - '0');
    }
    input.remove_prefix(line_end + 1);
    if (length > SIGNATURE_LIMIT || length > input.size())
        return std::nullopt;
    AuthorisedSwapInput parsed;
    parsed.signature = std::string(input.substr(0, length));
    input.remove_prefix(length);
    parsed.package.assign(input.begin(), input.end());
    return parsed;
}

bool authorised_swap_succeeded(int exit_status, std::string_view output) {
    std::string_view outcome = first_line(output);
    return exit_status == 0 && (outcome == "swapped" || outcome == "failed");
}

} // namespace pellwick::updates
