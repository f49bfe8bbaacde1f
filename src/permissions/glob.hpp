// Glob matching for the permission layer: path patterns (per component, case-insensitive)
// and whole-text patterns (window labels, opener addresses).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::permissions {

// Matches `path` against `pattern` component by component. "*", "?" and "[...]" stay inside
// one component; "**" as a whole component spans zero or more components, except at the end,
// where it needs at least one (so "dir/**" does not admit "dir" itself). Dot names are not
// special. ASCII letters compare without regard to case unless `ignore_case` is false. "\" makes
// the next character literal.
bool path_glob_match(std::string_view pattern, std::string_view path, bool ignore_case = true);

// A path pattern split and sorted once, for checking many paths: answers what
// path_glob_match(pattern, path, ignore_case) answers. A path can be fed one component at a time,
// so a folder shared by many names is walked once.
class PathPattern {
  public:
    explicit PathPattern(std::string_view pattern, bool ignore_case = true);

    bool matches(std::string_view path) const;

    // Where matching stands after some components: the pattern positions still possible.
    struct State {
        uint64_t positions = 0;
        bool valid = false;  // false: the path can no longer match
    };
    // Whether start, step and accepts may be used; otherwise only matches.
    bool stepwise() const { return !fallback_; }
    // Before the first component of a path that is absolute or not.
    State start(bool absolute) const;
    State step(State state, std::string_view component) const;
    bool accepts(State state) const;
    // Whether accepts(step(state, c)) holds for every component c.
    bool accepts_every_step(State state) const;

  private:
    enum class Kind : uint8_t { Literal, Glob, AnyOne, AnyRun };
    struct Element {
        Kind kind;
        std::string text;
    };
    uint64_t closure(uint64_t positions) const;

    std::string pattern_;
    bool ignore_case_ = true;
    bool absolute_ = false;
    // Too many components for the position set: every question goes to path_glob_match.
    bool fallback_ = false;
    std::vector<Element> elements_;
};

// Matches the whole `text`; "*" spans any characters, "/" included. Case-sensitive.
bool text_glob_match(std::string_view pattern, std::string_view text);

// `text` with every glob metacharacter escaped, so it matches only itself.
std::string glob_escape(std::string_view text);

// Whether `text` holds an unescaped glob metacharacter.
bool has_glob_syntax(std::string_view text);

}  // namespace zor::permissions
