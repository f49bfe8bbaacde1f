#include "permissions/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zor::permissions {
namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const GlobCase& c) {
    return out << '"' << c.pattern << "\" vs \"" << c.text << '"';
}

class PathGlob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(PathGlob, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(path_glob_match(c.pattern, c.text), c.matches);
}

// Split once, the pattern answers the same, whole or fed one component at a time.
TEST_P(PathGlob, CompiledPatternAgrees) {
    const auto& c = GetParam();
    const PathPattern pattern(c.pattern);
    EXPECT_EQ(pattern.matches(c.text), c.matches);
    ASSERT_TRUE(pattern.stepwise());
    const std::string text = c.text;
    auto state = pattern.start(!text.empty() && text.front() == '/');
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('/', begin);
        if (end == std::string::npos) end = text.size();
        state = pattern.step(state, std::string_view(text).substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(pattern.accepts(state), c.matches);
}

TEST(PathGlob, ExactLetterCaseWhenAsked) {
    const GlobCase cases[] = {
        {"/home/u/.local/share/app/**", "/home/u/.local/share/app/x", true},
        {"/home/u/.local/share/app/**", "/home/u/.LOCAL/SHARE/APP/x", false},
        {"/home/u/.local/share/app", "/home/u/.local/share/App", false},
        {"/a/*.json", "/a/x.JSON", false},
        {"/a/[a-c]", "/a/B", false},
        {"/a/[a-c]", "/a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_glob_match(c.pattern, c.text, false), c.matches) << c;
        EXPECT_EQ(PathPattern(c.pattern, false).matches(c.text), c.matches) << c;
        // The same pairs, letter case ignored, all match.
        EXPECT_TRUE(PathPattern(c.pattern).matches(c.text)) << c;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathGlob,
    ::testing::Values(
        // "**" in the middle spans zero or more components.
        GlobCase{"/a/**/b", "/a/b", true}, GlobCase{"/a/**/b", "/a/x/b", true},
        GlobCase{"/a/**/b", "/a/x/y/b", true}, GlobCase{"/a/**/b", "/a/x/y/c", false},
        GlobCase{"/a/**/b/**", "/a/b", false}, GlobCase{"/a/**/b/**", "/a/x/b/c/d", true},
        // A trailing "**" admits what is below the folder, never the folder itself.
        GlobCase{"/a/**", "/a", false}, GlobCase{"/a/**", "/a/", false},
        GlobCase{"/a/**", "/a/x", true}, GlobCase{"/a/**", "/a/x/y/z", true},
        GlobCase{"/**", "/", false}, GlobCase{"/a/b", "/a/b/", true},
        // "*", "?" and classes stay inside one component.
        GlobCase{"/a/*/c", "/a/b/c", true}, GlobCase{"/a/*/c", "/a/b/x/c", false},
        GlobCase{"/a/*", "/a/b/c", false}, GlobCase{"/a/b*", "/a/b", true},
        GlobCase{"/a/*.replay", "/a/x.replay", true},
        GlobCase{"/a/*.replay", "/a/x.replay2", false}, GlobCase{"/a/?/c", "/a/x/c", true},
        GlobCase{"/a/?/c", "/a/xy/c", false},
        GlobCase{"/a/?", "/a/\xC3\xA9", true},  // one character, not one byte
        GlobCase{"/a/[xy]/c", "/a/y/c", true}, GlobCase{"/a/[!xy]/c", "/a/x/c", false},
        GlobCase{"/a/[^xy]/c", "/a/z/c", true}, GlobCase{"/a/[a-c]z", "/a/bz", true},
        GlobCase{"/a/[a-c]z", "/a/dz", false}, GlobCase{"/a/[x", "/a/[x", true},
        // Dot names are not special.
        GlobCase{"/h/**/steamapps", "/h/.local/share/Steam/steamapps", true},
        GlobCase{"/h/*", "/h/.hidden", true},
        // ASCII letters ignore case, in literals and in classes; other letters do not.
        GlobCase{"/Home/User/**", "/home/USER/x", true}, GlobCase{"/a/[a-c]", "/a/B", true},
        GlobCase{"/a/\xC3\xA4", "/a/\xC3\x84", false},
        // Escapes, whole-path anchoring, and absolute versus relative.
        GlobCase{"/a/\\*", "/a/*", true}, GlobCase{"/a/\\*", "/a/x", false},
        GlobCase{"/a/b", "/a/bc", false}, GlobCase{"/a/b", "/x/a/b", false},
        GlobCase{"a/b", "/a/b", false}, GlobCase{"/a/b", "a/b", false}));

class TextGlob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(TextGlob, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(text_glob_match(c.pattern, c.text), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextGlob,
    ::testing::Values(GlobCase{"https://*", "https://a.example/b/c?d", true},
                      GlobCase{"mailto:*", "mailto:someone@example.com", true},
                      GlobCase{"mailto:*", "MAILTO:someone@example.com", false},
                      GlobCase{"http://*", "https://x", false}, GlobCase{"main", "main", true},
                      GlobCase{"main", "Main", false}, GlobCase{"main", "main2", false},
                      GlobCase{"main", "", false}, GlobCase{"m?in", "main", true},
                      GlobCase{"*", "", true}, GlobCase{"a*b*c", "axxbyyc", true},
                      GlobCase{"a*b*c", "axxbyy", false}, GlobCase{"*a*a", "aaaa", true}));

TEST(PathPatternLimits, LongPatternsStillMatch) {
    std::string pattern;
    std::string path;
    for (int i = 0; i < 80; ++i) {
        pattern += "/d" + std::to_string(i);
        path += "/D" + std::to_string(i);
    }
    const PathPattern long_pattern(pattern + "/**");
    EXPECT_FALSE(long_pattern.stepwise());
    EXPECT_TRUE(long_pattern.matches(path + "/x"));
    EXPECT_FALSE(long_pattern.matches(path));
    EXPECT_EQ(PathPattern("/a/**/b").matches("/a/x/y/b"), path_glob_match("/a/**/b", "/a/x/y/b"));
}

TEST(PathPatternSteps, AcceptsEveryStepOnlyWhenNoComponentCanFail) {
    struct Case {
        const char* pattern;
        const char* folder;
        bool every;
    };
    const Case cases[] = {
        {"/a/**", "/a", true},          {"/a/**", "/a/b/c", true},
        {"/a/**/z/**", "/a/b/z", true}, {"/a/**/z/**", "/a/b", false},  // only names under some "z"
        {"/a/*", "/a", true},           {"/a/*.replay", "/a", false},
        {"/a/x", "/a", false},          {"/a", "/a", false},  // the folder itself, nothing below it
        {"/a/**", "/b", false},         {"/a/**/b", "/a", false},
    };
    for (const auto& c : cases) {
        const PathPattern pattern(c.pattern);
        PathPattern::State state = pattern.start(true);
        std::string_view rest = c.folder + 1;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            state = pattern.step(state, rest.substr(0, slash));
            rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        }
        EXPECT_EQ(pattern.accepts_every_step(state), c.every) << c.pattern << " in " << c.folder;
        // Never claimed where some name is refused.
        if (pattern.accepts_every_step(state)) {
            for (const char* name : {"x", "match.replay", ".hidden", "Z"})
                EXPECT_TRUE(pattern.accepts(pattern.step(state, name))) << c.pattern << " " << name;
        }
    }
}

TEST(GlobEscape, EscapedTextMatchesOnlyItself) {
    const std::string name = "/tmp/we[i]rd*dir?{x}\\y";
    const std::string escaped = glob_escape(name);
    EXPECT_FALSE(has_glob_syntax(escaped));
    EXPECT_TRUE(path_glob_match(escaped, name));
    EXPECT_TRUE(path_glob_match(escaped + "/**", name + "/file"));
    // Unescaped, the class and the star would also admit other folders.
    EXPECT_TRUE(path_glob_match(name, "/tmp/weirdXdir!{x}y"));
    EXPECT_FALSE(path_glob_match(escaped, "/tmp/weirdXdir!{x}y"));
    EXPECT_FALSE(path_glob_match(escaped + "/**", "/tmp/weirdXdir!{x}y/file"));
}

TEST(GlobSyntax, DetectsUnescapedMetacharacters) {
    EXPECT_TRUE(has_glob_syntax("**"));
    EXPECT_TRUE(has_glob_syntax("a?"));
    EXPECT_TRUE(has_glob_syntax("[ab]"));
    EXPECT_TRUE(has_glob_syntax("{a,b}"));
    EXPECT_FALSE(has_glob_syntax("steamapps"));
    EXPECT_FALSE(has_glob_syntax("\\*"));
}

}  // namespace
}  // namespace zor::permissions
