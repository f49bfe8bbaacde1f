// A throwaway directory tree with HOME pointed into it, for tests that touch the disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zor::testing {

// Each test gets a fresh directory under /tmp, with HOME set to its "home" subfolder and
// XDG_DATA_HOME unset. TearDown restores both variables and deletes the tree.
class TempHome : public ::testing::Test {
  protected:
    // The Proton prefix's replay folder in the default Steam library, relative to HOME.
    static constexpr const char* kDemos =
        ".local/share/Steam/steamapps/compatdata/3300770/pfx/drive_c/users/steamuser/AppData/"
        "Local/Zor/Saved/Demos";
    static constexpr const char* kAppDir = ".local/share/com.zadivezodadodor.app";

    void SetUp() override {
        saved_home_ = saved("HOME");
        saved_data_ = saved("XDG_DATA_HOME");
        char pattern[] = "/tmp/zor-fs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // canonical resolves any link in the temp path, so root_ and every path built from it are
        // already resolved. The tests compare these paths with resolved answers.
        root_ = std::filesystem::canonical(pattern).string();
        home_ = root_ + "/home";
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }

    void TearDown() override {
        restore("HOME", saved_home_);
        restore("XDG_DATA_HOME", saved_data_);
        // A failed delete is ignored so cleanup cannot turn a passing test into a failing one.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Absolute path: "~/x" below HOME, "@/x" below the tree's root, anything else unchanged.
    std::string at(const std::string& path) const {
        if (path.starts_with("~/")) return home_ + path.substr(1);
        if (path == "~") return home_;
        if (path.starts_with("@/")) return root_ + path.substr(1);
        return path;
    }
    std::string demos() const { return home_ + "/" + kDemos; }
    std::string app_dir() const { return home_ + "/" + kAppDir; }

    void make_dirs(const std::string& path) const { std::filesystem::create_directories(at(path)); }
    void write(const std::string& path, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(at(path)).parent_path());
        std::ofstream(at(path), std::ios::binary) << content;
    }
    std::string read(const std::string& path) const {
        std::ifstream in(at(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The argument order follows symlink: the target first, then the new link. A relative target
    // passes through at() unchanged and is read against the link's folder.
    void link(const std::string& target, const std::string& path) const {
        ASSERT_EQ(::symlink(at(target).c_str(), at(path).c_str()), 0) << path;
    }

    std::string root_;
    std::string home_;

  private:
    // An unset variable is kept as nullopt, so restore unsets it again rather than setting it to
    // an empty value.
    static std::optional<std::string> saved(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_data_;
};

}  // namespace zor::testing
