// lock_file, rename_file and file_info's stamp: what keeps the ledger whole when two copies of the
// program run, when it is found damaged, and when it changes under a loaded copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs_fixture.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"

namespace zor::services::fs {
namespace {

class LedgerFileOperations : public zor::testing::FsFixture {
  protected:
    static zor::Json in_app_data(const std::string& name) {
        return {{"path", name}, {"baseDir", "AppLocalData"}};
    }

    static zor::Result<zor::OperationOutput> lock() {
        return lock_file(call("lock_file", in_app_data("sync-ledger.lock")));
    }

    static void release(const zor::Json& answer) {
        ASSERT_TRUE(close_handle(call("close_handle", {{"rid", answer["rid"]}})).ok());
    }
};

TEST_F(LedgerFileOperations, OneLockHolderAtATime) {
    // Two opens of the lock file are two open file descriptions, as two processes would have.
    auto first = lock();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->value.is_object()) << first->value.dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(app_dir() + "/sync-ledger.lock"));

    auto second = lock();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->value.is_null());

    // A holder outside the operations (another program's descriptor) counts the same.
    release(first->value);
    const int other = ::open((app_dir() + "/sync-ledger.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto refused = lock();
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused->value.is_null());
    ::close(other);

    auto third = lock();
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(third->value.is_object());
    release(third->value);
    EXPECT_TRUE(lock()->value.is_object());
}

TEST_F(LedgerFileOperations, TheLockDescriptorIsClosedOnExec) {
    const auto before = handle_table().size();
    auto held = lock();
    ASSERT_TRUE(held.ok() && held->value.is_object());
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const auto target = std::filesystem::read_symlink(entry.path(), ignored);
        if (target.string() != app_dir() + "/sync-ledger.lock") continue;
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(handle_table().size(), before + 1);
    release(held->value);
    EXPECT_EQ(handle_table().size(), before);
}

TEST_F(LedgerFileOperations, LockingFailsCleanlyOutsideTheLedgerFolderAndOnOddFiles) {
    auto outside = lock_file(call("lock_file", {{"path", demos() + "/x.lock"}}));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "forbidden path: " + demos() + "/x.lock");

    make_dirs(app_dir() + "/sync-ledger.lock");
    auto folder = lock();
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("sync-ledger.lock"), std::string::npos) << folder.error();

    std::filesystem::remove(app_dir() + "/sync-ledger.lock");
    ASSERT_EQ(::mkfifo((app_dir() + "/sync-ledger.lock").c_str(), 0600), 0);
    auto pipe = lock();
    ASSERT_FALSE(pipe.ok());
    EXPECT_NE(pipe.error().find("not a regular file"), std::string::npos) << pipe.error();
}

TEST_F(LedgerFileOperations, RenameSetsAFileAsideWithoutReplacingAnything) {
    write(app_dir() + "/sync-ledger.json", std::string("{\xFF", 2));
    auto moved = rename_file(call("rename_file", {{"path", "sync-ledger.json"},
                                                  {"baseDir", "AppLocalData"},
                                                  {"to", "sync-ledger.json.unreadable-1"}}));
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_FALSE(std::filesystem::exists(app_dir() + "/sync-ledger.json"));
    EXPECT_EQ(read(app_dir() + "/sync-ledger.json.unreadable-1"), std::string("{\xFF", 2));

    write(app_dir() + "/sync-ledger.json", "new");
    auto taken = rename_file(call("rename_file", {{"path", "sync-ledger.json"},
                                                  {"baseDir", "AppLocalData"},
                                                  {"to", "sync-ledger.json.unreadable-1"}}));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(read(app_dir() + "/sync-ledger.json"), "new");
    EXPECT_EQ(read(app_dir() + "/sync-ledger.json.unreadable-1"), std::string("{\xFF", 2));

    // Both names are checked: nothing leaves the ledger's folder, nothing comes into it.
    auto out = rename_file(call("rename_file", {{"path", "sync-ledger.json"},
                                                {"baseDir", "AppLocalData"},
                                                {"to", demos() + "/x.replay"}}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "forbidden path: " + demos() + "/x.replay");
    write(demos() + "/a.replay", "a");
    auto in = rename_file(
        call("rename_file", {{"path", demos() + "/a.replay"}, {"to", app_dir() + "/a"}}));
    ASSERT_FALSE(in.ok());
    EXPECT_TRUE(std::filesystem::exists(demos() + "/a.replay"));
    EXPECT_FALSE(
        rename_file(call("rename_file", in_app_data("sync-ledger.json"))).ok());  // no "to"
}

TEST_F(LedgerFileOperations, TheStampChangesWithEveryRewriteEvenWithSizeAndTimeKept) {
    const std::string file = app_dir() + "/sync-ledger.json";
    write(file, "{\"a\":1}");
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto stamp = [&] {
        auto info = file_info(call("file_info", in_app_data("sync-ledger.json")));
        EXPECT_TRUE(info.ok());
        return info->value["stamp"].get<std::string>();
    };
    const std::string first = stamp();
    EXPECT_EQ(stamp(), first);

    // Same size, the modification time put back: the change time still tells.
    ::usleep(20000);
    write(file, "{\"a\":2}");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(stamp(), first);

    // Listings stay lean: name, size and time only.
    auto listed =
        scan_folder(call("scan_folder", {{"folder", app_dir()}, {"suffix", "ledger.json"}}));
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->value["files"][0].size(), 3u);
}

}  // namespace
}  // namespace zor::services::fs
