/*
 * Tests the path service through its two operations, resolve_base_directory and join_path, and
 * through their registration in an OperationTable. Each test builds an OperationInput from a JSON
 * argument object with input(), calls the operation directly or through the table, and checks the
 * Result's ok state, its error text or its value. The ResolveBaseDirectory tests run on the
 * TempHome fixture, so HOME and XDG_DATA_HOME can be changed or unset inside a test.
 */
#include "services/path/path_operations.hpp"

#include <gtest/gtest.h>

#include "../permissions/temp_home.hpp"

namespace zor::services::path {
namespace {

// Builds an OperationInput from the JSON arguments alone, leaving the other two members as nullopt
// and default-constructed.
zor::OperationInput input(zor::Json args) {
    return {std::move(args), std::nullopt, {}};
}

using ResolveBaseDirectory = zor::testing::TempHome;

TEST_F(ResolveBaseDirectory, FormsTheDirectoriesFromTheEnvironment) {
    auto app = resolve_base_directory(input({{"directory", "AppLocalData"}}));
    ASSERT_TRUE(app.ok()) << app.error();
    // With XDG_DATA_HOME not set, LocalData is HOME + "/.local/share", and AppLocalData appends
    // the app identifier to it.
    EXPECT_EQ(app->value, home_ + "/.local/share/com.zadivezodadodor.app");
    EXPECT_EQ(resolve_base_directory(input({{"directory", "LocalData"}}))->value,
              home_ + "/.local/share");
    EXPECT_EQ(resolve_base_directory(input({{"directory", "Home"}}))->value, home_);

    ::setenv("XDG_DATA_HOME", "/tmp/x", 1);
    // Once XDG_DATA_HOME is set, it replaces HOME/.local/share as the base, so "/tmp/x" gives
    // "/tmp/x/" + the app identifier.
    EXPECT_EQ(resolve_base_directory(input({{"directory", "AppLocalData"}}))->value,
              "/tmp/x/com.zadivezodadodor.app");
}

TEST_F(ResolveBaseDirectory, FailsWithATextWhenTheDirectoryCannotBeFormed) {
    // An unknown directory name, a non-string name and a missing "directory" key each fail.
    EXPECT_FALSE(resolve_base_directory(input({{"directory", "Desktop"}})).ok());
    EXPECT_FALSE(resolve_base_directory(input({{"directory", 1}})).ok());
    EXPECT_FALSE(resolve_base_directory(input(zor::Json::object())).ok());
    ::unsetenv("HOME");
    // With HOME unset and no XDG_DATA_HOME, AppLocalData cannot be formed, and the error text must
    // name the requested directory.
    auto unresolved = resolve_base_directory(input({{"directory", "AppLocalData"}}));
    ASSERT_FALSE(unresolved.ok());
    EXPECT_NE(unresolved.error().find("AppLocalData"), std::string::npos);
}

TEST(JoinPath, JoinsSegmentsWithOneSeparator) {
    // Empty segments are skipped, a trailing separator is not doubled, and an absolute segment
    // discards everything before it. An empty array joins to "".
    const std::pair<zor::Json, std::string> cases[] = {
        {{"/a", "Zor", "Saved", "Demos"}, "/a/Zor/Saved/Demos"},
        {{"/a/", "b.replay"}, "/a/b.replay"},
        {{"", "b"}, "b"},
        {{"/a", "", "b"}, "/a/b"},
        {{"/a", "/b", "c"}, "/b/c"},  // an absolute segment starts over
        {{"a", "../b"}, "a/../b"},    // no normalisation
        {zor::Json::array(), ""},
    };
    for (const auto& [paths, expected] : cases) {
        auto joined = join_path(input({{"paths", paths}}));
        ASSERT_TRUE(joined.ok()) << joined.error();
        EXPECT_EQ(joined->value, expected) << paths.dump();
    }
    // A non-string element fails, and so does a "paths" value that is not an array.
    EXPECT_FALSE(join_path(input({{"paths", {"a", 1}}})).ok());
    EXPECT_FALSE(join_path(input({{"paths", "a"}})).ok());
}

TEST(PathOperations, RegisterUnderThePathService) {
    zor::OperationTable table;
    zor::services::register_path_operations(table);
    for (const char* name : {"resolve_base_directory", "join_path"}) {
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->service, "path");
    }
    // run reports through a callback. The assertion below needs that callback to have run by the
    // time run returns.
    std::optional<zor::Result<zor::OperationOutput>> answer;
    table.find("join_path")
        ->run(input({{"paths", {"/a", "b"}}}),
              [&](zor::Result<zor::OperationOutput> r) { answer.emplace(r); });
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ((*answer)->value, "/a/b");
}

}  // namespace
}  // namespace zor::services::path
