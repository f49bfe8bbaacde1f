#include "permissions/dropped_paths.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <functional>
#include <optional>

#include "permissions/admission.hpp"
#include "permissions/path_scope.hpp"
#include "permissions/permission_set.hpp"
#include "temp_home.hpp"

namespace zor::permissions {
namespace {

using zor::config::BaseDirectory;

class DroppedPaths : public zor::testing::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        write("~/.bashrc", "secret");
        write("@/outside/secret.txt", "secret");
        make_dirs("@/dropped/inner");
        write("@/dropped/notes.txt", "notes");
    }

    // Admission and path check together, as a bridge call of `operation` from the main window.
    bool admitted(const std::string& operation, const std::string& path) const {
        auto scope = admit(permission_set(), operation, "main", true);
        return scope && check_path(*scope, at(path), std::nullopt).ok();
    }
};

TEST_F(DroppedPaths, TheRootTheHomeAndEveryFolderAboveItAreNeverAdded) {
    link("~", "@/home-link");
    link("/", "@/root-link");
    const std::string refused[] = {"/",
                                   "/.",
                                   "//",
                                   "~",
                                   "~/",
                                   "~/.",
                                   "~/Documents/..",
                                   "@",
                                   "@/home-link",
                                   "@/root-link",
                                   "@/dropped/../home"};
    for (const auto& path : refused) EXPECT_FALSE(add_dropped_path(at(path))) << path;
    // A link to the home directory is as wide as the home directory.
    EXPECT_FALSE(admitted("read_file_text", "~/.bashrc"));
    EXPECT_FALSE(admitted("read_file_text", "@/outside/secret.txt"));
    EXPECT_FALSE(admitted("read_file_text", "/etc/passwd"));
    EXPECT_FALSE(admitted("list_directory", "~"));
}

TEST_F(DroppedPaths, FoldersBelowTheHomeAndElsewhereAreAdded) {
    make_dirs("~/Documents/clips");
    EXPECT_TRUE(add_dropped_path(at("~/Documents/clips")));
    EXPECT_TRUE(add_dropped_path(at("@/dropped")));
    EXPECT_TRUE(admitted("list_directory", "~/Documents/clips"));
    EXPECT_FALSE(admitted("list_directory", "~/Documents"));
    EXPECT_FALSE(admitted("read_file_text", "~/.bashrc"));
}

TEST_F(DroppedPaths, ADropAdmitsReadingOperationsOnly) {
    ASSERT_TRUE(add_dropped_path(at("@/dropped")));
    struct Case {
        const char* operation;
        std::string path;
        bool admitted;
    };
    const Case cases[] = {
        {"file_exists", "@/dropped/notes.txt", true},
        {"list_directory", "@/dropped", true},
        {"list_directory", "@/dropped/inner", true},
        {"file_info", "@/dropped/notes.txt", true},
        {"open_file", "@/dropped/notes.txt", true},
        {"read_file_bytes", "@/dropped/notes.txt", true},
        {"read_file_text", "@/dropped/notes.txt", true},
        // The interface never writes where the user dropped something.
        {"write_file_text", "@/dropped/notes.txt", false},
        {"write_file_text", "@/dropped/new.txt", false},
        {"make_directory", "@/dropped/new", false},
        {"make_directory", "@/dropped/inner", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admitted(c.operation, c.path), c.admitted) << c.operation << " " << c.path;
    // The operations' own places stay writable.
    EXPECT_TRUE(admitted("write_file_text", app_dir() + "/x.json"));
}

// Runs `body` in a child process with a mount namespace of its own (so its mounts and drops
// stay there); answers the child's exit status, or nullopt when no namespace can be had here.
std::optional<int> in_own_mount_namespace(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A user without the privilege gets one through a user namespace of its own.
        if ((::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == 77) return std::nullopt;
    return WEXITSTATUS(status);
}

TEST_F(DroppedPaths, ABindMountOfTheHomeOrAFolderAboveItIsAsWideAsThatFolder) {
    make_dirs("~/Documents/clips");
    const std::string mounts[][2] = {
        {"~", "@/mnt/home-again"},
        {"@/", "@/mnt/above-home"},
        {"~/Documents/clips", "@/mnt/clips"},
    };
    for (const auto& [source, target] : mounts) make_dirs(target);
    // Each bit of the exit status: whether that drop was recorded.
    auto recorded = in_own_mount_namespace([&] {
        int added = 0;
        for (int i = 0; i < 3; ++i) {
            if (::mount(at(mounts[i][0]).c_str(), at(mounts[i][1]).c_str(), nullptr, MS_BIND,
                        nullptr) != 0)
                return 78;
            if (add_dropped_path(at(mounts[i][1]))) added |= 1 << i;
        }
        return added;
    });
    if (!recorded) GTEST_SKIP() << "no mount namespace for this user";
    ASSERT_NE(*recorded, 78) << "bind mount failed";
    EXPECT_EQ(*recorded & 1, 0) << "a bind mount of the home directory";
    EXPECT_EQ(*recorded & 2, 0) << "a bind mount of the folder above the home directory";
    EXPECT_EQ(*recorded & 4, 4) << "a bind mount of a folder below the home directory";
}

}  // namespace
}  // namespace zor::permissions
