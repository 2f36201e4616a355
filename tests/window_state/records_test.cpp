#include "support/temp_dir.h"
#include "window_state/records.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellwick::window_state {
namespace {

namespace fs = std::filesystem;

using Change = std::pair<std::string_view, std::string_view>;

// The ten members of a valid record in field order, with some values replaced; an empty
// replacement drops the member.
std::string members(std::initializer_list<Change> changes = {}) {
    const Change fields[] = {{"width", "2560"},
                             {"height", "1720"},
                             {"x", "10"},
                             {"y", "20"},
                             {"prev_x", "-5"},
                             {"prev_y", "7"},
                             {"maximized", "false"},
                             {"visible", "true"},
                             {"decorated", "true"},
                             {"fullscreen", "false"}};
    std::string out;
    for (auto [name, text] : fields) {
        for (auto [changed, value] : changes)
            if (changed == name)
                text = value;
        if (text.empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += "\"" + std::string(name) + "\": " + std::string(text);
    }
    return out;
}
std::string members(std::string_view name, std::string_view value) {
    return members({{name, value}});
}
std::string without(std::string_view name) {
    return members({{name, ""}});
}

const WindowRecord SAMPLE{2560, 1720, 10, 20, -5, 7, false, true, true, false};

TEST(ParseRecords, AcceptsOnlyWellFormedRecordMaps) {
    WindowRecord wide = SAMPLE;
    wide.width = 4294967295u;
    wide.x = -2147483648;
    struct Row {
        std::string text;
        std::optional<WindowRecords> expected; // nullopt: rejected
    } rows[] = {
        // One record written as an object.
        {"{\"main\": {" + members() + "}}", WindowRecords{{"main", SAMPLE}}},
        // The same record as an array in field order.
        {R"({"main": [2560, 1720, 10, 20, -5, 7, false, true, true, false]})",
         WindowRecords{{"main", SAMPLE}}},
        // Members of other names are ignored, whatever their value; order does not matter.
        {"{\"main\": {\"zoom\": {\"a\": [1, {\"b\": 2.5}]}, \"fullscreen\": false, " +
             without("fullscreen") + ", \"note\": \"x\"}}",
         WindowRecords{{"main", SAMPLE}}},
        // White space after the object.
        {"{\"main\": {" + members() + "}} \n\t\r\n", WindowRecords{{"main", SAMPLE}}},
        // Two records; the range limits themselves are accepted.
        {"{\"main\": {" + members() + "}, \"other\": {" +
             members({{"width", "4294967295"}, {"x", "-2147483648"}}) + "}}",
         WindowRecords{{"main", SAMPLE}, {"other", wide}}},
        // An empty map.
        {" {} ", WindowRecords{}},
        // A label given twice keeps its later record.
        {"{\"main\": [1, 1, 1, 1, 1, 1, true, true, true, true], \"main\": {" + members() + "}}",
         WindowRecords{{"main", SAMPLE}}},

        // A record missing one member spoils the good record beside it.
        {"{\"a\": {" + members() + "}, \"main\": {" + without("prev_y") + "}}", std::nullopt},
        // A member given twice.
        {"{\"main\": {" + members() + ", \"x\": 10}}", std::nullopt},
        // A negative width.
        {"{\"main\": {" + members("width", "-1") + "}}", std::nullopt},
        // A float, even an integral one.
        {"{\"main\": {" + members("height", "1.0") + "}}", std::nullopt},
        {"{\"main\": {" + members("x", "1e2") + "}}", std::nullopt},
        // A width past 2^32 - 1.
        {"{\"main\": {" + members("width", "4294967296") + "}}", std::nullopt},
        // An x past the int32 range, either way.
        {"{\"main\": {" + members("x", "2147483648") + "}}", std::nullopt},
        {"{\"main\": {" + members("prev_y", "-2147483649") + "}}", std::nullopt},
        // A number too large for any integer type.
        {"{\"main\": {" + members("y", "123456789012345678901234567890") + "}}", std::nullopt},
        // Booleans must be true or false, integers must be numbers.
        {"{\"main\": {" + members("visible", "1") + "}}", std::nullopt},
        {"{\"main\": {" + members("width", "\"2560\"") + "}}", std::nullopt},
        {"{\"main\": {" + members("maximized", "null") + "}}", std::nullopt},
        // Anything but white space after the object.
        {"{\"main\": {" + members() + "}} x", std::nullopt},
        {"{} {}", std::nullopt},
        // The top level must be an object.
        {"[{" + members() + "}]", std::nullopt},
        {"\"main\"", std::nullopt},
        // Not JSON at all, or cut short.
        {"", std::nullopt},
        {"window state", std::nullopt},
        {"{\"main\": {" + members(), std::nullopt},
        // Arrays of nine and of eleven values.
        {R"({"main": [2560, 1720, 10, 20, -5, 7, false, true, true]})", std::nullopt},
        {R"({"main": [2560, 1720, 10, 20, -5, 7, false, true, true, false, false]})", std::nullopt},
        // An array value in the wrong type, or nested.
        {R"({"main": [2560, 1720, 10, 20, -5, 7, 0, true, true, false]})", std::nullopt},
        {R"({"main": [[2560], 1720, 10, 20, -5, 7, false, true, true, false]})", std::nullopt},
        // A record that is neither object nor array.
        {R"({"main": 7})", std::nullopt},
    };
    for (const auto& row : rows) {
        auto parsed = parse_records(row.text);
        if (row.expected) {
            ASSERT_TRUE(parsed) << row.text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, *row.expected) << row.text;
        } else {
            EXPECT_FALSE(parsed) << row.text;
        }
    }
}

TEST(SerializeRecords, WritesTheFixedLayoutAndReadsBack) {
    WindowRecord other{800, 600, -40, 2147483647, 0, -2147483648, true, false, false, true};
    struct Row {
        WindowRecords records;
        std::string expected;
    } rows[] = {
        // Nothing recorded.
        {{}, "{}"},
        // One record.
        {{{"main", {2560, 1720, 10, 20, 0, 0, false, true, true, false}}},
         "{\n"
         "  \"main\": {\n"
         "    \"width\": 2560,\n"
         "    \"height\": 1720,\n"
         "    \"x\": 10,\n"
         "    \"y\": 20,\n"
         "    \"prev_x\": 0,\n"
         "    \"prev_y\": 0,\n"
         "    \"maximized\": false,\n"
         "    \"visible\": true,\n"
         "    \"decorated\": true,\n"
         "    \"fullscreen\": false\n"
         "  }\n"
         "}"},
        // Two records, sorted by label, whatever the order of insertion; labels escaped.
        {{{"z\"\\\n", other}, {"main", SAMPLE}},
         "{\n"
         "  \"main\": {\n"
         "    \"width\": 2560,\n"
         "    \"height\": 1720,\n"
         "    \"x\": 10,\n"
         "    \"y\": 20,\n"
         "    \"prev_x\": -5,\n"
         "    \"prev_y\": 7,\n"
         "    \"maximized\": false,\n"
         "    \"visible\": true,\n"
         "    \"decorated\": true,\n"
         "    \"fullscreen\": false\n"
         "  },\n"
         "  \"z\\\"\\\\\\n\": {\n"
         "    \"width\": 800,\n"
         "    \"height\": 600,\n"
         "    \"x\": -40,\n"
         "    \"y\": 2147483647,\n"
         "    \"prev_x\": 0,\n"
         "    \"prev_y\": -2147483648,\n"
         "    \"maximized\": true,\n"
         "    \"visible\": false,\n"
         "    \"decorated\": false,\n"
         "    \"fullscreen\": true\n"
         "  }\n"
         "}"},
    };
    WindowRecord scaled = SAMPLE;
    scaled.scale = 2;
    WindowRecord fractional = SAMPLE;
    fractional.scale = 1.25;
    auto with_scale = [](const std::string& scale) {
        return "{\n"
               "  \"main\": {\n"
               "    \"width\": 2560,\n"
               "    \"height\": 1720,\n"
               "    \"x\": 10,\n"
               "    \"y\": 20,\n"
               "    \"prev_x\": -5,\n"
               "    \"prev_y\": 7,\n"
               "    \"maximized\": false,\n"
               "    \"visible\": true,\n"
               "    \"decorated\": true,\n"
               "    \"fullscreen\": false,\n"
               "    \"scale\": " +
               scale +
               "\n"
               "  }\n"
               "}";
    };
    WindowRecord placeless = rows[1].records.at("main");
    placeless.place_unknown = true;
    WindowRecord scaled_placeless = scaled;
    scaled_placeless.place_unknown = true;
    const std::string unknown_place = ",\n    \"place_unknown\": true";
    auto with_place_unknown = [&](std::string text) {
        return text.insert(text.size() - std::string_view("\n  }\n}").size(), unknown_place);
    };
    // The scale of the measurement, when known, follows the ten members; an unknown place
    // follows them all.
    const Row scaled_rows[] = {{{{"main", scaled}}, with_scale("2")},
                               {{{"main", fractional}}, with_scale("1.25")},
                               {{{"main", placeless}}, with_place_unknown(rows[1].expected)},
                               {{{"main", scaled_placeless}}, with_place_unknown(with_scale("2"))}};
    for (const auto& row : scaled_rows) {
        std::string text = serialize_records(row.records);
        EXPECT_EQ(text, row.expected);
        auto back = parse_records(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, row.records);
    }
    for (const auto& row : rows) {
        std::string text = serialize_records(row.records);
        EXPECT_EQ(text, row.expected);
        auto back = parse_records(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, row.records);
    }
}

// The scale member is the store's own: one it cannot use leaves the record without a scale, as
// a file from before the member reads; only a second one spoils the file.
TEST(ParseRecords, TheScaleMemberIsOptional) {
    const std::string ten = R"("width": 2560, "height": 1720, "x": 10, "y": 20, "prev_x": -5,
        "prev_y": 7, "maximized": false, "visible": true, "decorated": true, "fullscreen": false)";
    const std::pair<std::string, std::optional<double>> rows[] = {
        {"", std::nullopt},
        {R"(, "scale": 2)", 2.0},
        {R"(, "scale": 1.5)", 1.5},
        {R"(, "scale": 0)", std::nullopt},
        {R"(, "scale": -2)", std::nullopt},
        {R"(, "scale": 400)", std::nullopt},
        {R"(, "scale": "2")", std::nullopt},
        {R"(, "scale": null)", std::nullopt},
    };
    for (const auto& [member, scale] : rows) {
        auto records = parse_records("{\"main\": {" + ten + member + "}}");
        ASSERT_TRUE(records) << member;
        WindowRecord expected = SAMPLE;
        expected.scale = scale;
        EXPECT_EQ(records->at("main"), expected) << member;
    }
    EXPECT_FALSE(parse_records("{\"main\": {" + ten + R"(, "scale": 2, "scale": 2}})"));
}

