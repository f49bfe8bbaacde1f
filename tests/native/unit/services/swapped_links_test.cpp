// A link swapped in after the path check: every file operation acts on what was checked, never
// on what a link put in its place leads to. A second thread keeps exchanging a checked entry with
// a link to a private file or folder outside every pattern while the operation runs again and
// again.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>

#include "fs_fixture.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"

namespace zor::services::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kWithoutOpenat2 = "ZOR_TEST_WITHOUT_OPENAT2";

// With kWithoutOpenat2 set, this test program runs as under a sandbox that filters openat2 out
// (ENOSYS), from before the first test: the file operations then take their other way.
const bool openat2_filtered = [] {
    if (!g_getenv(kWithoutOpenat2)) return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}();

// Exchanges two entries (whatever they are) over and over until destroyed.
class Swapper {
  public:
    Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
                std::this_thread::yield();
            }
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::string a_, b_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

class SwappedLinks : public zor::testing::FsFixture {
  protected:
    void SetUp() override {
        FsFixture::SetUp();
        // The user's secrets, outside every pattern; the private file's size is its own.
        write("@/private/id_rsa", std::string(777, 'P'));
        write("@/private/sync-ledger.json", "private ledger");
        write(demos() + "/a.replay", "replay");
        make_dirs(demos() + "/sub");
        write(demos() + "/sub/listed.replay", "r");
        make_dirs(app_dir() + "/sub");
    }

    // Runs `attempt` many times while `entry` keeps changing places with a link to `target`
    // (a private file or folder); answers how often the attempt saw or changed private data.
    // Attempts that succeed on the real entry must still happen: the race is really run.
    int leaks(const std::string& entry, const std::string& target,
              const std::function<bool(bool& succeeded)>& attempt) {
        const std::string parked = entry + ".parked-link";
        EXPECT_EQ(::symlink(at(target).c_str(), parked.c_str()), 0);
        int leaked = 0;
        int succeeded = 0;
        {
            Swapper swapper(entry, parked);
            for (int i = 0; i < kAttempts; ++i) {
                bool ok = false;
                if (attempt(ok)) ++leaked;
                if (ok) ++succeeded;
            }
        }
        // The real entry back in its place, and the link gone.
        if (stdfs::is_symlink(entry))
            ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE);
        stdfs::remove(parked);
        EXPECT_GT(succeeded, 0) << "the operation never ran on the real entry";
        return leaked;
    }

    static bool holds_private_file(const std::string& private_path) {
        for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (stdfs::read_symlink(fd.path(), ignored) == private_path) return true;
        }
        return false;
    }

    static constexpr int kAttempts = 300;
};

