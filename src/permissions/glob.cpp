/*
 * Matches glob patterns against plain text and against slash-separated paths. match_text globs
 * character by character over UTF-8 with '*', '?', bracket classes and backslash escapes. Path
 * matching splits both sides into non-empty components: '**' spans whole components, and every
 * other component goes through match_text. PathPattern compiles a pattern once into elements and
 * runs it as a bit-set automaton, one component at a time, so a caller can test prefixes while
 * walking. Patterns with more than 63 elements fall back to the memoized matcher path_glob_match.
 */
#include "permissions/glob.hpp"

#include <cstdint>
#include <vector>

namespace zor::permissions {
namespace {

constexpr std::string_view kMetacharacters = "*?[]{}\\";

// One decoded character: a code point, or a stray byte mapped above the Unicode range so that
// it never equals a real character.
struct Char {
    char32_t value;
    std::size_t length;
};

// Bytes of the form 110xxxxx, 1110xxxx or 11110xxx open a sequence, and each following byte must
// be 10xxxxxx; for example C3 A9 gives 0x03 << 6 | 0x29 = 0xE9. A truncated sequence or a bad
// continuation byte yields a one-byte stray value instead.
Char decode(std::string_view s, std::size_t i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    const Char stray{0x110000u + byte, 1};
    if (byte < 0x80) return {byte, 1};
    std::size_t length;
    char32_t value;
    if ((byte & 0xE0) == 0xC0) {
        length = 2;
        value = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        value = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        value = byte & 0x07;
    } else {
        return stray;
    }
    if (i + length > s.size()) return stray;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return stray;
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Folds ASCII letters only, so case-insensitive matching never equates non-ASCII characters.
char32_t fold(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool same(char32_t a, char32_t b, bool ignore_case) {
    return ignore_case ? fold(a) == fold(b) : a == b;
}

// Tries the bracket expression that starts at pattern[p] == '['. Answers false in `valid` when
// there is no closing bracket, so the caller takes '[' literally.
bool match_class(std::string_view pattern, std::size_t p, char32_t c, bool ignore_case,
                 std::size_t& pattern_length, bool& valid) {
    // A ']' right after '[' or after the negation mark is a member, not the close. A backslash
    // takes the next byte literally. A '-' just before ']' is a plain member. With ignore_case,
    // 'B' against "[a-c]" misses the range itself but hits it through its lower-case form 'b'.
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    while (i < pattern.size()) {
        if (pattern[i] == ']' && !first) {
            // pattern_length spans from '[' through ']', so the caller skips the whole class.
            pattern_length = i + 1 - p;
            valid = true;
            return matched != negate;
        }
        first = false;
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        const Char low = decode(pattern, i);
        i += low.length;
        char32_t high = low.value;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            ++i;
            if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
            const Char end = decode(pattern, i);
            i += end.length;
            high = end.value;
        }
        auto in_range = [&](char32_t x) { return low.value <= x && x <= high; };
        if (in_range(c)) matched = true;
        if (ignore_case && (c >= 'A' && c <= 'Z') && in_range(c + ('a' - 'A'))) matched = true;
        if (ignore_case && (c >= 'a' && c <= 'z') && in_range(c - ('a' - 'A'))) matched = true;
    }
    valid = false;
    return false;
}

// Matches one pattern element other than '*' at pattern[p] against the character at text[t].
bool match_element(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t,
                   bool ignore_case, std::size_t& pattern_length, std::size_t& text_length) {
    // '?' consumes one decoded character, which may be several bytes. A backslash at the very end
    // of the pattern has nothing to escape and matches a literal backslash.
    const Char c = decode(text, t);
    text_length = c.length;
    if (pattern[p] == '?') {
        pattern_length = 1;
        return true;
    }
    if (pattern[p] == '[') {
        bool valid = false;
        const bool matched = match_class(pattern, p, c.value, ignore_case, pattern_length, valid);
        // An unclosed class falls through, and '[' is then compared as an ordinary character.
        if (valid) return matched;
    }
    std::size_t at = p;
    if (pattern[p] == '\\' && p + 1 < pattern.size()) ++at;
    const Char literal = decode(pattern, at);
    pattern_length = at - p + literal.length;
    return same(literal.value, c.value, ignore_case);
}

// Glob over a whole text, with backtracking to the most recent '*' only (enough for globs).
bool match_text(std::string_view pattern, std::string_view text, bool ignore_case) {
    // On a mismatch, the most recent star absorbs one more text character and matching resumes
    // just after the star. For example, "a*c" against "abc": '*' first takes nothing, 'c' fails
    // against 'b', the star takes 'b', and 'c' then matches. Empty text matches only a pattern
    // made of stars.
    std::size_t p = 0, t = 0;
    std::size_t star_pattern = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            star_pattern = p;
            star_text = t;
            continue;
        }
        std::size_t pattern_length = 0, text_length = 0;
        if (p < pattern.size() &&
            match_element(pattern, p, text, t, ignore_case, pattern_length, text_length)) {
            p += pattern_length;
            t += text_length;
            continue;
        }
        if (star_pattern == std::string_view::npos) return false;
        // Advances by a whole decoded character, so a multi-byte character is never split.
        star_text += decode(text, star_text).length;
        p = star_pattern;
        t = star_text;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;  // empty components (doubled or trailing "/") dropped
};

// "/a//b/" gives absolute with parts {a, b}, and "/" gives absolute with no parts.
Components split(std::string_view path) {
    Components out;
    out.absolute = !path.empty() && path.front() == '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Memoized recursion over (pattern component, path component) positions, so repeated '**' cannot
// blow up exponentially. It holds references, so both vectors, and the strings their views point
// into, must outlive it.
class ComponentMatcher {
  public:
    ComponentMatcher(const std::vector<std::string_view>& pattern,
                     const std::vector<std::string_view>& path, bool ignore_case)
        : pattern_(pattern),
          path_(path),
          ignore_case_(ignore_case),
          memo_((pattern.size() + 1) * (path.size() + 1), kUnknown) {}

    bool match(std::size_t p, std::size_t s) {
        // The memo is laid out row by row with path_.size() + 1 columns; -1 means not yet
        // computed.
        int8_t& slot = memo_[p * (path_.size() + 1) + s];
        if (slot == kUnknown) slot = compute(p, s) ? 1 : 0;
        return slot == 1;
    }

  private:
    static constexpr int8_t kUnknown = -1;

    bool compute(std::size_t p, std::size_t s) {
        if (p == pattern_.size()) return s == path_.size();
        if (pattern_[p] == "**") {
            // A trailing "**" stands for what lies below, never for the folder itself.
            if (p + 1 == pattern_.size()) return s < path_.size();
            // A middle "**" either stands for no component or swallows one more path component and
            // stays in place.
            return match(p + 1, s) || (s < path_.size() && match(p, s + 1));
        }
        return s < path_.size() && match_text(pattern_[p], path_[s], ignore_case_) &&
               match(p + 1, s + 1);
    }

    const std::vector<std::string_view>& pattern_;
    const std::vector<std::string_view>& path_;
    bool ignore_case_;
    std::vector<int8_t> memo_;
};

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path, bool ignore_case) {
    const Components pattern_parts = split(pattern);
    const Components path_parts = split(path);
    // A relative pattern never matches an absolute path, and an absolute pattern never matches a
    // relative one.
    if (pattern_parts.absolute != path_parts.absolute) return false;
    return ComponentMatcher(pattern_parts.parts, path_parts.parts, ignore_case).match(0, 0);
}

PathPattern::PathPattern(std::string_view pattern, bool ignore_case)
    : pattern_(pattern), ignore_case_(ignore_case) {
    // "**" is tested before the all-stars rule, so it becomes a run rather than a single
    // component. A component containing a non-ASCII byte becomes a Glob, so every Literal is pure
    // ASCII.
    const Components parts = split(pattern_);
    absolute_ = parts.absolute;
    for (std::size_t i = 0; i < parts.parts.size(); ++i) {
        const std::string_view part = parts.parts[i];
        if (part == "**") {
            // A trailing "**" needs at least one component: one of anything, then any run.
            if (i + 1 == parts.parts.size()) elements_.push_back({Kind::AnyOne, {}});
            elements_.push_back({Kind::AnyRun, {}});
            continue;
        }
        if (part.find_first_not_of('*') == std::string_view::npos) {
            // Stars alone match any one component, whatever its name.
            elements_.push_back({Kind::AnyOne, {}});
            continue;
        }
        bool literal = true;
        for (char c : part)
            if (static_cast<unsigned char>(c) >= 0x80 ||
                kMetacharacters.find(c) != std::string_view::npos)
                literal = false;
        elements_.push_back({literal ? Kind::Literal : Kind::Glob, std::string(part)});
    }
    // The state is a 64-bit mask whose bit elements_.size() marks acceptance, so 63 elements is
    // the most the automaton can track.
    fallback_ = elements_.size() > 63;
}

// Walking upward lets consecutive runs propagate in one pass. With elements [AnyRun, Literal x],
// the mask 1 becomes 0b11.
uint64_t PathPattern::closure(uint64_t positions) const {
    // "**" may stand for no component: whoever reaches it may also pass it.
    for (std::size_t p = 0; p < elements_.size(); ++p)
        if ((positions >> p & 1u) && elements_[p].kind == Kind::AnyRun)
            positions |= uint64_t{2} << p;
    return positions;
}

PathPattern::State PathPattern::start(bool absolute) const {
    // A default-constructed state is answered when the absoluteness differs or the fallback
    // applies.
    if (fallback_ || absolute != absolute_) return {};
    return {closure(1), true};
}

PathPattern::State PathPattern::step(State state, std::string_view component) const {
    // Empty components, from doubled or leading slashes, leave the state unchanged, as split drops
    // them too.
    if (!state.valid || component.empty()) return state;
    uint64_t next = 0;
    // The acceptance bit lies past the last element and is never carried forward, so a path longer
    // than the pattern ends in an invalid state.
    for (std::size_t p = 0; p < elements_.size(); ++p) {
        if (!(state.positions >> p & 1u)) continue;
        const Element& element = elements_[p];
        bool passes = false;
        switch (element.kind) {
            case Kind::AnyRun:
                // A run consumes the component and stays live for more; closure lets it also be
                // passed.
                next |= uint64_t{1} << p;
                continue;
            case Kind::AnyOne:
                passes = true;
                break;
            case Kind::Literal: {
                bool ascii = true;
                for (char c : component)
                    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
                if (!ascii) {
                    // Multi-byte text takes the general comparison, which decodes it.
                    passes = match_text(element.text, component, ignore_case_);
                } else if (component.size() == element.text.size()) {
                    // Equal-length ASCII text is compared byte by byte, folding case when asked.
                    passes = true;
                    for (std::size_t i = 0; i < component.size() && passes; ++i)
                        passes = same(static_cast<unsigned char>(component[i]),
                                      static_cast<unsigned char>(element.text[i]), ignore_case_);
                }
                break;
            }
            case Kind::Glob:
                passes = match_text(element.text, component, ignore_case_);
                break;
        }
        if (passes) next |= uint64_t{2} << p;
    }
    // The state turns invalid once no position survives, and matches stops walking there.
    return {closure(next), next != 0};
}

bool PathPattern::accepts(State state) const {
    return state.valid && (state.positions >> elements_.size() & 1u);
}

bool PathPattern::accepts_every_step(State state) const {
    if (!state.valid) return false;
    // Only "**" passes whatever the component is; literals and globs depend on it.
    uint64_t next = 0;
    for (std::size_t p = 0; p < elements_.size(); ++p) {
        if (!(state.positions >> p & 1u)) continue;
        if (elements_[p].kind == Kind::AnyRun) next |= uint64_t{1} << p;
        if (elements_[p].kind == Kind::AnyOne) next |= uint64_t{2} << p;
    }
    return closure(next) >> elements_.size() & 1u;
}

bool PathPattern::matches(std::string_view path) const {
    if (fallback_) return path_glob_match(pattern_, path, ignore_case_);
    const bool absolute = !path.empty() && path.front() == '/';
    State state = start(absolute);
    std::size_t begin = 0;
    // A leading '/' yields an empty first component, which step skips.
    while (state.valid && begin < path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        state = step(state, path.substr(begin, end - begin));
        begin = end + 1;
    }
    return accepts(state);
}

// Case-sensitive and unsplit, so '*' here also crosses '/'.
bool text_glob_match(std::string_view pattern, std::string_view text) {
    return match_text(pattern, text, false);
}

// Prefixes each metacharacter with a backslash so the text matches only itself; "a[1]" becomes
// "a\[1\]".
std::string glob_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kMetacharacters.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool has_glob_syntax(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Escaped characters are skipped. A lone ']' or '}' does not count as glob syntax.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '*' || text[i] == '?' || text[i] == '[' || text[i] == '{') return true;
    }
    return false;
}

}  // namespace zor::permissions
