// Writes the signature target's seeds into a folder: signatures made by the checks' own key over
// the fixed package, in both algorithms, with and without a version, and the key itself.
//
//   build-fuzz/fuzz/signature_seeds fuzz/seeds/signature

#include "checks/signing.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace pellwick::fuzz;
    if (argc != 2) {
        std::fprintf(stderr, "usage: signature_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Each file also in its decoded form, which the target encodes itself.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        std::vector<unsigned char> decoded(text.size());
        size_t length = 0;
        sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        std::ofstream(dir / (name + ".decoded"), std::ios::binary)
            .write(reinterpret_cast<const char*>(decoded.data()),
                   static_cast<std::streamsize>(length));
    };
    const auto package = bytes_of(PACKAGE);
    write("prehashed",
          signature_text(package, true, "timestamp:1766130000\tfile:p.tar.gz\tversion:0.3.0"));
    write("legacy", signature_text(package, false, "version:v0.3.0"));
    write("other_version", signature_text(package, true, "timestamp:1\tversion:0.3.1"));
    write("no_version", signature_text(package, true, "timestamp:1766130000\tfile:p.tar.gz"));
    write("public_key", public_key_text());
    return 0;
}
