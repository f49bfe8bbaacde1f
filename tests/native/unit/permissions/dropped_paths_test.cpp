#include "permissions/dropped_paths.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zor::permissions
