/*
 * Validates UTF-8 and repairs ill-formed byte runs by scanning one sequence at a time with
 * sequence_at. That function narrows the range allowed for the first continuation byte per lead
 * byte, which rules out overlong forms, surrogates and values past U+10FFFF. to_valid_utf8 returns
 * already valid input unchanged and otherwise replaces each rejected run with kReplacement.
 */
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0; `consumed` is then the length of the
// ill-formed subsequence to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    std::size_t trailing = 0;
    // Bounds for the next byte; only the first trailing byte gets the narrowed bounds, and they
    // are reset to 80..BF after it.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so exactly one byte is
        // replaced.
        consumed = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < trailing; ++k, ++j) {
        // A sequence cut off by the end of the text stops early; j then counts the lead plus the
        // valid trailing bytes seen.
        if (j >= s.size()) break;
        const auto next = static_cast<unsigned char>(s[j]);
        if (next < lower || next > upper) break;
        lower = 0x80;
        upper = 0xBF;
    }
    // Example: E2 82 41 fails on the third byte, j - i is 2, so E2 82 become one replacement and
    // the scan resumes at 41.
    if (j - i == trailing + 1) return trailing + 1;
    consumed = j - i;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0, consumed = 0;
    while (i < text.size()) {
        const std::size_t length = sequence_at(text, i, consumed);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Spare room for a few replacements, each of which is wider than the single byte it may stand
    // for.
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(bytes, i, consumed);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

}  // namespace zor::services::fs
