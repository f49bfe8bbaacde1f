/*
 * Tests path-scope checking for the bridge's file operations. admit turns the permission set, an
 * operation and a window into a scope, and check_path or PathChecker then decides whether a path
 * lies inside that scope. Each test runs on a TempHome tree that holds a replay folder in the
 * default library, the ledger folder, and files that must stay out of reach. The tests cover
 * pattern matching after normalisation and case folding, links judged by their targets,
 * placeholders read from HOME and XDG_DATA_HOME at call time, dropped paths and deny patterns.
 * They also check that PathChecker's per-folder and cached shortcuts give the same answers as the
 * full check.
 */
#include "permissions/path_scope.hpp"

#include <gtest/gtest.h>

#include "permissions/admission.hpp"
#include "permissions/dropped_paths.hpp"
#include "permissions/path_resolution.hpp"
#include "permissions/permission_set.hpp"
#include "temp_home.hpp"

namespace zor::permissions {
namespace {

using zor::config::BaseDirectory;

// The tail of a replay folder below a Steam library root.
constexpr const char* kPrefixDemos =
    "steamapps/compatdata/3300770/pfx/drive_c/users/steamuser/AppData/Local/Zor/Saved/Demos";

class PathScope : public zor::testing::TempHome {
  protected:
    // The files made here are real targets: match.replay and the ledger should be admitted, while
    // .bashrc and @/outside/secret.txt should be refused.
    void SetUp() override {
        TempHome::SetUp();
        make_dirs(demos());
        write(demos() + "/match.replay", "replay");
        make_dirs(app_dir());
        write(app_dir() + "/sync-ledger.json", "{}");
        write("~/.bashrc", "secret");
        make_dirs("@/outside");
        write("@/outside/secret.txt", "secret");
    }

