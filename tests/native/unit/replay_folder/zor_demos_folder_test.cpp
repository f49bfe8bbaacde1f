/*
 * Tests zor_demos_folder, which reads Steam library lists below HOME and answers the replay folder
 * inside the first listed library that holds the game's compatdata prefix, and the join_path
 * helper. Each test gets a fresh temporary tree with HOME pointed at its home folder. It then
 * writes list files in the libraryfolders.vdf layout through vdf and write_list, creates prefixes
 * with make_prefix, and calls the function. Every expected answer is a library's compatdata path
 * with kTail appended, or nullopt. The parameterised suite checks search order across the three
 * list files and within one file. The remaining tests cover HOME, encoding, file type, size, line
 * endings, links and relative roots.
 */
#include "replay_folder/zor_demos_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zor::replay_folder {
namespace {

namespace fs = std::filesystem;

// Appended to the prefix path in every expected answer; no test creates any of these folders, so
// the answer does not depend on them existing.
constexpr const char* kTail = "/pfx/drive_c/users/steamuser/AppData/Local/Zor/Saved/Demos";
// List file locations relative to HOME; write_list indexes this array, and the order cases rely on
// index 0 being tried before 1 and 1 before 2.
constexpr std::array<const char*, 3> kListFiles = {
    ".steam/steam/steamapps/libraryfolders.vdf",
    ".local/share/Steam/steamapps/libraryfolders.vdf",
    ".var/app/com.valvesoftware.Steam/data/Steam/steamapps/libraryfolders.vdf",
};

// A throwaway tree with HOME pointing at its "home" folder; HOME and the working directory are
// restored afterwards.
class DemosFolderTest : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in place, so pattern must be a writable buffer. canonical
    // resolves links in the temp path so that expected strings built from tree_ match the resolved
    // paths the function answers.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zor-demos-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tree_ = fs::canonical(pattern);
        // When HOME was unset, saved_home_ stays empty, and TearDown unsets HOME again rather than
        // setting it to an empty string.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        saved_cwd_ = fs::current_path();
        fs::create_directories(tree_ / "home");
        // Overwrites HOME for the whole process; tests that change it further rely on TearDown to
        // put the saved value back.
        setenv("HOME", (tree_ / "home").c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_)
            setenv("HOME", saved_home_->c_str(), 1);
        else
            unsetenv("HOME");
        // The working directory is restored before the tree is removed, because some tests chdir
        // into the tree.
        fs::current_path(saved_cwd_);
        fs::remove_all(tree_);
    }

    // Absolute path of library `name` inside the tree, used both as a root in list files and to
    // build expected answers.
    std::string lib(const std::string& name) const { return (tree_ / name).string(); }

    // The game's prefix in library `name`, made as a folder.
    std::string make_prefix(const std::string& name) const {
        // Only the compatdata entry is created; pfx and everything below it are left absent.
        const fs::path prefix = tree_ / name / "steamapps/compatdata/3300770";
        fs::create_directories(prefix);
        return prefix.string();
    }

    // Parent folders are created first so list files can sit at any depth below HOME; binary mode
    // keeps \r\n endings and raw bytes exactly as given.
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // One numbered block per root, each with a path and an empty label, and every line ending in
    // eol. For roots {"/t/a"} with "\n" it yields "libraryfolders", {, then block "0" holding path
    // "/t/a" and label "", then the closing braces, with tabs indenting the inner lines.
    static std::string vdf(const std::vector<std::string>& roots, const std::string& eol = "\n") {
        std::string text = "\"libraryfolders\"" + eol + "{" + eol;
        for (size_t i = 0; i < roots.size(); ++i) {
            text += "\t\"" + std::to_string(i) + "\"" + eol + "\t{" + eol;
            text += "\t\t\"path\"\t\t\"" + roots[i] + "\"" + eol;
            text += "\t\t\"label\"\t\t\"\"" + eol + "\t}" + eol;
        }
        return text + "}" + eol;
    }

    // List file `index` (0 to 2) below HOME.
    void write_list(size_t index, const std::string& content) const {
        // at() throws for an index past 2 instead of reading outside the array.
        write(tree_ / "home" / kListFiles.at(index), content);
    }

    // Canonical root of the throwaway tree; every path a test makes lies below it.
    fs::path tree_;
    // nullopt when HOME was unset at SetUp.
    std::optional<std::string> saved_home_;
    fs::path saved_cwd_;
};

