// URL Pattern. The algorithms follow the URL Pattern Standard section by section; the names of
// functions and variables are the standard's. Errors that the standard throws as TypeError are thrown
// here as PatternError and turned into zor::Result errors at the public entry points.
#include "url/url_pattern.hpp"

#include <glib.h>

#include <algorithm>
#include <functional>
#include <map>

namespace zor::url {

namespace {

using detail::Component;
using detail::Part;

struct PatternError {
    std::string message;
};

// Always throws. process_input_init also catches it, so a bad input makes test false and exec
// empty rather than failing.
[[noreturn]] void type_error(std::string message) { throw PatternError{std::move(message)}; }

// ---------------------------------------------------------------------------------------------
// UTF-8 and code points

std::u32string decode_utf8(std::string_view s) {
    // Relies on to_valid_utf8 giving well-formed sequences: the lead byte alone decides the
    // length, and continuation bytes are not checked.
    std::string valid = detail::to_valid_utf8(s);
    std::u32string out;
    for (size_t i = 0; i < valid.size();) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        char32_t cp;
        size_t len;
        // For example, bytes E2 82 AC: the lead byte is below F0, so the length is 3 and cp starts
        // as 0x2. The two continuations give (0x2<<6|0x02)<<6|0x2C = 0x20AC.
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
        else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

// The size of cp picks the byte count: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four. So 0x20AC becomes E2 82 AC again.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

// Decodes at most the first four bytes, which is enough for one UTF-8 sequence. An empty string
// gives 0, which fails both name checks.
char32_t first_code_point(std::string_view s) {
    auto cps = decode_utf8(s.substr(0, std::min<size_t>(4, s.size())));
    return cps.empty() ? 0 : cps[0];
}

// ECMAScript IdentifierStart / IdentifierPart, with GLib's Unicode character database standing
// in for ID_Start / ID_Continue (general categories plus the Other_ID_* code points).
bool is_id_start(char32_t cp) {
    // ASCII is settled by hand: letters, '$' and '_'; digits can never start a name.
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
    // These code points are accepted whatever general category GLib reports for them.
    switch (cp) {
        case 0x1885: case 0x1886: case 0x2118: case 0x212E: case 0x309B: case 0x309C:
            return true;
        default:
            break;
    }
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
        case G_UNICODE_UPPERCASE_LETTER: case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER: case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER: case G_UNICODE_LETTER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Every start code point is also a part code point. The listed code points and the range 0x1369 to
// 0x1371 are added before the category check for marks, decimal digits and connector punctuation.
bool is_id_part(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '$' || cp == '_';
    if (is_id_start(cp)) return true;
    switch (cp) {
        case 0x200C: case 0x200D: case 0x00B7: case 0x0387: case 0x19DA:
            return true;
        default:
            break;
    }
    if (cp >= 0x1369 && cp <= 0x1371) return true;
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
        case G_UNICODE_NON_SPACING_MARK: case G_UNICODE_SPACING_MARK:
        case G_UNICODE_DECIMAL_NUMBER: case G_UNICODE_CONNECT_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

// The first code point of a name must be an identifier start and later ones identifier parts, so
// ':1a' holds no name while ':a1' names 'a1'.
bool is_valid_name_code_point(char32_t cp, bool first) {
    return first ? is_id_start(cp) : is_id_part(cp);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Tokenizer

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// One lexical unit. The constructor-string parser uses index to slice a component's original text
// back out of the input.
struct Token {
    TokenType type = TokenType::InvalidChar;
    size_t index = 0;   // code point index in the input
    std::string value;  // UTF-8
};

// Strict throws a pattern error on bad syntax. Lenient records it as an InvalidChar token and goes
// on, which the constructor-string parser needs because it only splits the string into components.
enum class Policy { Strict, Lenient };

// index is where the current token starts, and next_index is just past the last code point that
// get_next fetched. add_token records index as the token's start, then jumps index to
// next_position. The list always ends with an End token.
std::vector<Token> tokenize(const std::u32string& input, Policy policy) {
    std::vector<Token> tokens;
    size_t index = 0, next_index = 0;
    char32_t code_point = 0;
    const size_t length = input.size();

    // Reads the code point at next_index; each caller checks beforehand that a code point remains
    // there.
    auto get_next = [&] {
        code_point = input[next_index];
        ++next_index;
    };
    auto seek_and_get_next = [&](size_t at) {
        next_index = at;
        get_next();
    };
    auto add_token = [&](TokenType type, size_t next_position, size_t value_position, size_t value_length) {
        Token token;
        token.type = type;
        token.index = index;
        token.value = encode_utf8(std::u32string_view(input).substr(value_position, value_length));
        tokens.push_back(std::move(token));
        index = next_position;
    };
    auto add_default_length = [&](TokenType type, size_t next_position, size_t value_position) {
        add_token(type, next_position, value_position, next_position - value_position);
    };
    auto add_default = [&](TokenType type) { add_default_length(type, next_index, index); };
    // In Lenient mode, the span from value_position to next_position becomes an InvalidChar token,
    // and scanning resumes at next_position.
    auto error = [&](size_t next_position, size_t value_position) {
        if (policy == Policy::Strict) type_error("invalid pattern syntax");
        add_default_length(TokenType::InvalidChar, next_position, value_position);
    };

    while (index < length) {
        seek_and_get_next(index);
        if (code_point == '*') {
            add_default(TokenType::Asterisk);
            continue;
        }
        if (code_point == '+' || code_point == '?') {
            add_default(TokenType::OtherModifier);
            continue;
        }
        // A backslash at the end has nothing to escape. Otherwise the token's value is only the
        // escaped code point, without the backslash: '\:' gives EscapedChar ':'.
        if (code_point == '\\') {
            if (index == length - 1) {
                error(next_index, index);
                continue;
            }
            size_t escaped_index = next_index;
            get_next();
            add_default_length(TokenType::EscapedChar, next_index, escaped_index);
            continue;
        }
        if (code_point == '{') {
            add_default(TokenType::Open);
            continue;
        }
        if (code_point == '}') {
            add_default(TokenType::Close);
            continue;
        }
        // Collects name code points after ':'. ':id/x' gives Name 'id', and scanning resumes at
        // '/'. A ':' with no valid name after it is an error whose token covers just the ':'.
        if (code_point == ':') {
            size_t name_position = next_index;
            const size_t name_start = name_position;
            while (name_position < length) {
                seek_and_get_next(name_position);
                if (!is_valid_name_code_point(code_point, name_position == name_start)) break;
                name_position = next_index;
            }
            if (name_position <= name_start) {
                error(name_start, index);
                continue;
            }
            add_default_length(TokenType::Name, name_position, name_start);
            continue;
        }
        // Reads a balanced group up to its matching ')'. Non-ASCII code points are refused, and so
        // is a '?' right after the opening '('. Every nested '(' must be followed by '?'. On any
        // error the token covers only the '(', and scanning resumes right after it.
        if (code_point == '(') {
            int depth = 1;
            size_t regexp_position = next_index;
            const size_t regexp_start = regexp_position;
            bool failed = false;
            while (regexp_position < length) {
                seek_and_get_next(regexp_position);
                if (code_point > 0x7F) {
                    error(regexp_start, index);
                    failed = true;
                    break;
                }
                if (regexp_position == regexp_start && code_point == '?') {
                    error(regexp_start, index);
                    failed = true;
                    break;
                }
                // An escape pair is taken as is. Its second code point must also be ASCII, and it
                // can never close the group.
                if (code_point == '\\') {
                    if (regexp_position == length - 1) {
                        error(regexp_start, index);
                        failed = true;
                        break;
                    }
                    get_next();
                    if (code_point > 0x7F) {
                        error(regexp_start, index);
                        failed = true;
                        break;
                    }
                    regexp_position = next_index;
                    continue;
                }
                if (code_point == ')') {
                    --depth;
                    if (depth == 0) {
                        regexp_position = next_index;
                        break;
                    }
                } else if (code_point == '(') {
                    ++depth;
                    if (regexp_position == length - 1) {
                        error(regexp_start, index);
                        failed = true;
                        break;
                    }
                    size_t temporary_position = next_index;
                    get_next();
                    if (code_point != '?') {
                        error(regexp_start, index);
                        failed = true;
                        break;
                    }
                    // Steps back so the '?' is read again as an ordinary code point of the group.
                    next_index = temporary_position;
                }
                regexp_position = next_index;
            }
            if (failed) continue;
            if (depth != 0) {
                error(regexp_start, index);
                continue;
            }
            // regexp_position is one past the closing ')', so the length leaves it out. For
            // '(a+)': start 1, end 4, length 2, value 'a+'. For '()' the length is 0, which is an
            // error.
            size_t regexp_length = regexp_position - regexp_start - 1;
            if (regexp_length == 0) {
                error(regexp_start, index);
                continue;
            }
            add_token(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
            continue;
        }
        // Any other code point, including '/', '.', '#' and '@', becomes a plain Char token.
        add_default(TokenType::Char);
    }
    // The End token has an empty value and its index is the input length.
    add_default_length(TokenType::End, index, index);
    return tokens;
}

// ---------------------------------------------------------------------------------------------
// Options, escaping, regular expression and pattern string generation

struct Options {
    std::string delimiter;  // "" or one ASCII code point
    std::string prefix;     // "" or one ASCII code point
    bool ignore_case = false;
};

// Hostname segments stop at '.'. Pathname segments stop at '/', and a '/' just before a name or
// wildcard becomes that part's prefix.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

// This is the regexp of '*', and it is also the marker used to recognise a full wildcard, so a
// group written '(.*)' is stored as FullWildcard too.
const std::string kFullWildcardRegexp = ".*";

// Escapes byte by byte. Only ASCII bytes are special, so multibyte UTF-8 passes through unchanged.
std::string escape_regexp_string(std::string_view input) {
    std::string result;
    for (char c : input) {
        switch (c) {
            case '.': case '+': case '*': case '?': case '^': case '$': case '{': case '}':
            case '(': case ')': case '[': case ']': case '|': case '/': case '\\':
                result += '\\';
                break;
            default:
                break;
        }
        result += c;
    }
    return result;
}

// Escapes the characters the tokenizer treats as syntax, so the result tokenizes back into Char
// and EscapedChar tokens. '/', '.' and '#' stay unescaped.
std::string escape_pattern_string(std::string_view input) {
    std::string result;
    for (char c : input) {
        switch (c) {
            case '+': case '*': case '?': case ':': case '{': case '}': case '(': case ')': case '\\':
                result += '\\';
                break;
            default:
                break;
        }
        result += c;
    }
    return result;
}

// With the pathname delimiter this gives [^\/]+?. With the default empty delimiter it gives [^]+?,
// which to_std_regex_source later turns into [\s\S]+?.
std::string segment_wildcard_regexp(const Options& options) {
    return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

const char* modifier_string(Part::Modifier modifier) {
    switch (modifier) {
        case Part::Modifier::ZeroOrMore: return "*";
        case Part::Modifier::Optional: return "?";
        case Part::Modifier::OneOrMore: return "+";
        default: return "";
    }
}

using EncodingCallback = std::function<std::string(const std::string&)>;

// Turns one component pattern into parts. Char and EscapedChar tokens collect in
// pending_fixed_value, which is flushed through encode as one FixedText part before any other part
// is added. Braced groups carry their own prefix and suffix text. Unnamed regexp and '*' parts get
// the numeric names 0, 1, and so on, in order of appearance. A token sequence that fits none of
// the branches ends at consume_required(End) and raises an error.
std::vector<Part> parse_pattern_string(const std::string& input, const Options& options,
                                       const EncodingCallback& encode) {
    const std::string segment_wildcard = segment_wildcard_regexp(options);
    std::vector<Token> tokens = tokenize(decode_utf8(input), Policy::Strict);
    std::vector<Part> parts;
    std::string pending_fixed_value;
    size_t index = 0;
    int next_numeric_name = 0;

    // Reads tokens[index] without a bounds check. This holds because End is the last token and the
    // loop consumes it last.
    auto try_consume = [&](TokenType type) -> const Token* {
        const Token& next = tokens[index];
        if (next.type != type) return nullptr;
        ++index;
        return &next;
    };
    auto try_consume_modifier = [&]() -> const Token* {
        if (auto t = try_consume(TokenType::OtherModifier)) return t;
        return try_consume(TokenType::Asterisk);
    };
    // A '*' counts as a wildcard only when there is no name. ':id*' is therefore a name with the
    // zero-or-more modifier, not a name followed by a wildcard.
    auto try_consume_regexp_or_wildcard = [&](const Token* name_token) -> const Token* {
        const Token* t = try_consume(TokenType::Regexp);
        if (!name_token && !t) t = try_consume(TokenType::Asterisk);
        return t;
    };
    auto consume_required = [&](TokenType type) {
        if (!try_consume(type)) type_error("invalid pattern syntax");
    };
    auto consume_text = [&] {
        std::string result;
        while (true) {
            const Token* t = try_consume(TokenType::Char);
            if (!t) t = try_consume(TokenType::EscapedChar);
            if (!t) break;
            result += t->value;
        }
        return result;
    };
    // Pending text is encoded as a whole, so '/books' is canonicalised in one call rather than
    // code point by code point.
    auto maybe_add_part_from_pending = [&] {
        if (pending_fixed_value.empty()) return;
        Part part;
        part.type = Part::Type::FixedText;
        part.value = encode(pending_fixed_value);
        pending_fixed_value.clear();
        parts.push_back(std::move(part));
    };
    auto is_duplicate_name = [&](const std::string& name) {
        return std::any_of(parts.begin(), parts.end(), [&](const Part& p) { return p.name == name; });
    };
    // With no name, regexp or modifier, a group's text is just more fixed text: '{abc}' adds 'abc'
    // to the pending text. With a modifier it becomes its own FixedText part, so '{abc}?' is an
    // optional literal.
    auto add_part = [&](std::string prefix, const Token* name_token, const Token* regexp_or_wildcard,
                        std::string suffix, const Token* modifier_token) {
        Part::Modifier modifier = Part::Modifier::None;
        if (modifier_token) {
            if (modifier_token->value == "?") modifier = Part::Modifier::Optional;
            else if (modifier_token->value == "*") modifier = Part::Modifier::ZeroOrMore;
            else if (modifier_token->value == "+") modifier = Part::Modifier::OneOrMore;
        }
        if (!name_token && !regexp_or_wildcard && modifier == Part::Modifier::None) {
            pending_fixed_value += prefix;
            return;
        }
        maybe_add_part_from_pending();
        if (!name_token && !regexp_or_wildcard) {
            // '{}?' has nothing to make optional and adds no part.
            if (prefix.empty()) return;
            Part part;
            part.type = Part::Type::FixedText;
            part.value = encode(prefix);
            part.modifier = modifier;
            parts.push_back(std::move(part));
            return;
        }
        std::string regexp_value;
        if (!regexp_or_wildcard) regexp_value = segment_wildcard;
        else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp_value = kFullWildcardRegexp;
        else regexp_value = regexp_or_wildcard->value;
        Part::Type type = Part::Type::Regexp;
        // A regexp equal to a wildcard's regexp is stored as that wildcard type with an empty
        // value. In a pathname, ':id([^\/]+?)' and ':id' therefore give the same part.
        if (regexp_value == segment_wildcard) {
            type = Part::Type::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcardRegexp) {
            type = Part::Type::FullWildcard;
            regexp_value.clear();
        }
        std::string name;
        if (name_token) {
            name = name_token->value;
        } else if (regexp_or_wildcard) {
            // Only an unnamed regexp or '*' gets a number. Names cannot start with a digit, so a
            // custom name never clashes with a numeric one.
            name = std::to_string(next_numeric_name++);
        }
        // Checked against every part so far. FixedText parts have empty names, and a part that
        // reaches here never does.
        if (is_duplicate_name(name)) type_error("duplicate group name: " + name);
        Part part;
        part.type = type;
        part.value = regexp_value;
        part.modifier = modifier;
        part.name = name;
        part.prefix = encode(prefix);
        part.suffix = encode(suffix);
        parts.push_back(std::move(part));
    };

    while (index < tokens.size()) {
        const Token* char_token = try_consume(TokenType::Char);
        const Token* name_token = try_consume(TokenType::Name);
        const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        // For a pathname, '/books/:id' parses as follows. The first '/' and 'books' go to pending
        // text. The second '/' is read as char_token ahead of Name 'id'. Since it equals
        // options.prefix, it becomes the part's prefix. This flushes FixedText '/books', then adds
        // SegmentWildcard 'id' with prefix '/'.
        if (name_token || regexp_or_wildcard) {
            std::string prefix = char_token ? char_token->value : "";
            // Only the options' prefix binds to the following part. Any other character, such as
            // the '-' in '-:id', stays fixed text.
            if (!prefix.empty() && prefix != options.prefix) {
                pending_fixed_value += prefix;
                prefix.clear();
            }
            maybe_add_part_from_pending();
            const Token* modifier_token = try_consume_modifier();
            add_part(prefix, name_token, regexp_or_wildcard, "", modifier_token);
            continue;
        }
        const Token* fixed_token = char_token;
        if (!fixed_token) fixed_token = try_consume(TokenType::EscapedChar);
        if (fixed_token) {
            pending_fixed_value += fixed_token->value;
            continue;
        }
        // Group syntax: '{', prefix text, an optional name and/or regexp or '*', suffix text, '}',
        // then an optional modifier. '{/:id}?' gives prefix '/', name 'id' and the Optional
        // modifier.
        if (try_consume(TokenType::Open)) {
            std::string prefix = consume_text();
            name_token = try_consume(TokenType::Name);
            regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            std::string suffix = consume_text();
            consume_required(TokenType::Close);
            const Token* modifier_token = try_consume_modifier();
            add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier_token);
            continue;
        }
        // Anything else fails here unless it is the End token, for example a '}' with no '{' or a
        // modifier after plain text as in 'a?'.
        maybe_add_part_from_pending();
        consume_required(TokenType::End);
    }
    return parts;
}

// The regular expression of the standard, and the same with the few rewrites std::regex needs.
std::pair<std::string, std::vector<std::string>> generate_regexp(const std::vector<Part>& parts,
                                                                 const Options& options) {
    // Builds one anchored regexp. Each non-FixedText part puts its value inside a capturing group,
    // and names records the part names in the same order. component_exec pairs capture i with
    // names[i-1].
    std::string result = "^";
    std::vector<std::string> names;
    for (const Part& part : parts) {
        if (part.type == Part::Type::FixedText) {
            if (part.modifier == Part::Modifier::None) {
                result += escape_regexp_string(part.value);
            } else {
                result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_string(part.modifier);
            }
            continue;
        }
        names.push_back(part.name);
        std::string regexp_value = part.value;
        if (part.type == Part::Type::SegmentWildcard) regexp_value = segment_wildcard_regexp(options);
        else if (part.type == Part::Type::FullWildcard) regexp_value = kFullWildcardRegexp;
        const std::string mod = modifier_string(part.modifier);
        const bool repeating = part.modifier == Part::Modifier::ZeroOrMore ||
                               part.modifier == Part::Modifier::OneOrMore;
        // Without prefix or suffix, a part becomes (X) plus its modifier. A repeating part becomes
        // ((?:X)+), so one group captures the whole run rather than only its last repeat.
        if (part.prefix.empty() && part.suffix.empty()) {
            if (!repeating) result += "(" + regexp_value + ")" + mod;
            else result += "((?:" + regexp_value + ")" + mod + ")";
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        if (!repeating) {
            // A pathname '/:id?' gives (?:\/([^\/]+?))?, which makes the '/' optional together
            // with the segment.
            result += "(?:" + prefix + "(" + regexp_value + ")" + suffix + ")" + mod;
            continue;
        }
        // A pathname ':id+' with prefix '/' gives (?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*)). For
        // '/a/b' the single group captures 'a/b', separators included. The zero-or-more form adds
        // a trailing '?'.
        result += "(?:" + prefix + "((?:" + regexp_value + ")(?:" + suffix + prefix + "(?:" +
                  regexp_value + "))*)" + suffix + ")";
        if (part.modifier == Part::Modifier::ZeroOrMore) result += "?";
    }
    result += "$";
    return {result, names};
}

// Rewrites the JavaScript regular expression for std::regex (ECMAScript grammar): "[^]" (any
// code unit) becomes "[\s\S]", and a named group "(?<name>...)" becomes a plain capturing
// group, which keeps the numbering of the captures.
std::string to_std_regex_source(const std::string& source) {
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        // Escapes are copied as pairs everywhere, so an escaped '[' never opens a class and an
        // escaped ']' never closes one.
        if (c == '\\' && i + 1 < source.size()) {
            out += source.substr(i, 2);
            ++i;
            continue;
        }
        // Inside a class, '(' and '[' are literal, so only an unescaped ']' ends it.
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        if (c == '[') {
            if (source.compare(i, 3, "[^]") == 0) {
                out += "[\\s\\S]";
                i += 2;
                continue;
            }
            in_class = true;
            out += c;
            continue;
        }
        // Lookbehinds '(?<=' and '(?<!' are left as written. For a named group, everything from
        // '?' up to '>' is dropped, leaving a plain '('.
        if (c == '(' && source.compare(i, 3, "(?<") == 0 && i + 3 < source.size() &&
            source[i + 3] != '=' && source[i + 3] != '!') {
            const size_t close = source.find('>', i + 3);
            if (close != std::string::npos) {
                out += '(';
                i = close;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// JavaScript's "u"/"v" modes refuse identity escapes of letters ("\\m"); std::regex accepts
// them, so the check is made here.
bool has_invalid_unicode_mode_escape(std::string_view regexp) {
    // Only escaped letters and digits are checked; escaped punctuation always passes. Each
    // backslash consumes the next character, so '\\m' is an escaped backslash followed by a plain
    // 'm'.
    static const std::string_view kAllowed = "^$\\.*+?()[]{}|/-dDwWsSbBfnrtv0123456789cxukpPq";
    for (size_t i = 0; i + 1 < regexp.size(); ++i) {
        if (regexp[i] != '\\') continue;
        const char next = regexp[i + 1];
        const bool alnum = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                           (next >= '0' && next <= '9');
        if (alnum && kAllowed.find(next) == std::string_view::npos) return true;
        ++i;
    }
    return false;
}

// Rebuilds a normalised pattern string from the parts, adding braces only where the shorter form
// would tokenize or parse differently. The parts of '/books/:id' give back '/books/:id', because
// the part's '/' prefix equals options.prefix.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
    std::string result;
    for (size_t index = 0; index < parts.size(); ++index) {
        const Part& part = parts[index];
        const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
        const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
        if (part.type == Part::Type::FixedText) {
            if (part.modifier == Part::Modifier::None) {
                result += escape_pattern_string(part.value);
                continue;
            }
            result += "{" + escape_pattern_string(part.value) + "}" + modifier_string(part.modifier);
            continue;
        }
        // Numeric names were generated for unnamed parts and are never written. A name is custom
        // when it does not start with a digit.
        const bool custom_name = !part.name.empty() && !is_ascii_digit(part.name[0]);
        bool needs_grouping =
            !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        // A named segment wildcard followed directly by text that could continue the name must be
        // braced, since ':id' then 'x' written as ':idx' would read back as one name. A following
        // unnamed regexp or wildcard would likewise be read as this name's own regexp.
        if (!needs_grouping && custom_name && part.type == Part::Type::SegmentWildcard &&
            part.modifier == Part::Modifier::None && next && next->prefix.empty() &&
            next->suffix.empty()) {
            if (next->type == Part::Type::FixedText) {
                needs_grouping = !next->value.empty() &&
                                 is_valid_name_code_point(first_code_point(next->value), false);
            } else {
                needs_grouping = !next->name.empty() && is_ascii_digit(next->name[0]);
            }
        }
        // Fixed text ending in the prefix character right before a part with no prefix forces
        // braces. Otherwise that character would be parsed back as the part's prefix: '{/}:id' is
        // written as '/{:id}'.
        if (!needs_grouping && part.prefix.empty() && previous &&
            previous->type == Part::Type::FixedText && !previous->value.empty() &&
            !options.prefix.empty() && previous->value.back() == options.prefix[0])
            needs_grouping = true;
        if (needs_grouping) result += "{";
        result += escape_pattern_string(part.prefix);
        if (custom_name) result += ":" + part.name;
        if (part.type == Part::Type::Regexp) {
            result += "(" + part.value + ")";
        } else if (part.type == Part::Type::SegmentWildcard && !custom_name) {
            result += "(" + segment_wildcard_regexp(options) + ")";
        } else if (part.type == Part::Type::FullWildcard) {
            // '*' is written only where it cannot be read as a modifier. After an unbraced
            // non-fixed part with no modifier, as in ':id' then a wildcard, it becomes '(.*)',
            // because ':id*' would mean a repeated name.
            if (!custom_name && (!previous || previous->type == Part::Type::FixedText ||
                                 previous->modifier != Part::Modifier::None || needs_grouping ||
                                 !part.prefix.empty())) {
                result += "*";
            } else {
                result += "(" + kFullWildcardRegexp + ")";
            }
        }
        // A named segment wildcard whose suffix starts with a name code point gets a backslash, so
        // '{:id\x}' keeps 'x' out of the name.
        if (part.type == Part::Type::SegmentWildcard && custom_name && !part.suffix.empty() &&
            is_valid_name_code_point(first_code_point(part.suffix), false))
            result += "\\";
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) result += "}";
        result += modifier_string(part.modifier);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Canonicalisation (encoding callbacks)

using detail::basic_parse;
using detail::Record;
using detail::State;

// The empty string is kept as is. Otherwise the value is used as the scheme of a throwaway URL,
// and the parsed scheme is returned. A pattern error is raised when that parse fails.
std::string canonicalize_protocol(const std::string& value) {
    if (value.empty()) return value;
    Record url;
    if (!basic_parse(value + "://dummy.test", nullptr, url)) type_error("invalid protocol: " + value);
    return url.scheme;
}

// Username and password both use the userinfo percent-encode set after the value is made valid
// UTF-8.
std::string canonicalize_username(const std::string& value) {
    return detail::percent_encode(detail::to_valid_utf8(value), detail::EncodeSet::Userinfo);
}

std::string canonicalize_password(const std::string& value) {
    return detail::percent_encode(detail::to_valid_utf8(value), detail::EncodeSet::Userinfo);
}

// Host parsing as for a special URL (the dummy URL of the reference implementations is
// "http://dummy.test"), so that domains are lower-cased and checked for forbidden code points.
std::string canonicalize_hostname(const std::string& value) {
    if (value.empty()) return value;
    Record url;
    url.scheme = "http";
    // Parsing starts in the hostname state with an http scheme, so only the host is read. An
    // absent host comes back as ''.
    if (!basic_parse(value, nullptr, url, State::Hostname)) type_error("invalid hostname: " + value);
    return url.host.value_or("");
}

// Accepts only hex digits, brackets and colons, and lower-cases letters: '[::FFFF]' becomes
// '[::ffff]'. Any other character raises a pattern error.
std::string canonicalize_ipv6_hostname(const std::string& value) {
    std::string result;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') type_error("invalid IPv6 hostname: " + value);
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

std::string canonicalize_port(const std::string& value, const std::optional<std::string>& protocol) {
    if (value.empty()) return value;
    Record url;
    if (protocol) url.scheme = *protocol;
    // The parsed port is returned in decimal, so a value such as '080' comes back as '80'. An
    // unset port gives ''.
    if (!basic_parse(value, nullptr, url, State::Port)) type_error("invalid port: " + value);
    return url.port ? std::to_string(*url.port) : "";
}

// A relative value is prefixed with '/-' so the path parser sees an absolute path; the two added
// characters are cut off after serialising. 'a/b' is parsed as '/-a/b' and returned as 'a/b'.
std::string canonicalize_pathname(const std::string& value) {
    if (value.empty()) return value;
    const bool leading_slash = value[0] == '/';
    std::string modified = leading_slash ? "" : "/-";
    modified += value;
    Record url;
    if (!basic_parse(modified, nullptr, url, State::PathStart)) type_error("invalid pathname: " + value);
    std::string result = detail::serialize_path(url);
    if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : "";
    return result;
}

std::string canonicalize_opaque_pathname(const std::string& value) {
    if (value.empty()) return value;
    Record url;
    url.opaque_path = true;
    // Marks the record as having an opaque path and parses from the opaque-path state, so the
    // value is not split into segments here.
    if (!basic_parse(value, nullptr, url, State::OpaquePath)) type_error("invalid pathname: " + value);
    return detail::serialize_path(url);
}

std::string canonicalize_search(const std::string& value) {
    if (value.empty()) return value;
    Record url;
    // The query starts out set to '', so the parser has a value to append to. A result that is
    // still unset falls back to ''. canonicalize_hash does the same with the fragment.
    url.query = "";
    if (!basic_parse(value, nullptr, url, State::Query)) type_error("invalid search: " + value);
    return url.query.value_or("");
}

std::string canonicalize_hash(const std::string& value) {
    if (value.empty()) return value;
    Record url;
    url.fragment = "";
    if (!basic_parse(value, nullptr, url, State::Fragment)) type_error("invalid hash: " + value);
    return url.fragment.value_or("");
}

// ---------------------------------------------------------------------------------------------
// Matching

constexpr size_t kMaxRegexInput = 16 * 1024;  // std::regex recurses per character

// Folds only ASCII letters; every other byte must match exactly.
bool equal_chars(char a, char b, bool ignore_case) {
    if (a == b) return true;
    if (!ignore_case) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// Direct matching of a part list without regexp parts: the set of input positions reachable
// after each part, part by part. Gives the same answer as the generated regular expression.
class PartMatcher {
public:
    // next_delimiter_[i] is the first delimiter position at or after i. It is n_ when there is
    // none, and always n_ when the delimiter is 0. It is filled right to left, so 'a.b' with '.'
    // gives [1,1,3,3].
    PartMatcher(const Component& component, std::string_view input)
        : c_(component), s_(input), n_(input.size()) {
        next_delimiter_.resize(n_ + 1);
        size_t next = n_;
        for (size_t i = n_ + 1; i-- > 0;) {
            if (i < n_ && c_.delimiter != 0 && s_[i] == c_.delimiter) next = i;
            next_delimiter_[i] = next;
        }
    }

    // current holds one flag per position 0..n_, marking where the input can stand after the parts
    // so far. It starts at position 0, and the input matches when position n_ is reachable after
    // the last part. With no parts, only the empty input matches. An empty set stops early.
    bool matches() {
        Set current(n_ + 1, 0);
        current[0] = 1;
        for (const Part& part : c_.parts) {
            current = apply(part, current);
            if (std::find(current.begin(), current.end(), 1) == current.end()) return false;
        }
        return current[n_] != 0;
    }

private:
    using Set = std::vector<char>;

    // Moves each reachable position past text when the bytes there equal it. An empty text maps
    // every position to itself.
    Set literal(std::string_view text, const Set& from) const {
        Set out(n_ + 1, 0);
        for (size_t i = 0; i <= n_; ++i) {
            if (!from[i] || i + text.size() > n_) continue;
            bool ok = true;
            for (size_t k = 0; ok && k < text.size(); ++k) ok = equal_chars(s_[i + k], text[k], c_.ignore_case);
            if (ok) out[i + text.size()] = 1;
        }
        return out;
    }

    Set inner(Part::Type type, const Set& from) const {
        Set out(n_ + 1, 0);
        // A full wildcard reaches every position from the first reachable one to the end, since it
        // may take zero or more characters.
        if (type == Part::Type::FullWildcard) {
            auto first = std::find(from.begin(), from.end(), 1);
            if (first != from.end())
                std::fill(out.begin() + (first - from.begin()), out.end(), 1);
            return out;
        }
        // segment wildcard: one or more code units up to the next delimiter
        std::vector<int> delta(n_ + 2, 0);
        for (size_t i = 0; i < n_; ++i) {
            if (!from[i] || next_delimiter_[i] == i) continue;
            delta[i + 1] += 1;
            delta[next_delimiter_[i] + 1] -= 1;
        }
        int active = 0;
        for (size_t k = 0; k <= n_; ++k) {
            active += delta[k];
            out[k] = active > 0;
        }
        return out;
    }

    static void unite(Set& into, const Set& other) {
        for (size_t i = 0; i < into.size(); ++i) into[i] = into[i] || other[i];
    }

    // Positions reachable by one or more applications of `step`.
    template <class Step>
    Set plus(const Set& from, Step step) const {
        // Breadth-first closure. Each round steps only from the positions that were new in the
        // previous round, and the loop stops when nothing new appears. Each round but the last
        // adds a position, so there are at most n_+1 rounds.
        Set result = step(from);
        Set frontier = result;
        while (true) {
            Set next = step(frontier);
            bool grew = false;
            for (size_t i = 0; i <= n_; ++i) {
                if (next[i] && !result[i]) {
                    result[i] = 1;
                    grew = true;
                } else {
                    next[i] = 0;
                }
            }
            if (!grew) return result;
            frontier = std::move(next);
        }
    }

    // The Optional and ZeroOrMore modifiers add the starting positions back at the end. A repeated
    // part with prefix and suffix follows the regexp's shape: prefix, inner, then any number of
    // suffix+prefix and inner, and finally the suffix.
    Set apply(const Part& part, const Set& from) const {
        const bool optional = part.modifier == Part::Modifier::Optional ||
                              part.modifier == Part::Modifier::ZeroOrMore;
        Set out;
        if (part.type == Part::Type::FixedText) {
            auto step = [&](const Set& s) { return literal(part.value, s); };
            if (part.modifier == Part::Modifier::None || part.modifier == Part::Modifier::Optional)
                out = step(from);
            else
                out = plus(from, step);
        } else if (part.prefix.empty() && part.suffix.empty()) {
            auto step = [&](const Set& s) { return inner(part.type, s); };
            if (part.modifier == Part::Modifier::None || part.modifier == Part::Modifier::Optional)
                out = step(from);
            else
                out = plus(from, step);
        } else if (part.modifier == Part::Modifier::None || part.modifier == Part::Modifier::Optional) {
            out = literal(part.suffix, inner(part.type, literal(part.prefix, from)));
        } else {
            Set first = inner(part.type, literal(part.prefix, from));
            // For pathname ':id+' with prefix '/', between is '/'. So '/a/b' is reached as '/',
            // 'a', then '/', 'b'.
            const std::string between = part.suffix + part.prefix;
            Set repeated = first;
            unite(repeated, plus(first, [&](const Set& s) { return inner(part.type, literal(between, s)); }));
            out = literal(part.suffix, repeated);
        }
        if (optional) unite(out, from);
        return out;
    }

    const Component& c_;
    std::string_view s_;
    size_t n_;
    std::vector<size_t> next_delimiter_;
};

// Components without regexp parts are matched by PartMatcher, which has no length limit. Only
// components with regexp parts go through std::regex and its input cap.
bool component_test(const Component& component, const std::string& input) {
    if (!component.has_regexp_groups) return PartMatcher(component, input).matches();
    if (input.size() > kMaxRegexInput) return false;
    return std::regex_match(input, component.regexp);
}

// Always uses std::regex, because group values must be captured. Inputs longer than kMaxRegexInput
// give no result. A group that did not take part in the match yields an empty optional rather than
// ''.
std::optional<UrlPatternComponentResult> component_exec(const Component& component,
                                                         const std::string& input) {
    if (input.size() > kMaxRegexInput) return std::nullopt;
    std::smatch match;
    if (!std::regex_match(input, match, component.regexp)) return std::nullopt;
    UrlPatternComponentResult result;
    result.input = input;
    // Pairs capture i with group_names[i-1], stopping at whichever list ends first.
    for (size_t i = 1; i < match.size() && i - 1 < component.group_names.size(); ++i) {
        std::optional<std::string> value;
        if (match[i].matched) value = match[i].str();
        result.groups.emplace_back(component.group_names[i - 1], value);
    }
    return result;
}

// Parses the pattern, then builds and compiles the regexp (ignore_case adds icase) and regenerates
// the normalised pattern string. Only after that does it check regexp parts for escapes that the
// unicode mode refuses. has_regexp_groups later decides whether testing can use PartMatcher.
Component compile_component(const std::string& input, const EncodingCallback& encode,
                             const Options& options) {
    Component component;
    component.parts = parse_pattern_string(input, options, encode);
    auto [source, names] = generate_regexp(component.parts, options);
    component.regexp_source = source;
    component.group_names = names;
    component.ignore_case = options.ignore_case;
    // A delimiter of 0 means none, and PartMatcher then treats no byte as a delimiter.
    component.delimiter = options.delimiter.empty() ? 0 : options.delimiter[0];
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    try {
        component.regexp = std::regex(to_std_regex_source(source), flags);
    } catch (const std::regex_error& e) {
        type_error(std::string("invalid regular expression: ") + e.what());
    }
    component.pattern_string = generate_pattern_string(component.parts, options);
    for (const Part& part : component.parts) {
        if (part.type != Part::Type::Regexp) continue;
        component.has_regexp_groups = true;
        if (has_invalid_unicode_mode_escape(part.value))
            type_error("invalid escape in regular expression: " + part.value);
    }
    return component;
}

// Tests the compiled protocol pattern against each special scheme. '*' and 'http{s}?' qualify,
// while a fixed 'data' does not.
bool protocol_component_matches_special_scheme(const Component& protocol) {
    for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"})
        if (component_test(protocol, scheme)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Constructor string parsing

enum class CState { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

class ConstructorStringParser {
public:
    explicit ConstructorStringParser(std::string_view input)
        : input_(decode_utf8(input)), tokens_(tokenize(input_, Policy::Lenient)) {}

    UrlPatternInit parse() {
        while (token_index_ < tokens_.size()) {
            // token_increment_ is 1 by default and becomes 0 after change_state or rewind, so the
            // token at a new component start is examined again in the new state.
            token_increment_ = 1;
            if (tokens_[token_index_].type == TokenType::End) {
                // Reaching End in Init means no protocol was found. The whole string is then read
                // again as a pathname, or as a search or hash when it starts with '?' or '#'.
                // '/a/b' ends up as pathname '/a/b'.
                if (state_ == CState::Init) {
                    rewind();
                    if (is_hash_prefix()) change_state(CState::Hash, 1);
                    else if (is_search_prefix()) change_state(CState::Search, 1);
                    else change_state(CState::Pathname, 0);
                    token_index_ += token_increment_;
                    continue;
                }
                if (state_ == CState::Authority) {
                    rewind_and_set_state(CState::Hostname);
                    token_index_ += token_increment_;
                    continue;
                }
                change_state(CState::Done, 0);
                break;
            }
            if (is_group_open()) {
                ++group_depth_;
                token_index_ += token_increment_;
                continue;
            }
            if (group_depth_ > 0) {
                if (is_group_close()) {
                    --group_depth_;
                } else {
                    token_index_ += token_increment_;
                    continue;
                }
            }
            switch (state_) {
                case CState::Init:
                    if (is_protocol_suffix()) rewind_and_set_state(CState::Protocol);
                    break;
                case CState::Protocol:
                    // After the protocol, '//' means an authority follows, and the skip of 3
                    // passes ':' and both slashes. A special scheme without '//', as in
                    // 'http:host', still reads an authority. Anything else, as in 'data:x', goes
                    // straight to the pathname.
                    if (is_protocol_suffix()) {
                        compute_protocol_matches_special_scheme();
                        CState next = CState::Pathname;
                        size_t skip = 1;
                        if (next_is_authority_slashes()) {
                            next = CState::Authority;
                            skip = 3;
                        } else if (protocol_matches_special_scheme_) {
                            next = CState::Authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case CState::Authority:
                    // An '@' means the authority holds a username, so it restarts as Username. A
                    // '/', '?' or '#' first means there is none, so it restarts as Hostname.
                    if (is_identity_terminator()) rewind_and_set_state(CState::Username);
                    else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
                        rewind_and_set_state(CState::Hostname);
                    break;
                case CState::Username:
                    if (is_password_prefix()) change_state(CState::Password, 1);
                    else if (is_identity_terminator()) change_state(CState::Hostname, 1);
                    break;
                case CState::Password:
                    if (is_identity_terminator()) change_state(CState::Hostname, 1);
                    break;
                case CState::Hostname:
                    // Brackets are counted so the colons of an IPv6 literal such as '[::1]:8080'
                    // are not taken as the port separator.
                    if (is_ipv6_open()) ++ipv6_bracket_depth_;
                    else if (is_ipv6_close()) --ipv6_bracket_depth_;
                    else if (is_port_prefix() && ipv6_bracket_depth_ == 0) change_state(CState::Port, 1);
                    else if (is_pathname_start()) change_state(CState::Pathname, 0);
                    else if (is_search_prefix()) change_state(CState::Search, 1);
                    else if (is_hash_prefix()) change_state(CState::Hash, 1);
                    break;
                case CState::Port:
                    if (is_pathname_start()) change_state(CState::Pathname, 0);
                    else if (is_search_prefix()) change_state(CState::Search, 1);
                    else if (is_hash_prefix()) change_state(CState::Hash, 1);
                    break;
                case CState::Pathname:
                    if (is_search_prefix()) change_state(CState::Search, 1);
                    else if (is_hash_prefix()) change_state(CState::Hash, 1);
                    break;
                case CState::Search:
                    if (is_hash_prefix()) change_state(CState::Hash, 1);
                    break;
                case CState::Hash:
                case CState::Done:
                    break;
            }
            token_index_ += token_increment_;
        }
        // A hostname without port text gets an empty port, so create does not widen the port to
        // '*'.
        if (result_.hostname && !result_.port) result_.port = "";
        return result_;
    }

private:
    // Maps a state to the result field it fills. Init, Authority and Done have none, and
    // change_state checks for them before dereferencing.
    std::optional<std::string>* field(CState state) {
        switch (state) {
            case CState::Protocol: return &result_.protocol;
            case CState::Username: return &result_.username;
            case CState::Password: return &result_.password;
            case CState::Hostname: return &result_.hostname;
            case CState::Port: return &result_.port;
            case CState::Pathname: return &result_.pathname;
            case CState::Search: return &result_.search;
            case CState::Hash: return &result_.hash;
            default: return nullptr;
        }
    }

    static bool in(CState s, std::initializer_list<CState> list) {
        return std::find(list.begin(), list.end(), s) != list.end();
    }

    void change_state(CState new_state, size_t skip) {
        if (state_ != CState::Init && state_ != CState::Authority && state_ != CState::Done)
            *field(state_) = make_component_string();
        if (state_ != CState::Init && new_state != CState::Done) {
            using C = CState;
            if (in(state_, {C::Protocol, C::Authority, C::Username, C::Password}) &&
                in(new_state, {C::Port, C::Pathname, C::Search, C::Hash}) && !result_.hostname)
                result_.hostname = "";
            if (in(state_, {C::Protocol, C::Authority, C::Username, C::Password, C::Hostname, C::Port}) &&
                in(new_state, {C::Search, C::Hash}) && !result_.pathname)
                result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
            if (in(state_, {C::Protocol, C::Authority, C::Username, C::Password, C::Hostname, C::Port,
                            C::Pathname}) &&
                new_state == C::Hash && !result_.search)
                result_.search = "";
        }
        state_ = new_state;
        // skip passes the separator tokens (':', '://', '@', '?', '#') so they are not part of the
        // next component. A '/' uses 0 because it belongs to the pathname.
        token_index_ += skip;
        component_start_ = token_index_;
        token_increment_ = 0;
    }

    void rewind() {
        token_index_ = component_start_;
        token_increment_ = 0;
    }

    void rewind_and_set_state(CState state) {
        rewind();
        state_ = state;
    }

    // Indices past the end resolve to the final End token.
    const Token& safe_token(size_t index) const {
        if (index < tokens_.size()) return tokens_[index];
        return tokens_.back();
    }

    bool is_non_special_pattern_char(size_t index, std::string_view value) const {
        const Token& token = safe_token(index);
        if (token.value != value) return false;
        return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
               token.type == TokenType::InvalidChar;
    }

    bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool next_is_authority_slashes() const {
        return is_non_special_pattern_char(token_index_ + 1, "/") &&
               is_non_special_pattern_char(token_index_ + 2, "/");
    }
    bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, "@"); }
    bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, "/"); }
    // A '?' is tokenized as a modifier. It starts the search unless it follows a name, regexp,
    // group close or '*', where it is the optional modifier. '/:id?' keeps it as a modifier, while
    // '/a?b' starts the search 'b'.
    bool is_search_prefix() const {
        if (is_non_special_pattern_char(token_index_, "?")) return true;
        if (tokens_[token_index_].value != "?") return false;
        if (token_index_ == 0) return true;
        const Token& previous = safe_token(token_index_ - 1);
        return !(previous.type == TokenType::Name || previous.type == TokenType::Regexp ||
                 previous.type == TokenType::Close || previous.type == TokenType::Asterisk);
    }
    bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, "#"); }
    bool is_group_open() const { return tokens_[token_index_].type == TokenType::Open; }
    bool is_group_close() const { return tokens_[token_index_].type == TokenType::Close; }
    bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, "["); }
    bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, "]"); }

    std::string make_component_string() const {
        const Token& token = tokens_[token_index_];
        const size_t start = safe_token(component_start_).index;
        const size_t end = token.index;
        if (end < start) return "";
        return encode_utf8(std::u32string_view(input_).substr(start, end - start));
    }

    // Compiles the protocol text read so far as a pattern, so wildcards such as '*' or 'http{s}?'
    // count as special too. That gives them an authority and the '/' default pathname.
    void compute_protocol_matches_special_scheme() {
        Component protocol = compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
        if (protocol_component_matches_special_scheme(protocol)) protocol_matches_special_scheme_ = true;
    }

    std::u32string input_;
    std::vector<Token> tokens_;
    UrlPatternInit result_;
    size_t component_start_ = 0;
    size_t token_index_ = 0;
    size_t token_increment_ = 1;
    int group_depth_ = 0;
    int ipv6_bracket_depth_ = 0;
    // Set once a special protocol is seen and never cleared.
    bool protocol_matches_special_scheme_ = false;
    CState state_ = CState::Init;
};

// ---------------------------------------------------------------------------------------------
// URLPatternInit processing

enum class InitType { Pattern, Url };

// Base URL parts copied into a pattern are escaped, so characters such as ':' or '?' in them match
// literally. URL inputs keep them as they are.
std::string process_base_url_string(const std::string& input, InitType type) {
    return type == InitType::Pattern ? escape_pattern_string(input) : input;
}

// For patterns, an escaped '\/' or a group opening '{/' also counts as starting with a slash. URL
// inputs need a literal '/'.
bool is_absolute_pathname(const std::string& input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::Url) return false;
    if (input.size() < 2) return false;
    if (input[0] == '\\' && input[1] == '/') return true;
    if (input[0] == '{' && input[1] == '/') return true;
    return false;
}

// Starts from initial and fills the fields that init leaves unset from the base URL; init's own
// fields then override them. A base field is inherited only while every earlier field is unset. So
// a base URL plus a pathname supplies protocol, hostname and port, but not search or hash.
// Patterns never inherit username or password. Pattern inputs are only stripped, while URL inputs
// are also canonicalised.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type, const UrlPatternInit& initial) {
    UrlPatternInit result = initial;
    result.base_url.reset();
    std::optional<Record> base_url;
    if (init.base_url) {
        Record base;
        if (!basic_parse(*init.base_url, nullptr, base)) type_error("invalid base URL: " + *init.base_url);
        base_url = base;
        if (!init.protocol) result.protocol = process_base_url_string(base.scheme, type);
        if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port && !init.username)
            result.username = process_base_url_string(base.username, type);
        if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
            !init.username && !init.password)
            result.password = process_base_url_string(base.password, type);
        if (!init.protocol && !init.hostname)
            result.hostname = process_base_url_string(base.host.value_or(""), type);
        if (!init.protocol && !init.hostname && !init.port)
            result.port = base.port ? std::to_string(*base.port) : "";
        if (!init.protocol && !init.hostname && !init.port && !init.pathname)
            result.pathname = process_base_url_string(detail::serialize_path(base), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
            result.search = process_base_url_string(base.query.value_or(""), type);
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash)
            result.hash = process_base_url_string(base.fragment.value_or(""), type);
    }
    if (init.protocol) {
        std::string stripped = *init.protocol;
        // A trailing ':' is dropped, so 'https:' and 'https' give the same protocol.
        if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
        result.protocol = type == InitType::Pattern ? stripped : canonicalize_protocol(stripped);
    }
    if (init.username)
        result.username = type == InitType::Pattern ? *init.username : canonicalize_username(*init.username);
    if (init.password)
        result.password = type == InitType::Pattern ? *init.password : canonicalize_password(*init.password);
    if (init.hostname)
        result.hostname = type == InitType::Pattern ? *init.hostname : canonicalize_hostname(*init.hostname);
    if (init.port)
        result.port = type == InitType::Pattern ? *init.port : canonicalize_port(*init.port, result.protocol);
    if (init.pathname) {
        result.pathname = *init.pathname;
        // A relative pathname is resolved against the base path's directory: base '/a/b' with
        // pathname 'c' gives '/a/c'. A base without any '/' leaves the pathname as given.
        if (base_url && !base_url->opaque_path && !is_absolute_pathname(*result.pathname, type)) {
            std::string base_path = process_base_url_string(detail::serialize_path(*base_url), type);
            size_t slash = base_path.rfind('/');
            if (slash != std::string::npos) result.pathname = base_path.substr(0, slash + 1) + *result.pathname;
        }
        if (type == InitType::Url) {
            const std::string protocol = result.protocol.value_or("");
            // With no protocol, or a special one, the path is canonicalised as hierarchical;
            // otherwise it is canonicalised as opaque.
            if (protocol.empty() || is_special_scheme(protocol))
                result.pathname = canonicalize_pathname(*result.pathname);
            else
                result.pathname = canonicalize_opaque_pathname(*result.pathname);
        }
    }
    if (init.search) {
        std::string stripped = *init.search;
        // One leading '?' is dropped here, and one leading '#' for the hash below, so either
        // spelling gives the same component.
        if (!stripped.empty() && stripped[0] == '?') stripped.erase(0, 1);
        result.search = type == InitType::Pattern ? stripped : canonicalize_search(stripped);
    }
    if (init.hash) {
        std::string stripped = *init.hash;
        if (!stripped.empty() && stripped[0] == '#') stripped.erase(0, 1);
        result.hash = type == InitType::Pattern ? stripped : canonicalize_hash(stripped);
    }
    return result;
}

// Decides on the raw leading code points. '[', '{[' or '\[' starts an IPv6 pattern, whose fixed
// text then goes through the restricted IPv6 canonicaliser.
bool hostname_pattern_is_ipv6(const std::string& input) {
    auto cps = decode_utf8(input);
    if (cps.size() < 2) return false;
    if (cps[0] == '[') return true;
    if (cps[0] == '{' && cps[1] == '[') return true;
    if (cps[0] == '\\' && cps[1] == '[') return true;
    return false;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

zor::Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
    // Returns the split components without compiling them; pattern errors become failed results.
    try {
        return ConstructorStringParser(input).parse();
    } catch (const PatternError& e) {
        return zor::fail(e.message);
    }
}

zor::Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string,
                                          std::optional<std::string_view> base_url,
                                          UrlPatternOptions options) {
    try {
        UrlPatternInit init = ConstructorStringParser(constructor_string).parse();
        if (!base_url && !init.protocol)
            return zor::fail("a relative URL pattern needs a base URL: " + std::string(constructor_string));
        if (base_url) init.base_url = std::string(*base_url);
        return create(init, options);
    } catch (const PatternError& e) {
        return zor::fail(e.message);
    }
}

// Pattern text is only stripped by process_init; canonicalisation happens per fixed text in
// compile_component. Components still unset become '*' and match anything.
zor::Result<UrlPattern> UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
    try {
        UrlPatternInit processed = process_init(init, InitType::Pattern, UrlPatternInit{});
        for (auto* member : {&processed.protocol, &processed.username, &processed.password,
                             &processed.hostname, &processed.port, &processed.pathname,
                             &processed.search, &processed.hash})
            if (!*member) *member = "*";
        // A port equal to default_port of the protocol is emptied, so an explicit default port and
        // no port compile alike. A wildcard protocol is not special and keeps its port.
        const int port = default_port(*processed.protocol);
        if (is_special_scheme(*processed.protocol) && port >= 0 && *processed.port == std::to_string(port))
            processed.port = "";

        UrlPattern pattern;
        pattern.protocol_ = compile_component(*processed.protocol, canonicalize_protocol, kDefaultOptions);
        pattern.username_ = compile_component(*processed.username, canonicalize_username, kDefaultOptions);
        pattern.password_ = compile_component(*processed.password, canonicalize_password, kDefaultOptions);
        if (hostname_pattern_is_ipv6(*processed.hostname))
            pattern.hostname_ = compile_component(*processed.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
        else
            pattern.hostname_ = compile_component(*processed.hostname, canonicalize_hostname, kHostnameOptions);
        // The port is canonicalised without a protocol, whatever the protocol pattern says.
        pattern.port_ = compile_component(
            *processed.port, [](const std::string& v) { return canonicalize_port(v, std::nullopt); },
            kDefaultOptions);
        // ignore_case reaches only the pathname, search and hash; the other components compile
        // case-sensitive.
        Options compile_options = kDefaultOptions;
        compile_options.ignore_case = options.ignore_case;
        // If the protocol pattern can match a special scheme, the pathname uses '/' as delimiter
        // and prefix. Otherwise the pathname is opaque, with no delimiter.
        if (protocol_component_matches_special_scheme(pattern.protocol_)) {
            Options path_options = kPathnameOptions;
            path_options.ignore_case = options.ignore_case;
            pattern.pathname_ = compile_component(*processed.pathname, canonicalize_pathname, path_options);
        } else {
            pattern.pathname_ =
                compile_component(*processed.pathname, canonicalize_opaque_pathname, compile_options);
        }
        pattern.search_ = compile_component(*processed.search, canonicalize_search, compile_options);
        pattern.hash_ = compile_component(*processed.hash, canonicalize_hash, compile_options);
        return pattern;
    } catch (const PatternError& e) {
        return zor::fail(e.message);
    }
}

// True when any component has a regexp part and so needs std::regex for testing.
bool UrlPattern::has_regexp_groups() const {
    for (const Component* c : {&protocol_, &username_, &password_, &hostname_, &port_, &pathname_,
                               &search_, &hash_})
        if (c->has_regexp_groups) return true;
    return false;
}

// Looks a component up by its standard name; any other name gives nullptr.
const detail::Component* UrlPattern::component(std::string_view name) const {
    if (name == "protocol") return &protocol_;
    if (name == "username") return &username_;
    if (name == "password") return &password_;
    if (name == "hostname") return &hostname_;
    if (name == "port") return &port_;
    if (name == "pathname") return &pathname_;
    if (name == "search") return &search_;
    if (name == "hash") return &hash_;
    return nullptr;
}

// Turns each URL field into a component input. An absent host, query or fragment becomes '', and
// the port is in decimal, or '' when absent.
UrlPattern::Inputs UrlPattern::inputs_of(const Url& url) {
    const Record r = detail::to_record(url);
    return Inputs{r.scheme,
                  r.username,
                  r.password,
                  r.host.value_or(""),
                  r.port ? std::to_string(*r.port) : "",
                  detail::serialize_path(r),
                  r.query.value_or(""),
                  r.fragment.value_or("")};
}

// Stops at the first component that fails.
bool UrlPattern::test_inputs(const Inputs& in) const {
    return component_test(protocol_, in.protocol) && component_test(username_, in.username) &&
           component_test(password_, in.password) && component_test(hostname_, in.hostname) &&
           component_test(port_, in.port) && component_test(pathname_, in.pathname) &&
           component_test(search_, in.search) && component_test(hash_, in.hash);
}

// Runs every component through std::regex to collect its groups, even components that test could
// match directly. One failing component gives no result. Each row pairs a component with its input
// and the result field it fills.
std::optional<UrlPatternResult> UrlPattern::exec_inputs(const Inputs& in) const {
    UrlPatternResult result;
    const std::pair<const Component*, std::pair<const std::string*, UrlPatternComponentResult*>> all[] = {
        {&protocol_, {&in.protocol, &result.protocol}}, {&username_, {&in.username, &result.username}},
        {&password_, {&in.password, &result.password}}, {&hostname_, {&in.hostname, &result.hostname}},
        {&port_, {&in.port, &result.port}},             {&pathname_, {&in.pathname, &result.pathname}},
        {&search_, {&in.search, &result.search}},       {&hash_, {&in.hash, &result.hash}},
    };
    for (const auto& [component, io] : all) {
        auto r = component_exec(*component, *io.first);
        if (!r) return std::nullopt;
        *io.second = std::move(*r);
    }
    return result;
}

namespace {

// An unparsable base URL or input gives no URL, which test reports as false and exec as no result.
std::optional<Url> parse_input(std::string_view input, std::optional<std::string_view> base_url) {
    std::optional<Url> base;
    if (base_url) {
        auto parsed = zor::url::parse(*base_url);
        if (!parsed) return std::nullopt;
        base = std::move(*parsed);
    }
    auto url = zor::url::parse(input, base ? &*base : nullptr);
    if (!url) return std::nullopt;
    return std::move(*url);
}

// Unset fields start as '' rather than '*', so an init lacking a field matches only patterns that
// accept the empty string. Canonicalisation errors become nullopt.
std::optional<UrlPatternInit> process_input_init(const UrlPatternInit& input) {
    try {
        UrlPatternInit empty{"", "", "", "", "", "", "", "", std::nullopt};
        return process_init(input, InitType::Url, empty);
    } catch (const PatternError&) {
        return std::nullopt;
    }
}

}  // namespace

bool UrlPattern::test(const Url& url) const { return test_inputs(inputs_of(url)); }

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
    auto url = parse_input(input, base_url);
    return url && test(*url);
}

// Every field is set because process_input_init starts them all at ''. The init is canonicalised
// as a URL would be, not parsed as a pattern.
bool UrlPattern::test(const UrlPatternInit& input) const {
    auto p = process_input_init(input);
    if (!p) return false;
    return test_inputs(Inputs{*p->protocol, *p->username, *p->password, *p->hostname, *p->port,
                              *p->pathname, *p->search, *p->hash});
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
    return exec_inputs(inputs_of(url));
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
    auto url = parse_input(input, base_url);
    if (!url) return std::nullopt;
    return exec(*url);
}

// Same inputs as the init overload of test, but each component is run through std::regex so its
// groups are returned.
std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
    auto p = process_input_init(input);
    if (!p) return std::nullopt;
    return exec_inputs(Inputs{*p->protocol, *p->username, *p->password, *p->hostname, *p->port,
                              *p->pathname, *p->search, *p->hash});
}

}  // namespace zor::url
