/*
 * Both functions walk the bytes with decode_step and advance by the length it returns, which is at
 * least 1, so the loops end on ill-formed input too.
 */
#include "text/utf8.h"

namespace pellwick::utf8 {

void append_replacing(std::string& out, std::string_view bytes, IllFormed policy) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // ASCII runs are copied whole: most text is mostly ASCII.
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80)
            ++run;
        out.append(bytes.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        // For "a\xE6\x97", i is 1 here: ReplaceEachSubpart steps 2 and ends, ReplaceEachByte steps
        // 1 and decodes \x97 afresh as a second ill-formed sequence.
        const Step step = decode_step(bytes.substr(i), policy);
        if (step.well_formed)
            out.append(bytes.data() + i, step.length);
        else
            out.append(REPLACEMENT_CHARACTER_UTF8);
        i += step.length;
    }
}

bool is_well_formed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decode_step(bytes.substr(i));
        if (!step.well_formed)
            return false;
        i += step.length;
    }
    return true;
}

} // namespace pellwick::utf8
