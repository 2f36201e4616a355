#include "shell/download_names.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace pellwick::shell {
namespace {

TEST(DownloadNames, KeepOnlyAPlainFileName) {
    struct Row {
        const char* suggested;
        const char* expected;
    };
    const Row rows[] = {
        {"report.csv", "report.csv"},
        {"../../escaped.txt", "escaped.txt"},   // directories of a server's name
        {"/etc/passwd", "passwd"},              // an absolute path
        {"..\\..\\windows.txt", "windows.txt"}, // another system's separators
        {"folder/", "download"},                // nothing after the last separator
        {".", "download"},
        {"..", "download"},
        {"", "download"},
        {"line\nbreak\t.txt", "linebreak.txt"}, // control characters dropped
        {".hidden", ".hidden"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(download_file_name(row.suggested), row.expected) << row.suggested;
}

TEST(DownloadNames, NumberedBeforeTheExtension) {
    struct Row {
        const char* name;
        unsigned n;
        const char* expected;
    };
    const Row rows[] = {
        {"report.csv", 1, "report (1).csv"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"README", 3, "README (3)"},
        {".bashrc", 1, ".bashrc (1)"}, // a leading dot starts no extension
    };
    for (const Row& row : rows)
        EXPECT_EQ(numbered_file_name(row.name, row.n), row.expected) << row.name;
}

TEST(FitFileName, CutsWholeCharactersAndKeepsTheExtension) {
    struct Row {
        std::string name;
        size_t max;
        std::string expected;
    } rows[] = {
        {"report.csv", 244, "report.csv"},
        {std::string(250, 'r') + ".csv", 244, std::string(240, 'r') + ".csv"},
        {"abcdef.tar.gz", 8, "abcde.gz"},
        // Never inside a character: "é" is two bytes.
        {"ééé.txt", 8, "éé.txt"},
        {"ééé.txt", 6, "é.txt"},
        // An extension that leaves no room is cut like the rest.
        {"a." + std::string(20, 'e'), 10, "a." + std::string(8, 'e')},
        {".hidden" + std::string(10, 'x'), 8, ".hiddenx"},
        {std::string(300, 'x'), 244, std::string(244, 'x')},
    };
    for (const auto& row : rows)
        EXPECT_EQ(fit_file_name(row.name, row.max), row.expected) << row.name;
}

TEST(DownloadNames, CandidatesKeepTheirNumberWithinTheLimit) {
    struct Row {
        std::string name;
        unsigned attempt;
        size_t max;
        std::string expected;
    } rows[] = {
        {"report.csv", 0, 244, "report.csv"},
        {"report.csv", 1, 244, "report (1).csv"},
        {"report.csv", 12, 244, "report (12).csv"},
        // The name is cut first, so the number stays whole.
        {std::string(250, 'r') + ".csv", 0, 244, std::string(240, 'r') + ".csv"},
        {std::string(250, 'r') + ".csv", 1, 244, std::string(236, 'r') + " (1).csv"},
        {std::string(250, 'r') + ".csv", 10, 244, std::string(235, 'r') + " (10).csv"},
        {"ééé.txt", 1, 10, "é (1).txt"}, // never inside a character
        {"README", 2, 4, " (2)"},        // no room left but the number's
    };
    for (const auto& row : rows) {
        std::string candidate = download_candidate_name(row.name, row.attempt, row.max);
        EXPECT_EQ(candidate, row.expected) << row.name << " " << row.attempt;
        EXPECT_LE(candidate.size(), std::max(row.max, numbered_file_name("", row.attempt).size()));
    }
}

} // namespace
} // namespace pellwick::shell