TEST_F(DemosFolderTest, AbsoluteRootWithoutLinksGivesTheReplayFolderInsideThePrefix) {
    const std::string prefix = make_prefix("games/lib");
    write_list(0, vdf({lib("games/lib")}));
    // Neither pfx nor the replay folder exists yet: the path is answered all the same.
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// HOME is unset only after a valid list and prefix exist, so nullopt cannot come from a missing
// list.
TEST_F(DemosFolderTest, UnsetHomeGivesNone) {
    make_prefix("lib");
    write_list(0, vdf({lib("lib")}));
    unsetenv("HOME");
    EXPECT_EQ(zor_demos_folder(), std::nullopt);
}

// The \xFF byte makes HOME invalid UTF-8 while the list file and prefix do exist below it, so the
// nullopt comes from the HOME value alone.
TEST_F(DemosFolderTest, HomeThatIsNotUtf8GivesNone) {
    const fs::path home = tree_ / "h\xFF";
    make_prefix("lib");
    write(home / kListFiles[0], vdf({lib("lib")}));
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(zor_demos_folder(), std::nullopt);
}

// The first call has no list file at all. The second lists one library holding only a different
// compatdata entry and one library that does not exist.
TEST_F(DemosFolderTest, NoListFileOrNoPrefixGivesNone) {
    EXPECT_EQ(zor_demos_folder(), std::nullopt);
    fs::create_directories(tree_ / "lib/steamapps/compatdata/999");
    write_list(0, vdf({lib("lib"), lib("missing")}));
    EXPECT_EQ(zor_demos_folder(), std::nullopt);
}

// Each list file names libraries by letter; only those in `with_prefix` hold the game's prefix.
struct OrderCase {
    const char* what;
    // nullopt leaves that list file unwritten; an empty vector writes a list with no libraries.
    std::array<std::optional<std::vector<std::string>>, 3> lists;
    // Library names that get the prefix folder; the rest are only named in lists.
    std::vector<std::string> with_prefix;
    // Name of the library whose prefix should be answered, or nullopt when none should be found.
    std::optional<std::string> expected;
};

class DemosFolderOrder : public DemosFolderTest, public ::testing::WithParamInterface<OrderCase> {};

// Prefixes are made before the lists. Each list's roots are the lib() paths of its names, written
// to the list file with the same index.
TEST_P(DemosFolderOrder, FirstPrefixInListOrderWins) {
    const OrderCase& c = GetParam();
    for (const std::string& name : c.with_prefix) make_prefix(name);
    for (size_t i = 0; i < c.lists.size(); ++i) {
        if (!c.lists[i]) continue;
        std::vector<std::string> roots;
        for (const std::string& name : *c.lists[i]) roots.push_back(lib(name));
        write_list(i, vdf(roots));
    }
    // An expected name is expanded the same way make_prefix builds a prefix, with kTail added.
    const std::optional<std::string> expected =
        c.expected ? std::optional(lib(*c.expected) + "/steamapps/compatdata/3300770" + kTail)
                   : std::nullopt;
    EXPECT_EQ(zor_demos_folder(), expected) << c.what;
}

using Names = std::vector<std::string>;

// In the last case the prefix lies in home/.steam/steam, the folder that holds list file 0, but
// that list is empty, so nothing is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, DemosFolderOrder,
    ::testing::Values(
        OrderCase{"file 1 without the prefix, file 2 with",
                  {Names{"a"}, Names{"b"}, std::nullopt},
                  {"b"},
                  "b"},
        OrderCase{
            "file 1 wins over file 2", {Names{"a"}, Names{"b"}, std::nullopt}, {"a", "b"}, "a"},
        OrderCase{"first of two libraries in one file",
                  {Names{"x", "a", "b"}, std::nullopt, std::nullopt},
                  {"a", "b"},
                  "a"},
        OrderCase{"only the third file", {std::nullopt, std::nullopt, Names{"c"}}, {"c"}, "c"},
        OrderCase{"all three files tried", {Names{"x"}, Names{"y"}, Names{"c"}}, {"c"}, "c"},
        OrderCase{"the folder holding a list file is not tried unless named",
                  {Names{}, std::nullopt, std::nullopt},
                  {"home/.steam/steam"},
                  std::nullopt}));

// A regular file at the prefix path is enough for the library to be chosen.
TEST_F(DemosFolderTest, PlainFileNamedLikeThePrefixCounts) {
    write(tree_ / "lib/steamapps/compatdata/3300770", "not a folder");
    write_list(0, vdf({lib("lib")}));
    EXPECT_EQ(zor_demos_folder(), lib("lib") + "/steamapps/compatdata/3300770" + kTail);
}