TEST_F(SwappedLinks, ReadsNeverReturnWhatALinkSwappedInLeadsTo) {
    const std::string replay = demos() + "/a.replay";
    const std::string key = at("@/private/id_rsa");
    const struct {
        const char* operation;
        std::function<bool(bool&)> attempt;
    } cases[] = {
        {"read_file_bytes",
         [&](bool& ok) {
             auto read = read_file_bytes(call("read_file_bytes", {{"path", replay}}));
             ok = read.ok();
             return read.ok() && read->bytes && read->bytes->view() != "replay";
         }},
        {"read_file_text",
         [&](bool& ok) {
             auto read = read_file_text(call("read_file_text", {{"path", replay}}));
             ok = read.ok();
             return read.ok() && read->value != "replay";
         }},
        {"open_file",
         [&](bool& ok) {
             auto opened = open_file(call("open_file", {{"path", replay}}));
             ok = opened.ok();
             const bool leaked = holds_private_file(key);
             if (opened.ok()) handle_table().close(opened->value["rid"].get<std::uint32_t>());
             return leaked;
         }},
        {"file_info",
         [&](bool& ok) {
             auto info = file_info(call("file_info", {{"path", replay}}));
             ok = info.ok();
             return info.ok() && info->value["size"] != 6;
         }},
        {"scan_folder",
         [&](bool& ok) {
             auto scanned =
                 scan_folder(call("scan_folder", {{"folder", demos()}, {"suffix", ".replay"}}));
             ok = scanned.ok();
             if (!ok) return false;
             for (const auto& file : scanned->value["files"])
                 if (file[0] == "a.replay" && file[1] != 6) return true;
             return false;
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leaks(replay, "@/private/id_rsa", c.attempt), 0) << c.operation;
}

TEST_F(SwappedLinks, AListingNeverShowsWhatALinkSwappedInLeadsTo) {
    const std::string folder = demos() + "/sub";
    EXPECT_EQ(leaks(folder, "@/private",
                    [&](bool& ok) {
                        auto listed = list_directory(call("list_directory", {{"path", folder}}));
                        ok = listed.ok();
                        return listed.ok() &&
                               listed->value.dump().find("id_rsa") != std::string::npos;
                    }),
              0);
    // A scan, whose names in an admitted folder take no check of their own.
    EXPECT_EQ(leaks(folder, "@/private",
                    [&](bool& ok) {
                        auto scanned =
                            scan_folder(call("scan_folder", {{"folder", folder}, {"suffix", ""}}));
                        ok = scanned.ok();
                        return scanned.ok() &&
                               scanned->value.dump().find("id_rsa") != std::string::npos;
                    }),
              0);
}

TEST_F(SwappedLinks, ChangesNeverLandWhereALinkSwappedInLeads) {
    // The ledger folder's subfolder changes places with a link to the private folder.
    const std::string folder = app_dir() + "/sub";
    const std::string outside = at("@/private");
    write(folder + "/sync-ledger.json", "ledger");
    const auto private_names = [&] {
        std::set<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(outside))
            names.insert(entry.path().filename().string());
        return names;
    };
    const auto untouched = private_names();
    const struct {
        const char* operation;
        std::function<bool(bool&)> attempt;
    } cases[] = {
        {"write_file_text",
         [&](bool& ok) {
             ok = write_file_text(call("write_file_text",
                                       {{"path", folder + "/sync-ledger.json"}, {"text", "new"}}))
                      .ok();
             return private_names() != untouched ||
                    stdfs::file_size(outside + "/sync-ledger.json") != 14;
         }},
        {"write_file_text in pieces",
         [&](bool& ok) {
             ok = write_file_text(call("write_file_text", {{"path", folder + "/sync-ledger.json"},
                                                           {"pieces", {"n", "ew"}}}))
                      .ok();
             return private_names() != untouched ||
                    stdfs::file_size(outside + "/sync-ledger.json") != 14;
         }},
        {"make_directory",
         [&](bool& ok) {
             ok = make_directory(call("make_directory", {{"path", folder + "/made"}})).ok();
             stdfs::remove(folder + "/made");
             return private_names() != untouched;
         }},
        {"make_directory, recursive",
         [&](bool& ok) {
             ok = make_directory(call("make_directory",
                                      {{"path", folder + "/made/deeper"}, {"recursive", true}}))
                      .ok();
             std::error_code ignored;
             stdfs::remove_all(folder + "/made", ignored);
             return private_names() != untouched;
         }},
        {"lock_file",
         [&](bool& ok) {
             auto locked = lock_file(call("lock_file", {{"path", folder + "/sync-ledger.lock"}}));
             ok = locked.ok() && locked->value.is_object();
             if (ok) handle_table().close(locked->value["rid"].get<std::uint32_t>());
             std::error_code ignored;
             stdfs::remove(folder + "/sync-ledger.lock", ignored);
             return private_names() != untouched;
         }},
        {"rename_file, from",
         [&](bool& ok) {
             ok = rename_file(call("rename_file", {{"path", folder + "/sync-ledger.json"},
                                                   {"to", app_dir() + "/aside.json"}}))
                      .ok();
             // Put back whichever file went aside, for the next attempt.
             if (ok) stdfs::rename(app_dir() + "/aside.json", folder + "/sync-ledger.json");
             return private_names() != untouched;
         }},
        {"rename_file, to",
         [&](bool& ok) {
             write(app_dir() + "/moving.json", "m");
             ok = rename_file(call("rename_file", {{"path", app_dir() + "/moving.json"},
                                                   {"to", folder + "/moved.json"}}))
                      .ok();
             std::error_code ignored;
             stdfs::remove(folder + "/moved.json", ignored);
             return private_names() != untouched;
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leaks(folder, "@/private", c.attempt), 0) << c.operation;
        // A leak changes the private folder: put it back for the next case.
        for (const auto& name : private_names())
            if (!untouched.contains(name)) stdfs::remove_all(outside + "/" + name);
        write("@/private/sync-ledger.json", "private ledger");
    }
}

TEST(WithoutOpenat2, TheFileOperationsStillNeverFollowASwappedLink) {
    if (g_getenv(kWithoutOpenat2)) {
        // The run below: make sure the filter is what it runs under.
        ASSERT_TRUE(openat2_filtered);
        EXPECT_EQ(::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        return;
    }
    // This program again, the file operation suites only, with openat2 filtered out.
    const std::string filter =
        "--gtest_filter=WithoutOpenat2.*:SwappedLinks.*:FsOperations.*:LedgerFileOperations.*";
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    GStrv environment = g_environ_setenv(g_get_environ(), kWithoutOpenat2, "1", TRUE);
    gchar* output = nullptr;
    int status = 0;
    GError* error = nullptr;
    const bool ran =
        g_spawn_sync(nullptr, const_cast<char**>(argv), environment, G_SPAWN_STDERR_TO_DEV_NULL,
                     nullptr, nullptr, &output, nullptr, &status, &error);
    g_strfreev(environment);
    ASSERT_TRUE(ran) << (error ? error->message : "");
    const std::string said = output ? output : "";
    g_free(output);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << said;
    EXPECT_NE(said.find("[  PASSED  ]"), std::string::npos) << said;
    EXPECT_EQ(said.find("[  FAILED  ]"), std::string::npos) << said;
}

}  // namespace
}  // namespace zor::services::fs
