// The program's entry: the start-up spine on the platform's backend. No arguments are read.
#include "main/startup.h"
#include "shell/platform_backend.h"

int main() {
    pellwick::run_application(*pellwick::shell::make_platform_backend());
}
