// WHATWG URL parser. The state machine follows https://url.spec.whatwg.org/#concept-basic-url-parser
// step by step; comments name the standard's states. Input is UTF-8 and is processed byte by byte,
// which is equivalent to the standard's code-point processing here: every code point that is not
// ASCII is either percent-encoded as its UTF-8 bytes, or (in a domain) rejected.
#include "url/whatwg_url.hpp"

#include <algorithm>
#include <cstdio>

namespace zor::url {

namespace {

// Sentinel that the character accessors return past either end of the input. It is negative, so it
// can never equal any unsigned byte value from 0 to 255 that they return otherwise.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only ASCII upper-case letters are folded. Bytes of UTF-8 sequences are not letters, so they pass
// through unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers must first check the character with is_ascii_hex. Any other character falls into the
// last branch and yields a meaningless value.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

// The sets nest: C0Control, then Query, then Path, then Userinfo, then Component. Each step adds
// its characters and returns false once the requested set is reached. Fragment and SpecialQuery
// branch off that chain: Fragment adds its five characters to C0Control, and SpecialQuery adds
// only the apostrophe to Query.
bool in_encode_set(unsigned char c, detail::EncodeSet set) {
    using detail::EncodeSet;
    // Every byte outside printable ASCII is encoded in every set, including each byte of a
    // multi-byte UTF-8 sequence. For example, 0xC3 0xA9 becomes "%C3%A9".
    if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
    if (set == EncodeSet::C0Control) return false;
    if (set == EncodeSet::Fragment)
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // query set
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == EncodeSet::Query) return false;
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    // path set
    if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::Path) return false;
    // userinfo set
    if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
        c == '|')
        return true;
    if (set == EncodeSet::Userinfo) return false;
    // component set
    return (c >= '$' && c <= '&') || c == '+' || c == ',';
}

// Writes upper-case hex, one digit per nibble. For example, a space (0x20) in the Path set gives
// 0x20>>4 = 2 and 0x20&15 = 0, so "%20".
void append_encoded(std::string& out, unsigned char c, detail::EncodeSet set) {
    if (in_encode_set(c, set)) {
        static const char* kHex = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// A '%' that is not followed by two hex digits is copied through literally. For example, "%41b"
// decodes to "Ab", while "%zz" stays "%zz".
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

// These bytes end or delimit a host in the surrounding grammar, so an opaque host that contains
// any of them is rejected outright.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Adds C0 controls, DEL and '%' to the host set. This check runs after percent-decoding, so a '%'
// still present at that point rejects the domain.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number parser: nullopt on failure; values above 2^32 saturate (they fail later anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part, as between two dots, is not a number.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // "0x" or "0X" selects hex, and a leading '0' followed by more characters selects octal. So
    // "010" is 8, while a lone "0" is decimal zero.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // After a radix prefix, nothing left means zero. For example, "0x" parses as 0.
    if (input.empty()) return 0;
    uint64_t value = 0;
    for (char ch : input) {
        int c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else return std::nullopt;
        value = value * radix + digit;
        // Clamping keeps value * radix from overflowing uint64_t on long digit strings. The
        // clamped value is still above every limit that parse_ipv4 accepts, so the address is
        // rejected there.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // saturate
    }
    return value;
}

// Returns at least one element. "a..b" gives "a", "", "b", and "a." gives "a", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// One trailing empty label is ignored, so "1.2.3." tests "3". A lone "" or "." yields an empty
// last label and returns false.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-decimal label counts as a number. Otherwise a hex or octal form such as "0x1f"
    // counts, and "com" does not.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return is_ascii_digit(static_cast<unsigned char>(c));
        }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four dotted parts cannot form an address.
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every part except the last must fit in one byte.
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills all remaining bytes. With four numbers the limit is 2^8; with one number
    // it is 2^32. For "1.2.3" the limit is 2^16, so 3 fits.
    uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    // Each leading part lands in its own byte from the top. For example, "127.1" gives 127<<24
    // plus 1, which is 127.0.0.1.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Domain to ASCII without IDNA: ASCII domains are lower-cased; anything else is refused.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // There is no IDNA mapping, so any byte at or above 0x80 refuses the domain. An empty result
    // is refused as well.
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    std::string result = ascii_lower(domain);
    if (result.empty()) return std::nullopt;
    return result;
}