    // Admission and path check together, as a bridge call of `operation` from the main window.
    zor::Result<std::string> check(const std::string& operation, const std::string& path,
                                   std::optional<BaseDirectory> base = std::nullopt) const {
        // An operation the set does not grant fails here. The error then comes from admit, not
        // from the path check, as the remove, rename and write_file rows rely on.
        auto scope = admit(permission_set(), operation, "main", true);
        if (!scope) return zor::Error{scope.error()};
        // at() expands only "~/", "~" and "@/". Plain relative paths such as "sync-ledger.json"
        // pass through unchanged, and check_path joins them to the base.
        return check_path(*scope, at(path), base);
    }
};

// One row of the admission table. When base is set, it names the folder a relative path is joined
// to before matching.
struct ScopeCase {
    const char* operation;
    std::string path;  // "~/" below HOME, "@/" below the test tree
    std::optional<BaseDirectory> base;
    bool admitted;
};

TEST_F(PathScope, AdmitsTheReplayFoldersAndTheLedgerAndNothingElse) {
    const std::string demos = std::string("~/") + kDemos;
    const std::string app = std::string("~/") + kAppDir;
    const std::string tail = kPrefixDemos;
    // The /mnt row with eleven '..' normalises to /etc/passwd, so it is refused even though it
    // starts below an admitted library. The /opt row shows that a library root outside the listed
    // mount places is refused even with the same tail.
    const ScopeCase cases[] = {
        // The default Steam library sits inside the hidden ~/.local/share.
        {"file_exists", demos, std::nullopt, true},
        {"list_directory", demos, std::nullopt, true},
        {"read_file_bytes", demos + "/match.replay", std::nullopt, true},
        {"file_info", demos + "/match.replay", std::nullopt, true},
        {"open_file", demos + "/match.replay", std::nullopt, true},
        // Libraries anywhere below HOME and on mounted drives (not on disk: checked lexically).
        {"file_exists", "~/Games/Library/" + tail, std::nullopt, true},
        {"file_exists", "/mnt/games/SteamLibrary/" + tail, std::nullopt, true},
        {"file_exists", "/media/user/disk/SteamLibrary/" + tail, std::nullopt, true},
        {"file_exists", "/run/media/user/disk/SteamLibrary/" + tail, std::nullopt, true},
        {"file_exists", "/var/home/user/.local/share/Steam/" + tail, std::nullopt, true},
        {"file_exists", "/opt/SteamLibrary/" + tail, std::nullopt, false},
        {"file_exists", "/mnt/" + tail + "/../../../../../../../../../../../etc/passwd",
         std::nullopt, false},
        // The prefix folder itself is not admitted, only what lies below it.
        {"file_exists", "~/.local/share/Steam/steamapps/compatdata/3300770", std::nullopt, false},
        {"file_exists", "~/.local/share/Steam/steamapps/compatdata/3300770/pfx", std::nullopt,
         true},
        // The Windows replay folder below LOCAL_DATA, itself and inside.
        {"file_exists", "~/.local/share/Zor/Saved/Demos", std::nullopt, true},
        {"file_exists", "~/.local/share/Zor/Saved/Demos/a.replay", std::nullopt, true},
        {"file_exists", "~/.local/share/Zor/Saved", std::nullopt, false},
        // The ledger, by base directory and by absolute path.
        {"file_exists", "sync-ledger.json", BaseDirectory::AppLocalData, true},
        {"read_file_text", "sync-ledger.json", BaseDirectory::AppLocalData, true},
        {"write_file_text", "sync-ledger.json", BaseDirectory::AppLocalData, true},
        {"write_file_text", app + "/new-file.json", std::nullopt, true},
        {"make_directory", app, std::nullopt, true},
        {"make_directory", app + "/", std::nullopt, true},
        {"make_directory", "", BaseDirectory::AppLocalData, true},
        // Outside every pattern.
        {"read_file_text", "~/.bashrc", std::nullopt, false},
        {"read_file_text", ".bashrc", BaseDirectory::Home, false},
        {"write_file_text", "~/notes.txt", std::nullopt, false},
        {"write_file_text", "notes.txt", BaseDirectory::LocalData, false},
        {"make_directory", "~/.local/share", std::nullopt, false},
        {"list_directory", "~", std::nullopt, false},
        {"list_directory", "/", std::nullopt, false},
        {"file_exists", "@/outside/secret.txt", std::nullopt, false},
        // Reads reach the game's prefix, writes never do.
        {"write_file_text", demos + "/a.replay", std::nullopt, false},
        {"make_directory", "~/.local/share/Steam/steamapps/compatdata/3300770/pfx/x", std::nullopt,
         false},
        // ".." never leads out of a pattern, whether the path exists or not.
        {"write_file_text", "../x", BaseDirectory::AppLocalData, false},
        {"make_directory", "../evil", BaseDirectory::AppLocalData, false},
        {"make_directory", app + "/../evil", std::nullopt, false},
        {"write_file_text", app + "/missing/../../.bashrc", std::nullopt, false},
        {"read_file_text", demos + "/../../../../../../../../../../../../../.bashrc", std::nullopt,
         false},
        // ...but ".." that stays inside is fine.
        {"write_file_text", "sub/../sync-ledger.json", BaseDirectory::AppLocalData, true},
        // Letter case does not matter.
        {"file_exists", "~/.LOCAL/Share/steam/SteamApps/CompatData/3300770/pfx/drive_c",
         std::nullopt, true},
        {"read_file_text", "~/.local/share/COM.ZADIVEZODADODOR.APP/Sync-Ledger.json", std::nullopt,
         true},
        // Operations that are not granted never reach the path check.
        {"remove", demos + "/match.replay", std::nullopt, false},
        {"rename", demos + "/match.replay", std::nullopt, false},
        {"write_file", app + "/sync-ledger.json", std::nullopt, false},
    };
    // Each failing row prints either the answered path or the error, so a wrong row can be told
    // apart from an admit refusal.
    for (const auto& c : cases) {
        auto result = check(c.operation, c.path, c.base);
        EXPECT_EQ(result.ok(), c.admitted)
            << c.operation << " " << c.path << " -> " << (result ? *result : result.error());
    }
}

TEST_F(PathScope, RejectionsNameTheJoinedPath) {
    // The message names the absolute path after at() expansion, not the "~/" form the test passed
    // in.
    auto refused = check("read_file_text", "~/.bashrc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "forbidden path: " + at("~/.bashrc"));

    // "../x" under AppLocalData joins to app_dir()/../x, which normalises to ~/.local/share/x. The
    // error names that normalised path.
    auto escaped = check("write_file_text", "../x", BaseDirectory::AppLocalData);
    ASSERT_FALSE(escaped.ok());
    EXPECT_EQ(escaped.error(), "forbidden path: " + at("~/.local/share/x"));

    // This path does not exist on disk, yet the message shows it exactly as given.
    auto opt = check("file_exists", std::string("/opt/Lib/") + kPrefixDemos);
    ASSERT_FALSE(opt.ok());
    EXPECT_EQ(opt.error(), std::string("forbidden path: /opt/Lib/") + kPrefixDemos);

    // A refused operation yields the ACL message, not a "forbidden path" message.
    auto not_granted = check("remove", demos());
    ASSERT_FALSE(not_granted.ok());
    EXPECT_EQ(not_granted.error(), "Command remove not allowed by ACL");
}

TEST_F(PathScope, AnswersTheJoinedNormalisedPath) {
    // The answer is the joined, absolute path, not the relative name that was passed in.
    EXPECT_EQ(*check("file_exists", "sync-ledger.json", BaseDirectory::AppLocalData),
              app_dir() + "/sync-ledger.json");
    // "a/./b/../sync-ledger.json" normalises to "a/sync-ledger.json"; the folder "a" need not
    // exist.
    EXPECT_EQ(*check("write_file_text", "a/./b/../sync-ledger.json", BaseDirectory::AppLocalData),
              app_dir() + "/a/sync-ledger.json");
    // File URLs become paths, percent-decoding included.
    make_dirs(demos() + "/with space");
    EXPECT_EQ(*check("list_directory", "file://" + demos() + "/with%20space"),
              demos() + "/with space");
    EXPECT_FALSE(check("list_directory", "file://elsewhere" + demos()).ok());
}

TEST_F(PathScope, LinksAreJudgedByWhereTheyLead) {
    link("~/.bashrc", app_dir() + "/bashrc-link");
    link("@/outside", demos() + "/outside-dir");
    link("@/outside/new-file", app_dir() + "/dangling");
    link(app_dir() + "/sync-ledger.json", demos() + "/ledger-link");

    // The link sits inside the ledger folder but leads to .bashrc, so it is refused.
    EXPECT_FALSE(check("read_file_text", app_dir() + "/bashrc-link").ok());
    EXPECT_FALSE(check("list_directory", demos() + "/outside-dir").ok());
    EXPECT_FALSE(check("read_file_text", demos() + "/outside-dir/secret.txt").ok());
    // A dangling link is judged by the path it names, even though nothing exists there.
    EXPECT_FALSE(check("write_file_text", app_dir() + "/dangling").ok());
    // A new file below a linked folder is judged through that folder's target, which lies outside.
    EXPECT_FALSE(check("write_file_text", demos() + "/outside-dir/new.txt").ok());
    // A link inside the scope to another place inside it is fine.
    EXPECT_TRUE(check("read_file_text", demos() + "/ledger-link").ok());
}

TEST_F(PathScope, PatternsBelowALinkedHomeAdmitTheLinkTarget) {
    // HOME names a link; the library is reached by its real path.
    link("~", "@/home-link");
    ::setenv("HOME", at("@/home-link").c_str(), 1);
    // home_ still holds the real path, so demos() names the library directly. The next line
    // reaches the same file through the HOME link, and both must pass.
    EXPECT_TRUE(check("read_file_bytes", demos() + "/match.replay").ok());
    EXPECT_TRUE(check("read_file_bytes", at("@/home-link/") + kDemos + "/match.replay").ok());
    EXPECT_TRUE(check("write_file_text", app_dir() + "/sync-ledger.json").ok());
    EXPECT_FALSE(check("read_file_text", "~/.bashrc").ok());
}

TEST_F(PathScope, GlobCharactersInHomeAreTakenLiterally) {
    // As a glob, "h[o]me" would also admit the neighbouring "home".
    const std::string odd = at("@/h[o]me");
    // The ledger folder exists only under the odd home, so a match here must treat '[' and ']' as
    // plain characters.
    make_dirs(odd + "/" + kAppDir);
    ::setenv("HOME", odd.c_str(), 1);
    EXPECT_TRUE(check("write_file_text", odd + "/" + kAppDir + "/sync-ledger.json").ok());
    // app_dir() still names the plain home folder, which "h[o]me" read as a glob would match.
    EXPECT_FALSE(check("write_file_text", app_dir() + "/sync-ledger.json").ok());
    // demos() also lies under the plain home, so it must be refused.
    EXPECT_FALSE(check("file_exists", demos()).ok());
}

TEST_F(PathScope, UnresolvablePlaceholdersAreLeftOut) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // Without HOME or XDG_DATA_HOME the AppLocalData base cannot be found. The call fails with an
    // error that is not "forbidden path".
    auto ledger = check("file_exists", "sync-ledger.json", BaseDirectory::AppLocalData);
    ASSERT_FALSE(ledger.ok());
    EXPECT_EQ(ledger.error().find("forbidden path"), std::string::npos) << ledger.error();
    // The patterns that need no home directory still apply.
    EXPECT_TRUE(check("file_exists", std::string("/mnt/lib/") + kPrefixDemos).ok());
    // Patterns built on the home folder drop out, so the replay folder is refused.
    EXPECT_FALSE(check("file_exists", demos()).ok());
}

TEST_F(PathScope, DroppedFilesAndFoldersBecomeReachable) {
    make_dirs("@/dropped/inner");
    make_dirs("@/dropped-sibling");
    write("@/single.txt", "x");
    write("@/single.txt.bak", "x");
    // Before the drop, both the folder and the file are out of scope.
    ASSERT_FALSE(check("list_directory", "@/dropped").ok());
    ASSERT_FALSE(check("read_file_text", "@/single.txt").ok());

    add_dropped_path(at("@/dropped"));
    add_dropped_path(at("@/single.txt"));

    EXPECT_TRUE(check("list_directory", "@/dropped").ok());
    EXPECT_TRUE(check("list_directory", "@/dropped/inner").ok());
    // A dropped folder admits names below it that do not exist yet.
    EXPECT_TRUE(check("file_exists", "@/dropped/not-yet-there").ok());
    EXPECT_TRUE(check("read_file_text", "@/single.txt").ok());
    EXPECT_FALSE(check("list_directory", "@/dropped-sibling").ok());
    // A dropped file admits only itself. "single.txt.bak" shares a prefix of the name but not the
    // path, and nothing may lie below a file.
    EXPECT_FALSE(check("read_file_text", "@/single.txt.bak").ok());
    EXPECT_FALSE(check("file_exists", "@/single.txt/below").ok());
    // '..' is applied before matching, so this path lands in @/outside and is refused.
    EXPECT_FALSE(check("file_exists", "@/dropped/../outside/secret.txt").ok());
    // The drop widens the scope, not the grants.
    EXPECT_FALSE(check("remove", "@/dropped/inner").ok());
}

TEST_F(PathScope, DeniedPatternsWin) {
    zor::Scope scope;
    scope.allowed_paths = {{zor::PathEntry::Base::Home, "**"}};
    scope.denied_paths = {{zor::PathEntry::Base::Home, ".ssh/**"}};
    EXPECT_TRUE(check_path(scope, at("~/.bashrc"), std::nullopt).ok());
    // The deny pattern also matches ".SSH" because case is ignored, and a deny wins over the
    // broader "**" allow.
    EXPECT_FALSE(check_path(scope, at("~/.SSH/id_ed25519"), std::nullopt).ok());
}

TEST_F(PathScope, CheckInAFolderAnswersWhatTheFullCheckOfTheJoinedPathAnswers) {
    make_dirs(demos() + "/sub");
    link(demos() + "/match.replay", demos() + "/inside.replay");
    link(at("@/outside/secret.txt"), demos() + "/outside.replay");
    link(at("@/outside"), demos() + "/outdir");
    link(demos(), "~/demos-link");
    auto scope = admit(permission_set(), "file_info", "main", true);
    ASSERT_TRUE(scope.ok());

    // Each way of writing a folder is covered: trailing slash, '..', a link, a missing folder,
    // HOME, a file URL, empty, and the root.
    const std::string folders[] = {demos(),
                                   demos() + "/",
                                   demos() + "/sub/..",
                                   at("~/demos-link"),
                                   demos() + "/missing",
                                   at("~"),
                                   "file://" + demos(),
                                   "",
                                   "/"};
    // The names include '..', '.', empty, an escape out of HOME, a percent-encoded '..' and an
    // embedded NUL. The NUL needs the length-3 constructor, or the string would end after "a".
    const std::string names[] = {"match.replay",
                                 "gone.replay",
                                 "inside.replay",
                                 "outside.replay",
                                 "outdir",
                                 "sub",
                                 "..",
                                 ".",
                                 "",
                                 "../../../../.bashrc",
                                 "sub/../match.replay",
                                 "%2e%2e",
                                 std::string("a\0b", 3)};
    for (const auto& folder : folders) {
        // A new checker for each folder, so whatever one folder leaves in a checker cannot affect
        // the next folder's answers.
        PathChecker checker(*scope);
        for (int round = 0; round < 2; ++round) {  // the second round reuses the folder
            for (const auto& name : names) {
                // The full check on join(folder, name) is the reference, and path, resolved path
                // and error text must all agree with it.
                auto expected = check_path_resolved(*scope, join(folder, name), std::nullopt);
                auto got = checker.check_in(folder, name, std::nullopt);
                ASSERT_EQ(got.ok(), expected.ok()) << folder << " + " << name;
                if (got) {
                    EXPECT_EQ(got->path, expected->path) << folder << " + " << name;
                    EXPECT_EQ(got->resolved, expected->resolved) << folder << " + " << name;
                } else {
                    EXPECT_EQ(got.error(), expected.error()) << folder << " + " << name;
                }
            }
        }
    }
    // A base directory is applied as the full check applies it.
    PathChecker checker(*scope);
    // With an empty folder and a base, check_in must join the name to the base, as the full check
    // does.
    auto in_base = checker.check_in("", "sync-ledger.json", BaseDirectory::AppLocalData);
    ASSERT_TRUE(in_base.ok()) << in_base.error();
    EXPECT_EQ(in_base->path, app_dir() + "/sync-ledger.json");
}

TEST_F(PathScope, AFolderAdmitsEveryNameOnlyWhereEachNameWouldBeAdmitted) {
    make_dirs(app_dir() + "/sub");
    make_dirs("~/.local/share/Zor/Saved/Demos");
    make_dirs("~/.local/share/Zor/Saved/Other");
    link(demos(), "~/demos-link");
    link("@/outside", demos() + "/outdir");
    const std::string names[] = {"match.replay", "x", ".hidden", "sync-ledger.json"};
    struct Case {
        const char* operation;
        std::string folder;
        bool every;
    };
    // "every" says whether admits_every_name_in should be true. The folder "Saved" is false
    // because only "Demos" below it is admitted, and "outdir" is false because it leads to
    // @/outside.
    const Case cases[] = {
        {"file_info", demos(), true},
        {"file_info", at("~/demos-link"), true},  // judged by where the link leads
        {"file_info", "~/.local/share/Zor/Saved/Demos", true},
        {"file_info", app_dir(), true},
        {"write_file_text", app_dir() + "/sub", true},
        {"file_info", "~/.local/share/Zor/Saved", false},  // "Demos" itself, not its siblings
        {"file_info", "~/.local/share/Zor/Saved/Other", false},
        {"file_info", demos() + "/outdir", false},
        {"file_info", demos() + "/missing", false},
        {"file_info", "~", false},
        {"file_info", "/", false},
        {"file_info", "file://" + demos(), false},
    };
    for (const auto& c : cases) {
        auto scope = admit(permission_set(), c.operation, "main", true);
        ASSERT_TRUE(scope.ok());
        PathChecker checker(*scope);
        const std::string folder = at(c.folder);
        EXPECT_EQ(checker.admits_every_name_in(folder, std::nullopt), c.every) << folder;
        // Where the whole folder is admitted, each sample name must also pass check_in on its own.
        if (!c.every) continue;
        for (const auto& name : names) {
            auto one = PathChecker(*scope).check_in(folder, name, std::nullopt);
            ASSERT_TRUE(one.ok()) << folder << " + " << name;
            // The expected path is built from checker.folder(), so it follows whatever form the
            // checker keeps for the folder, for example in the link row.
            EXPECT_EQ(one->path, join(checker.folder(), name));
        }
    }
    // A denied pattern that reaches into the folder: each name is judged on its own.
    zor::Scope scope;
    scope.allowed_paths = {{zor::PathEntry::Base::Home, "**"}};
    scope.denied_paths = {{zor::PathEntry::Base::Home, "**/*.key"}};
    EXPECT_FALSE(PathChecker(scope).admits_every_name_in(demos(), std::nullopt));
    scope.denied_paths = {{zor::PathEntry::Base::Home, ".ssh/**"}};
    EXPECT_TRUE(PathChecker(scope).admits_every_name_in(demos(), std::nullopt));
}

TEST_F(PathScope, CompiledPatternsFollowTheEnvironment) {
    auto scope = admit(permission_set(), "file_exists", "main", true);
    ASSERT_TRUE(scope.ok()) << scope.error();
    const std::string other_home = root_ + "/other";
    const std::string other_app = other_home + "/" + kAppDir;
    make_dirs(other_app);
    write(other_app + "/sync-ledger.json", "{}");
    make_dirs("@/data/com.zadivezodadodor.app");
    write("@/data/com.zadivezodadodor.app/sync-ledger.json", "{}");
    // The link lets an XDG_DATA_HOME given through a link be compared with the same folder given
    // by its real path.
    link("@/data", "@/data-link");

    struct Environment {
        std::string home;
        std::optional<std::string> data_home;
    };
    // The last environment repeats the first, so patterns cached under the earlier environments
    // must not linger.
    const Environment environments[] = {
        {home_, std::nullopt},      {other_home, std::nullopt},      {home_, at("@/data")},
        {home_, at("@/data-link")}, {other_home, at("@/data-link")}, {home_, std::nullopt},
    };
    const std::string paths[] = {
        app_dir() + "/sync-ledger.json",
        other_app + "/sync-ledger.json",
        at("@/data/com.zadivezodadodor.app/sync-ledger.json"),
        at("@/data-link/com.zadivezodadodor.app/sync-ledger.json"),
        demos() + "/match.replay",
        at("~/.bashrc"),
    };
    for (const auto& environment : environments) {
        ::setenv("HOME", environment.home.c_str(), 1);
        if (environment.data_home)
            ::setenv("XDG_DATA_HOME", environment.data_home->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        const std::string where =
            environment.home + " / " + environment.data_home.value_or("(no XDG_DATA_HOME)");
        for (const auto& path : paths) {
            PatternCache fresh;
            // The same path is checked with the default construction and with a fresh
            // PatternCache. Both must agree under the current HOME and XDG_DATA_HOME.
            const auto cached = PathChecker(*scope).check(path, std::nullopt);
            const auto uncached = PathChecker(*scope, fresh).check(path, std::nullopt);
            ASSERT_EQ(cached.ok(), uncached.ok()) << where << ": " << path;
            if (cached) {
                EXPECT_EQ(cached->resolved, uncached->resolved) << where << ": " << path;
            }
        }
        // The ledger by base directory follows the environment of this call.
        const auto ledger =
            PathChecker(*scope).check("sync-ledger.json", BaseDirectory::AppLocalData);
        ASSERT_TRUE(ledger.ok()) << where << ": " << ledger.error();
        // The expected data folder is XDG_DATA_HOME when it is set, otherwise HOME/.local/share,
        // for example other_home/.local/share for the second environment.
        const std::string data_home =
            environment.data_home.value_or(environment.home + "/.local/share");
        EXPECT_EQ(ledger->path, data_home + "/com.zadivezodadodor.app/sync-ledger.json") << where;
    }
    // A ledger of another home is no longer admitted once HOME has moved on.
    ::setenv("HOME", other_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_TRUE(PathChecker(*scope).check(other_app + "/sync-ledger.json", std::nullopt).ok());
    // app_dir() is built from home_, which no longer matches HOME.
    EXPECT_FALSE(PathChecker(*scope).check(app_dir() + "/sync-ledger.json", std::nullopt).ok());
}

}  // namespace
}  // namespace zor::permissions
