// The program's entry: the start-up spine on the platform's backend. The arguments read here are
// `--version` and the update's start check; any other start is the normal one.
#include "main/arguments.h"
#include "main/self_check.h"
#include "main/startup.h"
#include "shell/platform_backend.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (pellwick::wants_version(argc, argv)) {
        std::printf("%s\n", pellwick::version_text().c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (pellwick::wants_self_check(argc, argv))
        pellwick::shell::run_platform_self_check();
    pellwick::run_application(*pellwick::shell::make_platform_backend());
}