// With normalized_only, only "X:" qualifies; otherwise "X|" is accepted too.
bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The two characters must be the whole string or be followed by '/', '\\', '?' or '#'. So "c:x"
// does not start with a drive letter.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The "%2e" forms are compared case-insensitively, so "%2E" also counts as a single dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(detail::Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

// This range covers every C0 control (tab, LF and CR included) and the space.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

// The comparison is exact, so callers pass schemes already lower-cased, as the Scheme state does.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Returns -1 for schemes without a default. Stored ports are 0..65535, so a comparison against -1
// never drops a port.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

namespace detail {

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Each invalid or truncated sequence becomes one U+FFFD; valid sequences are copied byte for byte.
// This lets later byte-wise code assume well-formed UTF-8.
std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const std::string kReplacement = "\xEF\xBF\xBD";
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        // These lead-byte ranges exclude 0xC0 and 0xC1 (overlong two-byte forms) and 0xF5 and
        // above (beyond U+10FFFF). A stray continuation byte as a lead keeps len 0 and is replaced
        // on its own.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        bool ok = len != 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong three- and four-byte forms, UTF-16 surrogates, and values above U+10FFFF are
        // rejected even when structurally complete.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            ++i;
            // Consumes at most len-1 following continuation bytes, so a truncated sequence gives a
            // single replacement. For example, "\xE2\x82" at the end has len 3, fails the bounds
            // test, emits U+FFFD, then skips 0x82.
            while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len > 1) {
                // skip the continuation bytes of a truncated sequence
                ++i;
                --len;
            }
        }
    }
    return out;
}

