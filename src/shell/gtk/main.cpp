// The program's entry: the start-up spine on the platform's backend. The one argument read is
// the update's start check; any other start is the normal one.
#include "main/self_check.h"
#include "main/startup.h"
#include "shell/platform_backend.h"

int main(int argc, char** argv) {
    if (pellwick::wants_self_check(argc, argv))
        pellwick::shell::run_platform_self_check();
    pellwick::run_application(*pellwick::shell::make_platform_backend());
}