// So is the unknown place's: only true says the place is unknown.
TEST(ParseRecords, ThePlaceUnknownMemberIsOptional) {
    const std::string ten = R"("width": 2560, "height": 1720, "x": 10, "y": 20, "prev_x": -5,
        "prev_y": 7, "maximized": false, "visible": true, "decorated": true, "fullscreen": false)";
    const std::pair<std::string, bool> rows[] = {
        {"", false},
        {R"(, "place_unknown": true)", true},
        {R"(, "scale": 2, "place_unknown": true)", true},
        {R"(, "place_unknown": false)", false},
        {R"(, "place_unknown": 1)", false},
        {R"(, "place_unknown": "true")", false},
        {R"(, "place_unknown": null)", false},
    };
    for (const auto& [member, unknown] : rows) {
        auto records = parse_records("{\"main\": {" + ten + member + "}}");
        ASSERT_TRUE(records) << member;
        EXPECT_EQ(records->at("main").place_unknown, unknown) << member;
    }
    EXPECT_FALSE(parse_records("{\"main\": {" + ten +
                               R"(, "place_unknown": true, "place_unknown": true}})"));
}

TEST(SerializeRecords, LabelThatIsNotUtf8KeepsTheFileReadable) {
    WindowRecords records{{"main", SAMPLE}, {"bad\xff", SAMPLE}};
    auto back = parse_records(serialize_records(records));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2u);
    EXPECT_EQ(back->at("main"), SAMPLE);
}