// Takes the text between the brackets and returns the eight 16-bit pieces, or nullopt.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    size_t p = 0;
    auto c = [&](size_t at) -> int {
        return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof;
    };
    // A leading ':' must be part of "::". The compressed run then starts at piece 1.
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (c(p) != kEof) {
        // A ninth piece would overflow the address.
        if (piece_index == 8) return std::nullopt;
        // A second "::" is rejected. The "::" itself advances piece_index, so it stands for at
        // least one zero piece.
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        uint32_t value = 0;
        int length = 0;
        // At most four hex digits are read per piece; a fifth digit falls to the checks below and
        // fails.
        while (length < 4 && is_ascii_hex(c(p))) {
            value = value * 16 + hex_value(c(p));
            ++p;
            ++length;
        }
        // A '.' means an embedded IPv4 tail. The pointer rewinds over the digits just read as hex
        // and re-reads them as decimal.
        if (c(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            // The dotted tail needs two free pieces, so it may start no later than piece 6.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(c(p))) return std::nullopt;
                while (is_ascii_digit(c(p))) {
                    int number = c(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (c(p) == ':') {
            ++p;
            // A single trailing ':' is rejected; "::" at the end is handled by the loop as a
            // compression.
            if (c(p) == kEof) return std::nullopt;
        } else if (c(p) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces written after "::" to the end of the address. For "1::2", compress is 2 and
    // piece_index is 3, so one swap moves address[2] to address[7], giving [1,0,0,0,0,0,0,2].
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// best starts at 1, so only runs of two or more zeros are compressed. The strict '>' keeps the
// first of two equal runs.
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // At index 0 no ':' precedes the run, so both colons are written. Otherwise the
            // previous piece already wrote one, and [1,0,0,0,0,0,0,2] serializes as "1::2".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        // Pieces are printed in lower-case hex without leading zeros.
        std::snprintf(buf, sizeof buf, "%x", address[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input[0] == '[') {
        // Input starting with '[' must end with ']'; only the text between the brackets is parsed.
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    // Opaque hosts (non-special schemes) are only checked for forbidden code points and
    // C0-encoded. They are neither decoded nor lower-cased.
    if (is_opaque) {
        for (char c : input)
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
        return percent_encode(input, EncodeSet::C0Control);
    }
    if (input.empty()) return std::nullopt;
    // The domain is percent-decoded before checking. So "EX%41mple" becomes "EXAmple", which
    // domain_to_ascii lower-cases to "example".
    std::string domain = to_valid_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii;
}

// Returns false on failure, leaving url partly filled. With state_override, url is an existing
// record edited in place. Several override checks return true without changing the affected field.
bool basic_parse(std::string_view raw_input, const Record* base, Record& url,
                 std::optional<State> state_override) {
    std::string input(raw_input);
    // Leading and trailing controls and spaces are trimmed only for a fresh parse, not for a state
    // override.
    if (!state_override) {
        // Strip leading and trailing C0 controls and spaces (a fresh URL record).
        size_t begin = 0, end = input.size();
        while (begin < end && is_c0_or_space(static_cast<unsigned char>(input[begin]))) ++begin;
        while (end > begin && is_c0_or_space(static_cast<unsigned char>(input[end - 1]))) --end;
        input = input.substr(begin, end - begin);
    }
    input.erase(std::remove_if(input.begin(), input.end(),
                               [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
                input.end());
    input = to_valid_utf8(input);

    State state = state_override ? *state_override : State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The pointer is signed because the NoScheme restart sets it to -1, and the loop's increment
    // brings it back to 0.
    const long n = static_cast<long>(input.size());

    // A state that decrements pointer makes the next state see the same character again. A state
    // that increments it skips one character.
    for (long pointer = 0;; ++pointer) {
        const int c = pointer < n && pointer >= 0 ? static_cast<unsigned char>(input[pointer]) : kEof;
        auto remaining_starts_with = [&](char ch) {
            return pointer + 1 < n && input[pointer + 1] == ch;
        };
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else if (!state_override) {
                    state = State::NoScheme;
                    // Stepping back lets NoScheme re-examine the first character.
                    --pointer;
                } else {
                    return false;
                }
                break;

            case State::Scheme:
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // Under an override, a scheme change is silently refused (returning true) in
                    // three cases: special to non-special or back, "file" with credentials or a
                    // port, or leaving "file" while its host is empty.
                    if (state_override) {
                        if (url.special() != is_special_scheme(buffer)) return true;
                        if ((!url.username.empty() || !url.password.empty() || url.port) &&
                            buffer == "file")
                            return true;
                        if (url.scheme == "file" && url.host && url.host->empty()) return true;
                    }
                    url.scheme = buffer;
                    if (state_override) {
                        if (url.port && *url.port == default_port(url.scheme)) url.port.reset();
                        return true;
                    }
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        // A non-special scheme not followed by '/' gets an opaque path, as in
                        // "mailto:a@b".
                        url.opaque_path = true;
                        url.opaque.clear();
                        state = State::OpaquePath;
                    }
                } else if (!state_override) {
                    buffer.clear();
                    state = State::NoScheme;
                    // No ':' ended the scheme, so the whole input is reparsed from its first
                    // character as a scheme-less reference.
                    pointer = -1;
                } else {
                    return false;
                }
                break;

            case State::NoScheme:
                // A scheme-less input needs a base. Against a base with an opaque path, only a
                // fragment-only reference is allowed.
                if (!base || (base->opaque_path && c != '#')) return false;
                // A "#x" against an opaque base copies that base and replaces only the fragment.
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.opaque = base->opaque;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --pointer;
                } else {
                    state = State::File;
                    --pointer;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            // The base scheme is taken first. The authority is copied only when the reference does
            // not start with a slash.
            case State::Relative:
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (url.special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.opaque_path = base->opaque_path;
                    url.opaque = base->opaque;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            // "/x" keeps only the base credentials, host and port, then reads a fresh path. "//"
            // (or "\\\\" for special schemes) starts a new authority.
            case State::RelativeSlash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --pointer;
                }
                break;

            // Missing slashes are tolerated for special schemes, so "http:example.com" still
            // reaches the authority.
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;

            // Any run of '/' and '\\' before the authority is skipped.
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            // The buffer gathers text until the authority ends. Each '@' turns what was gathered
            // into userinfo.
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // Only the first ':' separates username from password. Later colons are
                        // encoded into the password as "%3A".
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return false;
                    // Rewinds to the first byte after the last '@' (or the authority start) so the
                    // Host state rereads it. For "ex.com/", the pointer moves back 7 from '/' and
                    // the loop's increment lands on 'e'.
                    pointer -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
            case State::Hostname:
                // Under an override, a file URL's host is handled by FileHost, which allows an
                // empty host.
                if (state_override && url.scheme == "file") {
                    --pointer;
                    state = State::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return false;
                    // The hostname override cannot also set a port.
                    if (state_override && *state_override == State::Hostname) return false;
                    // Non-special schemes get an opaque host, special ones a domain or IP address.
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    // The terminator is reprocessed by PathStart.
                    --pointer;
                    if (url.special() && buffer.empty()) return false;
                    if (state_override && buffer.empty() &&
                        (!url.username.empty() || !url.password.empty() || url.port))
                        return false;
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = State::PathStart;
                    if (state_override) return true;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\') || state_override) {
                    if (!buffer.empty()) {
                        long port = 0;
                        for (char d : buffer) {
                            port = port * 10 + (d - '0');
                            // Checking after each digit rejects values above 65535 and keeps the
                            // long from overflowing on long digit runs.
                            if (port > 65535) return false;
                        }
                        if (port == default_port(url.scheme)) url.port.reset();
                        else url.port = static_cast<int>(port);
                        buffer.clear();
                        if (state_override) return true;
                    }
                    // Under an override, a port text with no leading digit returns false.
                    if (state_override) return false;
                    state = State::PathStart;
                    --pointer;
                } else {
                    return false;
                }
                break;

            case State::File:
                url.scheme = "file";
                // The host starts as empty; a file base below may replace it.
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(pointer)))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(pointer)) &&
                            !base->path.empty() && is_windows_drive_letter(base->path[0], true))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (!state_override && is_windows_drive_letter(buffer, false)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        if (state_override) return true;
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, !url.special());
                        if (!host) return false;
                        // "localhost" is stored as the empty host.
                        if (*host == "localhost") host = "";
                        url.host = *host;
                        if (state_override) return true;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (url.special()) {
                    state = State::Path;
                    // For special schemes, a leading '/' or '\\' is consumed; any other character
                    // is reread as the start of the first segment.
                    if (c != '/' && c != '\\') --pointer;
                } else if (!state_override && c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (!state_override && c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                } else if (state_override && !url.host) {
                    url.path.emplace_back();
                }
                break;

            // A segment ends at the end of input, at a slash, or (without an override) at '?' or
            // '#'. Backslash counts as a slash only for special schemes.
            case State::Path: {
                const bool slash = c == '/' || (url.special() && c == '\\');
                if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
                    // ".." pops a segment. At the end of the path it also pushes an empty one, so
                    // "/a/b/.." becomes "/a/".
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // In a file URL, a first segment "C|" is normalized to "C:".
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(buffer, false))
                            buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are encoded as they are buffered. '%' is not in the Path set, so a
                    // literal "%2e" survives for the dot checks.
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space immediately followed by '?' or '#' is written as "%20"; other spaces
                    // stay literal.
                    if (remaining_starts_with('?') || remaining_starts_with('#')) url.opaque += "%20";
                    else url.opaque += ' ';
                } else if (c != kEof) {
                    append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                // The query is gathered raw and encoded in one pass when '#' or the end is
                // reached.
                if ((!state_override && c == '#') || c == kEof) {
                    if (!url.query) url.query = "";
                    *url.query += percent_encode(
                        buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else if (c != kEof) {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    if (!url.fragment) url.fragment = "";
                    append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                }
                break;
        }
        // The loop ends after the iteration that saw EOF. A state that stepped back on EOF leaves
        // pointer at n-1, so the next state receives EOF again.
        if (pointer >= n) break;  // the run ended on the EOF code point
    }
    return true;
}

std::string serialize_path(const Record& url) {
    // An opaque path is stored already serialized; a list path gets a '/' before each segment.
    if (url.opaque_path) return url.opaque;
    std::string out;
    for (const auto& segment : url.path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string serialize(const Record& url, bool exclude_fragment) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    // A host-less path whose first segment is empty would serialize as "//x" and read back as an
    // authority. The "/." prefix keeps it a path.
    if (!url.host && !url.opaque_path && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    out += serialize_path(url);
    if (url.query) out += "?" + *url.query;
    // exclude_fragment lets callers drop the fragment; a present but empty fragment still writes
    // "#".
    if (!exclude_fragment && url.fragment) out += "#" + *url.fragment;
    return out;
}

// Rebuilds a Record from a Url's serialized fields so that basic_parse can use it as a base or
// serialize it.
Record to_record(const Url& u) {
    Record r;
    r.scheme = u.scheme();
    r.username = u.username;
    r.password = u.password;
    if (u.has_host) r.host = u.hostname;
    // The port is converted only when it is one to five decimal digits, so std::stoi cannot
    // overflow or throw.
    if (!u.port.empty() && u.port.size() <= 5 &&
        std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        r.port = std::stoi(u.port);
    r.opaque_path = u.opaque_path;
    if (u.opaque_path) {
        r.opaque = u.pathname;
    } else if (!u.pathname.empty()) {
        std::string_view p = u.pathname;
        p.remove_prefix(1);  // the serialized path begins with "/"
        size_t start = 0;
        while (true) {
            size_t slash = p.find('/', start);
            r.path.emplace_back(p.substr(start, slash == std::string_view::npos ? p.npos : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    // has_query distinguishes an empty query ("?") from none. The stored search carries the
    // leading '?', which is stripped.
    if (u.has_query) r.query = u.search.empty() ? "" : u.search.substr(1);
    if (u.has_fragment) r.fragment = u.hash.empty() ? "" : u.hash.substr(1);
    return r;
}

Url from_record(const Record& r) {
    Url u;
    u.protocol = r.scheme + ":";
    u.username = r.username;
    u.password = r.password;
    u.has_host = r.host.has_value();
    u.hostname = r.host.value_or("");
    u.port = r.port ? std::to_string(*r.port) : "";
    u.opaque_path = r.opaque_path;
    u.pathname = serialize_path(r);
    u.has_query = r.query.has_value();
    // An empty query gives an empty search string while has_query stays true, so to_record
    // restores the empty query. The hash is handled the same way.
    u.search = (r.query && !r.query->empty()) ? "?" + *r.query : "";
    u.has_fragment = r.fragment.has_value();
    u.hash = (r.fragment && !r.fragment->empty()) ? "#" + *r.fragment : "";
    return u;
}

}  // namespace detail

std::string Url::scheme() const {
    // The trailing ':' of protocol is dropped; a protocol without one is returned as is.
    return !protocol.empty() && protocol.back() == ':' ? protocol.substr(0, protocol.size() - 1)
                                                       : protocol;
}

// The href is rebuilt by converting back to a Record and serializing it, fragment included.
std::string Url::href() const { return detail::serialize(detail::to_record(*this)); }

std::string Url::origin() const {
    std::string s = scheme();
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        std::string out = s + "://" + hostname;
        // The port string is empty whenever parsing dropped a default port, so origins omit it.
        if (!port.empty()) out += ":" + port;
        return out;
    }
    // A blob URL takes its origin from the URL in its path, but only when that URL is http or
    // https; otherwise the origin is "null".
    if (s == "blob") {
        auto inner = parse(pathname);
        if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
    }
    return "null";
}

zor::Result<Url> parse(std::string_view input, const Url* base) {
    detail::Record record;
    std::optional<detail::Record> base_record;
    if (base) base_record = detail::to_record(*base);
    // The base, if given, is converted to a Record. Any parse failure becomes an error that quotes
    // the input.
    if (!detail::basic_parse(input, base_record ? &*base_record : nullptr, record))
        return zor::fail("invalid URL: " + std::string(input));
    return detail::from_record(record);
}

}  // namespace zor::url
