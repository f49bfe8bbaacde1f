/*
 * Tests the lexical path helpers and the link resolution that permission matching relies on.
 * normalize_lexically and join are checked against tables of input and expected output, and each
 * failure is tagged with its input. resolve_for_matching runs on a real TempHome tree, so the
 * tests pin down three things: links are followed, a tail that does not exist is kept as typed,
 * and loops or relative inputs fail.
 */
#include "permissions/path_resolution.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace zor::permissions {
namespace {

TEST(NormalizeLexically, RemovesDotsWithoutLeavingTheRoot) {
    // A relative input keeps its surplus '..' ("a/../../b" gives "../b"), while an absolute one
    // stops at the root ("/../../x" gives "/x"). An empty path becomes ".".
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b//c/", "/a/b/c"},
        {"/../../x", "/x"},
        {"/a/..", "/"},
        {"/", "/"},
        {"a/../../b", "../b"},
        {"./a", "a"},
        {"", "."},
        {"/a/b/../../../etc", "/etc"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize_lexically(input), expected) << input;
}

TEST(Join, InsertsOneSeparatorAndLetsAbsolutePathsReplace) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"},
        {"/a", "/b", "/b"},  {"/a", "", "/a"},     {"a", "b/c", "a/b/c"},
    };
    for (const auto& [left, right, expected] : cases)
        EXPECT_EQ(join(left, right), expected) << left << " + " << right;
}

using ResolveForMatching = zor::testing::TempHome;

TEST_F(ResolveForMatching, FollowsLinksAndKeepsTheMissingTailLexical) {
    make_dirs("@/real/sub");
    link("@/real", "@/abs");    // absolute target
    // The relative target "real/sub" passes through at() unchanged, so the system resolves it when
    // the link is used.
    link("real/sub", "@/rel");  // relative target, against the link's folder
    link("@/nowhere/file", "@/dangling");

    EXPECT_EQ(*resolve_for_matching(at("@/abs/sub")), at("@/real/sub"));
    EXPECT_EQ(*resolve_for_matching(at("@/rel")), at("@/real/sub"));
    EXPECT_EQ(*resolve_for_matching(at("@/rel/../x")), at("@/real/x"));  // ".." after the link
    // "new/deeper" does not exist; it is appended as typed to the folder the link leads to.
    EXPECT_EQ(*resolve_for_matching(at("@/abs/new/deeper")), at("@/real/new/deeper"));
    EXPECT_EQ(*resolve_for_matching(at("@/dangling")), at("@/nowhere/file"));
}

TEST_F(ResolveForMatching, FailsOnALinkLoop) {
    link("@/b", "@/a");
    link("@/a", "@/b");
    EXPECT_FALSE(resolve_for_matching(at("@/a/x")).ok());
    // A relative input fails as well, so only absolute paths are resolved.
    EXPECT_FALSE(resolve_for_matching("relative/path").ok());
}

}  // namespace
}  // namespace zor::permissions