class RecordsFile : public ::testing::Test {
protected:
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing::TempDir temp{"window-state"};
    const fs::path& dir = temp.path();
};

TEST_F(RecordsFile, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    const fs::path file = dir / STATE_FILE_NAME;
    ASSERT_TRUE(write_records_file(file, {{"main", SAMPLE}}));
    WindowRecord moved = SAMPLE;
    moved.x = 99;
    ASSERT_TRUE(write_records_file(file, {{"main", moved}}));

    EXPECT_EQ(entries(), std::vector<std::string>{".window-state.json"});
    auto back = read_records_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (WindowRecords{{"main", moved}}));
    EXPECT_EQ(read(file).back(), '}');
}

TEST_F(RecordsFile, FailedReplacementKeepsWhatWasThere) {
    // Renaming over a non-empty directory fails after the new text has been written.
    const fs::path target = dir / STATE_FILE_NAME;
    fs::create_directory(target);
    std::ofstream(target / "keep") << "kept";
    EXPECT_FALSE(write_records_file(target, {{"main", SAMPLE}}));
    EXPECT_EQ(entries(), std::vector<std::string>{".window-state.json"});
    EXPECT_EQ(read(target / "keep"), "kept");

    // A directory that does not exist cannot take a file at all.
    EXPECT_FALSE(write_records_file(dir / "missing" / STATE_FILE_NAME, {{"main", SAMPLE}}));
    EXPECT_FALSE(read_records_file(dir / "missing" / STATE_FILE_NAME));
}