// The link's target does not exist, so library a is passed over and b, listed second, is answered.
TEST_F(DemosFolderTest, DanglingLinkAtThePrefixCountsAsAbsent) {
    fs::create_directories(tree_ / "a/steamapps/compatdata");
    fs::create_symlink(tree_ / "nowhere", tree_ / "a/steamapps/compatdata/3300770");
    const std::string prefix = make_prefix("b");
    write_list(0, vdf({lib("a"), lib("b")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// The list names the link, but the answer is built from real/lib.
TEST_F(DemosFolderTest, LinkedRootAnswersTheResolvedLocation) {
    const std::string prefix = make_prefix("real/lib");
    fs::create_symlink(tree_ / "real/lib", tree_ / "link");
    write_list(0, vdf({lib("link")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// The target folder name holds a lone 0xFF byte; the answer carries EF BF BD, the UTF-8 bytes of
// U+FFFD, in its place.
TEST_F(DemosFolderTest, ResolvedPathThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
    make_prefix("bad\xFF");
    fs::create_symlink(tree_ / "bad\xFF", tree_ / "link");
    write_list(0, vdf({lib("link")}));
    EXPECT_EQ(zor_demos_folder(), lib("bad\xEF\xBF\xBD") + "/steamapps/compatdata/3300770" + kTail);
}

TEST_F(DemosFolderTest, ListFileThatIsNotUtf8IsSkippedWhole) {
    make_prefix("a");
    const std::string prefix = make_prefix("b");
    // The appended label holds \xC3 followed by '(', which is not valid UTF-8. Library a is valid
    // and listed first, yet b from file 1 is answered, so the whole of file 0 is dropped.
    write_list(0, vdf({lib("a")}) + "\"label\"\t\"\xC3\x28\"\n");
    write_list(1, vdf({lib("b")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

TEST_F(DemosFolderTest, ListPathThatIsNotARegularFileIsSkipped) {
    // A folder sits at the path of list file 0.
    fs::create_directories(tree_ / "home" / kListFiles[0]);
    const std::string prefix = make_prefix("b");
    write_list(1, vdf({lib("b")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

TEST_F(DemosFolderTest, AHugeListFileIsSkippedNotAllocated) {
    // A sparse 8 TiB list file: allocating it whole would abort the process at every start.
    write_list(0, "");
    // resize_file extends the empty file sparsely to 8 << 40 bytes, so the test takes almost no
    // disk space.
    fs::resize_file(tree_ / "home" / kListFiles[0], std::uintmax_t{8} << 40);
    const std::string prefix = make_prefix("b");
    write_list(1, vdf({lib("b")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

TEST_F(DemosFolderTest, CrLfListFileIsRead) {
    const std::string prefix = make_prefix("lib");
    write_list(0, vdf({lib("lib")}, "\r\n"));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// The root ends in '/', yet the expected string uses the plain lib path, so no "//" may appear
// before steamapps.
TEST_F(DemosFolderTest, RootEndingInSlashGivesNoDoubledSeparator) {
    const std::string prefix = make_prefix("lib");
    write_list(0, vdf({lib("lib") + "/"}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// With an empty HOME the list paths are relative to the working directory; an empty root is
// skipped rather than resolved there.
TEST_F(DemosFolderTest, EmptyHomeReadsListsBelowTheWorkingDirectoryButAnEmptyRootIsSkipped) {
    fs::create_directories(tree_ / "cwd");
    fs::current_path(tree_ / "cwd");
    // An empty but set HOME makes list paths such as .steam/steam/... relative to the working
    // directory.
    setenv("HOME", "", 1);
    write(tree_ / "cwd" / kListFiles[0], vdf({"", lib("used")}));
    // A prefix directly in cwd would be found if the empty root were resolved against the working
    // directory, so answering used shows the empty root was skipped.
    make_prefix("cwd");
    const std::string prefix = make_prefix("used");
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

TEST_F(DemosFolderTest, RootsThatAreNotAbsoluteAreSkipped) {
    // Each of these roots would find a prefix below the working directory if it were resolved.
    fs::create_directories(tree_ / "cwd");
    fs::current_path(tree_ / "cwd");
    // Each prefix sits where one relative root would land if resolved from tree_/cwd: "" gives cwd
    // itself, "games" and "./games" give cwd/games, and "~/games" gives the literal cwd/~/games.
    for (const char* relative :
         {"cwd", "cwd/C:\\Program Files (x86)\\Steam", "cwd/games", "cwd/~/games"})
        make_prefix(relative);
    for (const std::vector<std::string>& roots : std::vector<std::vector<std::string>>{
             {""}, {"C:\\Program Files (x86)\\Steam"}, {"games"}, {"./games", "~/games"}}) {
        write_list(0, vdf(roots));
        // Each iteration overwrites list file 0, so only that round's roots are seen.
        EXPECT_EQ(zor_demos_folder(), std::nullopt) << roots.front();
    }
    // An absolute root after them is still found.
    const std::string prefix = make_prefix("abs");
    // Roots that are not absolute and come before an absolute one do not end the search.
    write_list(0, vdf({"", "games", lib("abs")}));
    EXPECT_EQ(zor_demos_folder(), prefix + kTail);
}

// An empty left side gives the right side alone, and a separator is added only when the left does
// not already end in '/'. "lib//" keeps both slashes because nothing is collapsed.
TEST(DemosFolderJoinPath, InsertsOneSeparatorOnlyWhereNeeded) {
    struct Case {
        const char* left;
        const char* right;
        const char* joined;
    };
    for (const Case& c : {Case{"/games/lib", "steamapps", "/games/lib/steamapps"},
                          Case{"/games/lib/", "steamapps", "/games/lib/steamapps"},
                          Case{"", "steamapps", "steamapps"}, Case{"/", "steamapps", "/steamapps"},
                          Case{"lib//", "x", "lib//x"}})
        EXPECT_EQ(join_path(c.left, c.right), c.joined) << c.left << " + " << c.right;
}

}  // namespace
}  // namespace zor::replay_folder
