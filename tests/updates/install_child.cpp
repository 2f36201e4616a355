// install_child PACKAGE INSTALLED TEMP PKEXEC HELPER [SIGNATURE VERSION [keep]]: one installation
// in a process of its own, for tests that run it as another user; "keep" keeps the replaced folder
// beside the installed one. The package must hold the program "pellwick". Exits 0 when installed, 3
// when the replacement was refused, 1 on any other failure.
#include "updates/folder/installed_folder.h"
#include "updates/install/installation.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 8 && argc != 9)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    pellwick::updates::InstallOptions options;
    options.program = "pellwick";
    options.temp_dir = argv[3];
    options.pkexec = argv[4];
    options.swap_helper = argv[5];
    if (argc >= 8) {
        options.signature = argv[6];
        options.version = argv[7];
    }
    if (argc == 9 && std::string_view(argv[8]) == "keep") {
        std::filesystem::path installed = argv[2];
        options.keep_replaced_at =
            installed.parent_path() /
            pellwick::updates::previous_version_name(installed.filename().string());
    }
    auto status =
        pellwick::updates::install_package(std::as_bytes(std::span(data)), argv[2], options);
    if (status)
        return 0;
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return status.error().kind == pellwick::shell::Error::Kind::Denied ? 3 : 1;
}
