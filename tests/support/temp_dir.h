// A fresh directory in the system's temporary folder for one test, removed with its contents.
//
//   TempDir temp("window-state");
//   write_records_file(temp.path() / STATE_FILE_NAME, records);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pellwick::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("cannot make a temporary directory");
            std::abort();
        }
        // Canonical, so that paths the code under test resolves compare equal to ours.
        m_path = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace pellwick::testing
