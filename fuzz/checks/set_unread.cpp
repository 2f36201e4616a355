// The set_unread argument reader against nlohmann's own DOM reader of the same text, and the
// notification texts made from what it accepts.

#include "alerts/alerts.h"
#include "checks.h"

#include <nlohmann/json.hpp>

namespace pellwick::fuzz {

namespace {

using nlohmann::json;

// Well-formed UTF-8 with no control character and at most `max_scalars` scalar values.
bool clean_text(std::string_view text, size_t max_scalars) {
    // Counts scalar values, not bytes. The limit is tested after the loop, and empty text passes.
    size_t scalars = 0;
    for (size_t at = 0; at < text.size(); ++scalars) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms
        // of ASCII.
        if (lead >= 0x80 && lead < 0xC2)
            return false;
        if (at + length > text.size())
            return false;
        // The shift leaves the payload bits of the lead byte. For E2 82 AC the length is 3 and the
        // mask 0x0F, so value goes 2, 0x82, 0x20AC.
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text[at + i]);
            if ((c & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (c & 0x3F);
        }
        // Indexed by sequence length, this is the smallest value that needs that length: E0 80 80
        // decodes to 0, below 0x800, and is refused as overlong.
        const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        // Line feed and tab are among the refused controls, as are DEL and the range up to 0x9F.
        if (value <= 0x1F || (value >= 0x7F && value <= 0x9F))
            return false;
        at += length;
    }
    return scalars <= max_scalars;
}

// The accepted arguments agree with the DOM reading of the same text.
Finding compare_with_dom(const SetUnreadArgs& args, const json& dom) {
    // The key test has to come first, because operator[] on a const json requires the key to
    // exist.
    if (!dom.is_object() || !dom.contains("count"))
        return std::string("accepted arguments that are not an object with a count");
    const json& count = dom["count"];
    // The sign is tested before the unsigned read, where -1 would turn into 2^64-1. A float such
    // as 3.0 does not count as an integer.
    if (!count.is_number_integer() || count.get<int64_t>() < 0 ||
        count.get<uint64_t>() != args.count)
        return "count read as " + std::to_string(args.count) + ", JSON says " + count.dump();
    // An explicit null counts as absent.
    const bool has_latest = dom.contains("latest") && !dom["latest"].is_null();
    if (has_latest != args.latest.has_value())
        return std::string("latest read as present or absent against the JSON");
    if (!args.latest)
        return std::nullopt;
    const json& latest = dom["latest"];
    const bool as_array = latest.is_array();
    const json& id = as_array ? latest.at(0) : latest.at("id");
    const json& title = as_array ? latest.at(1) : latest.at("title");
    const json& body = as_array ? latest.at(2) : latest.at("body");
    // nlohmann parses non-negative integers as unsigned. Read as int64_t, 2^64-1 would become -1
    // and match an id of -1, so this case checks the sign and compares as uint64_t.
    const bool id_matches =
        id.is_number_unsigned()
            ? args.latest->id >= 0 && id.get<uint64_t>() == static_cast<uint64_t>(args.latest->id)
            : id.is_number_integer() && id.get<int64_t>() == args.latest->id;
    // A JSON value that is not a string is unequal to any string, so title and body need no type
    // test.
    if (!id_matches || title != args.latest->title || body != args.latest->body)
        return "latest read as " + std::to_string(args.latest->id) + " against " + latest.dump();
    return std::nullopt;
}

// The arguments as a page would write them, in the object and the array form of `latest`.
std::string write_args(const SetUnreadArgs& args, bool latest_as_array) {
    // An absent latest is written as null, so the round trip also requires the reader to take null
    // as absent.
    json out = {{"count", args.count}, {"latest", nullptr}};
    if (args.latest) {
        if (latest_as_array)
            out["latest"] = json::array({args.latest->id, args.latest->title, args.latest->body});
        else
            out["latest"] = {{"id", args.latest->id},
                             {"title", args.latest->title},
                             {"body", args.latest->body}};
    }
    return out.dump();
}

} // namespace

Finding check_set_unread(std::string_view input) {
    const auto args = parse_set_unread_args(input);
    const json dom = json::parse(input, nullptr, false);
    // Refusing the input is no finding, even if the DOM reader takes it. Only the rewritten forms
    // below must be accepted.
    if (!args)
        return std::nullopt;
    if (dom.is_discarded())
        return std::string("accepted arguments that are not JSON");
    if (auto finding = compare_with_dom(*args, dom))
        return finding;

    for (bool as_array : {false, true}) {
        const std::string written = write_args(*args, as_array);
        const auto again = parse_set_unread_args(written);
        if (!again)
            return "written arguments are refused: " + again.error().message + "\n" + written;
        if (*again != *args)
            return "arguments change when written and read again:\n" + written;
    }

    // The number given to notification_text is also the limit its result is held to, counted in
    // scalar values.
    if (args->latest) {
        if (!clean_text(notification_text(args->latest->title, 80), 80))
            return std::string("notification title is not clean, short UTF-8");
        if (!clean_text(notification_text(args->latest->body, 240), 240))
            return std::string("notification body is not clean, short UTF-8");
    }
    return std::nullopt;
}

} // namespace pellwick::fuzz
