// Real minisign keys and signatures made at test time, and the base64 texts the program reads.
//
//   SigningKey key(temp.path() / "a");
//   std::string sig = key.sign(package_path, "timestamp:1\tfile:p.tar.gz\tversion:0.3.0");
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace pellwick::testing {

inline int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // minisign chats on stdout; keep the test log readable.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

// A minisign key pair without a password, made with `minisign -G -W` in `dir`.
class SigningKey {
public:
    explicit SigningKey(std::filesystem::path dir) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        if (run_program({MINISIGN_PATH, "-G", "-W", "-p", pub_path(), "-s", key_path()}) != 0)
            throw std::runtime_error("minisign -G failed");
    }
    std::string pub_path() const { return (m_dir / "key.pub").string(); }
    std::string key_path() const { return (m_dir / "key.sec").string(); }
    // The public-key setting: base64 of the .pub file.
    std::string pubkey_text() const { return base64(read_file(pub_path())); }

    // The .minisig file's contents for `file`; legacy makes an "Ed" signature.
    std::string sign_file(const std::filesystem::path& file, const std::string& trusted_comment,
                          bool legacy = false) const {
        std::string sig = file.string() + ".minisig";
        std::vector<std::string> args{MINISIGN_PATH, "-S", "-s", key_path(), "-m",
                                      file.string(), "-x", sig,  "-t",       trusted_comment};
        if (legacy)
            args.push_back("-l");
        if (run_program(args) != 0)
            throw std::runtime_error("minisign -S failed");
        return read_file(sig);
    }
    // The manifest's signature text for `file`.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        return base64(sign_file(file, trusted_comment, legacy));
    }

private:
    std::filesystem::path m_dir;
};

} // namespace pellwick::testing