// Whatever a local setup plants at the path. Each read runs in a child process that may neither
// wait long nor grow large, so a reader that would hang or fill the memory fails the test instead
// of stopping the test run or the machine.
using RecordsFileDeathTest = RecordsFile;

// Exits 1 when the file was read as records, 0 when it was refused.
[[noreturn]] void read_in_a_bounded_child(const fs::path& path) {
    ::alarm(20);
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer reserves more address space than this
    const rlimit memory{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    const bool read = read_records_file(path).has_value();
    // The child ran the test from its start in a folder of its own, which no destructor removes.
    std::error_code ignored;
    fs::remove_all(path.parent_path(), ignored);
    std::_Exit(read ? 1 : 0);
}

TEST_F(RecordsFileDeathTest, OnlyABoundedRegularFileIsRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path valid = dir / "valid.json";
    ASSERT_TRUE(write_records_file(valid, {{"main", SAMPLE}}));
    auto padded = [&](const char* name, uint64_t size) {
        // "{}" and white space: a valid file of exactly `size` bytes.
        std::string text = "{}" + std::string(size - 2, ' ');
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    struct Row {
        const char* what;
        std::function<fs::path()> plant;
        bool read;
    } rows[] = {
        {"a directory",
         [&] {
             fs::create_directory(dir / "d");
             return dir / "d";
         },
         false},
        {"a FIFO", [&] { return ::mkfifo((dir / "f").c_str(), 0600) == 0 ? dir / "f" : ""; },
         false},
        {"a link to /dev/zero",
         [&] {
             fs::create_symlink("/dev/zero", dir / "z");
             return dir / "z";
         },
         false},
        {"a file one byte over the bound", [&] { return padded("big", MAX_STATE_FILE_SIZE + 1); },
         false},
        {"a file exactly at the bound", [&] { return padded("full", MAX_STATE_FILE_SIZE); }, true},
        {"a link to a regular file is followed",
         [&] {
             fs::create_symlink(valid, dir / "l");
             return dir / "l";
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path path = row.plant();
        ASSERT_FALSE(path.empty());
        EXPECT_EXIT(read_in_a_bounded_child(path), ::testing::ExitedWithCode(row.read ? 1 : 0), "");
    }
}

TEST_F(RecordsFile, ReplacementKeepsOnlyThePermissionBitsOfARegularFile) {
    struct Row {
        const char* what;
        std::optional<mode_t> planted; // the mode of a regular file there; nullopt: nothing
        bool through_link;             // the state file is a link to the planted file
        mode_t written;
    } rows[] = {
        {"a new file", std::nullopt, false, 0600},
        {"a shared file", 0644, false, 0644},
        {"a group-readable file", 0640, false, 0640},
        {"a set-user-id, world-writable file", 04777, false, 0777},
        {"set-group-id and sticky bits", 07755, false, 0755},
        {"a link to a set-user-id, world-writable file", 04777, true, 0600},
        {"a link to a shared file", 0644, true, 0600},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path file = dir / ("state-" + std::to_string(n++) + ".json");
        const fs::path target = file.string() + ".target";
        if (row.planted) {
            const fs::path planted = row.through_link ? target : file;
            std::ofstream(planted) << "planted";
            ASSERT_EQ(::chmod(planted.c_str(), *row.planted), 0);
            if (row.through_link)
                fs::create_symlink(target, file);
        }
        ASSERT_TRUE(write_records_file(file, {{"main", SAMPLE}}));

        struct stat written {};
        ASSERT_EQ(::lstat(file.c_str(), &written), 0);
        EXPECT_TRUE(S_ISREG(written.st_mode));
        EXPECT_EQ(written.st_mode & 07777, row.written) << std::oct << (written.st_mode & 07777);
        EXPECT_EQ(read_records_file(file), (WindowRecords{{"main", SAMPLE}}));
        if (row.through_link) {
            // The link is replaced; what it pointed to is left as it was.
            struct stat left {};
            ASSERT_EQ(::stat(target.c_str(), &left), 0);
            EXPECT_EQ(left.st_mode & 07777, *row.planted);
            EXPECT_EQ(read(target), "planted");
        }
    }
}

} // namespace
} // namespace pellwick::window_state
