#include "updates/folder/admin_swap_macos.h"

namespace pellwick::updates {

namespace {

// Run by osascript with the two paths as arguments; prints the outcome of the swap.
constexpr std::string_view SWAP_SCRIPT =
    "ObjC.bindFunction(\"renamex_np\", [\"int\", [\"char *\", \"char *\", \"unsigned int\"]]);"
    " function run(argv) { return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" :"
    " \"failed\"; }";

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

} // namespace pellwick::updates
