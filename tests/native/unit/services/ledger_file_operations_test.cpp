// lock_file, rename_file and file_info's stamp: what keeps the ledger whole when two copies of the
// program run, when it is found damaged, and when it changes under a loaded copy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "bridge/page_resources.hpp"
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

// Whether another process could take the lock on `path` now.
bool lock_is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(LedgerFileOperations, LocksCountAsOpenFilesAndThePageCannotExhaustTheProcess) {
    write(demos() + "/a.replay", "a");
    handle_table().clear();  // a fresh page
    const std::string refusal =
        "too many open files: at most 64 may be open at once; close some first";
    std::size_t held = 0;
    std::optional<std::string> refused;
    // A page stuck in a loop, half opening files and half taking locks on new lock files.
    for (int i = 0; i < 10000 && !refused; ++i) {
        auto result =
            i % 2
                ? open_file(call("open_file", {{"path", demos() + "/a.replay"}}))
                : lock_file(call("lock_file", in_app_data("held-" + std::to_string(i) + ".lock")));
        if (result.ok())
            ++held;
        else
            refused = result.error();
    }
    EXPECT_EQ(held, HandleTable::kMaxOpenFiles);
    EXPECT_EQ(refused, refusal);
    auto one_more = lock();
    ASSERT_FALSE(one_more.ok());
    EXPECT_EQ(one_more.error(), refusal);
    // The refused lock was not left held by a descriptor nobody has.
    EXPECT_TRUE(lock_is_free(app_dir() + "/sync-ledger.lock"));

    // The ledger is still saved: the process has descriptors for its own work.
    auto saved = write_file_text(
        call("write_file_text",
             {{"path", "sync-ledger.json"}, {"baseDir", "AppLocalData"}, {"text", "{}"}}));
    EXPECT_TRUE(saved.ok()) << saved.error();

    // A new page starts with every lock let go.
    zor::bridge::TicketStore tickets;
    zor::bridge::release_page_resources(tickets);
    EXPECT_EQ(handle_table().size(), 0u);
    EXPECT_TRUE(lock_is_free(app_dir() + "/held-0.lock"));
    auto again = lock();
    ASSERT_TRUE(again.ok()) << again.error();
    release(again->value);
}

TEST_F(LedgerFileOperations, AHandleMadeAfterItsPageWasReplacedIsLetGoAtOnce) {
    write(demos() + "/a.replay", "a");
    // Asked for by a page that is replaced while the work runs on a worker thread.
    const struct {
        const char* name;
        zor::Result<zor::OperationOutput> (*run)(const zor::OperationInput&);
        zor::Json args;
    } operations[] = {
        {"lock_file", lock_file, in_app_data("sync-ledger.lock")},
        {"open_file", open_file, {{"path", demos() + "/a.replay"}}},
        {"read_file_bytes", read_file_bytes, {{"path", demos() + "/a.replay"}, {"keep", true}}},
    };
    for (const auto& operation : operations) {
        auto input = call(operation.name, operation.args);
        zor::bridge::TicketStore tickets;
        zor::bridge::release_page_resources(tickets);
        const auto before = handle_table().size();

        auto late = operation.run(input);
        ASSERT_FALSE(late.ok()) << operation.name;
        EXPECT_EQ(late.error(), "the page that asked for this handle is gone") << operation.name;
        EXPECT_EQ(handle_table().size(), before) << operation.name;
    }
    EXPECT_TRUE(lock_is_free(app_dir() + "/sync-ledger.lock"));
    // The page that is there now is served as before.
    auto current = lock();
    ASSERT_TRUE(current.ok() && current->value.is_object());
    release(current->value);
}

// file_exists for the ledger, as a player runs it: "absent", "present" or the rejection's text.
// In a child process that is an ordinary user (dropped to 65534 when the tests run as root, who
// may enter any folder), so folder permissions apply.
std::string ledger_check_as_player(const zor::OperationInput& input, const std::string& tree) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    if (::geteuid() == 0) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
            EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        EXPECT_EQ(::lchown(tree.c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) ||
                                 ::setresuid(65534, 65534, 65534)))
            ::_exit(2);
        auto answer = file_exists(input);
        const std::string text = !answer.ok()            ? answer.error()
                                 : answer->value == true ? "present"
                                                         : "absent";
        const bool written =
            ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

TEST_F(LedgerFileOperations, OnlyAMissingLedgerIsAbsentWhenTheCheckReportsErrors) {
    const std::string too_long(300, 'n');
    write(app_dir() + "/sync-ledger.json", "{}");
    write(app_dir() + "/file", "x");
    make_dirs(app_dir() + "/shut");
    write(app_dir() + "/shut/sync-ledger.json", "{}");
    struct Case {
        std::string path;  // below the ledger's folder
        std::string plain;
        std::string reported;
    };
    const Case cases[] = {
        {"sync-ledger.json", "present", "present"},
        {"missing.json", "absent", "absent"},
        {"missing/sync-ledger.json", "absent", "absent"},
        // A file where a folder should be: the folder is missing.
        {"file/sync-ledger.json", "absent", "absent"},
        {too_long + "/sync-ledger.json", "absent",
         "failed to get information about " + app_dir() + "/" + too_long +
             "/sync-ledger.json: File name too long"},
        // A folder the player may not search: the ledger may well be there.
        {"shut/sync-ledger.json", "absent",
         "failed to get information about " + app_dir() +
             "/shut/sync-ledger.json: "
             "Permission denied"},
    };
    ASSERT_EQ(::chmod((app_dir() + "/shut").c_str(), 0), 0);
    for (const auto& c : cases) {
        zor::Json args = in_app_data(c.path);
        EXPECT_EQ(ledger_check_as_player(call("file_exists", args), root_), c.plain) << c.path;
        args["reportErrors"] = true;
        EXPECT_EQ(ledger_check_as_player(call("file_exists", args), root_), c.reported) << c.path;
    }
    ::chmod((app_dir() + "/shut").c_str(), 0700);
    auto odd = file_exists(call("file_exists", {{"path", "x"}, {"reportErrors", "yes"}}));
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "invalid arguments: \"reportErrors\" must be a boolean");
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
    // And it is answered on its own: the file was last changed just now, not in 2023.
    auto info = file_info(call("file_info", in_app_data("sync-ledger.json")));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->value["mtime"], 1700000000000LL);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_GT(info->value["ctime"].get<std::int64_t>(), now_ms - 60000);

    // Listings stay lean.
    auto listed = folder_file_info(
        call("folder_file_info", {{"folder", app_dir()}, {"names", {"sync-ledger.json"}}}));
    ASSERT_TRUE(listed.ok());
    EXPECT_FALSE(listed->value[0].contains("stamp"));
    EXPECT_FALSE(listed->value[0].contains("ctime"));
}

}  // namespace
}  // namespace zor::services::fs
