// Whole-file reads: the reported size is a hint, the limit is not.
#include "services/fs/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../permissions/temp_home.hpp"

namespace zor::services::fs {
namespace {

class FileReader : public zor::testing::TempHome {
  protected:
    // A file of `size` bytes that takes no room on disk.
    std::string sparse(const std::string& name, off_t size) const {
        const std::string path = at("@/" + name);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0) << "the file system refused a sparse file";
        ::close(fd);
        return path;
    }
};

TEST_F(FileReader, FilesUpToTheLimitAreReadAndLargerOnesRefused) {
    constexpr size_t kLimit = 1000;
    const struct {
        const char* what;
        size_t size;
        bool refused;
    } cases[] = {
        {"empty", 0, false},
        {"at the limit", kLimit, false},
        {"one byte past it", kLimit + 1, true},
    };
    for (const auto& c : cases) {
        write("@/file", std::string(c.size, 'r'));
        auto content = read_whole_file(at("@/file"), kLimit);
        if (c.refused) {
            ASSERT_FALSE(content) << c.what;
            EXPECT_EQ(content.error(),
                      "failed to read " + at("@/file") + ": the file is larger than 1000 bytes");
        } else {
            ASSERT_TRUE(content) << c.what << ": " << content.error();
            EXPECT_EQ(content->view(), std::string(c.size, 'r')) << c.what;
        }
    }
}

TEST_F(FileReader, AHugeSparseFileIsRefusedWithoutAllocatingIt) {
    // 8 TiB: allocating it would abort the process.
    const std::string path = sparse("ledger.json", off_t{8} << 40);
    for (size_t limit : {kMaxTextReadBytes, kMaxReplayReadBytes}) {
        auto content = read_whole_file(path, limit);
        ASSERT_FALSE(content);
        EXPECT_EQ(content.error(), "failed to read " + path + ": the file is larger than " +
                                       std::to_string(limit >> 20) + " MiB");
    }
}

TEST_F(FileReader, ContentPastTheReportedSizeIsReadAndCountsTowardsTheLimit) {
    // Files under /proc report a size of 0 and have content all the same, like a file that grew
    // after its size was taken.
    auto whole = read_whole_file("/proc/self/maps", kMaxTextReadBytes);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_GT(whole->size(), 64u);
    auto limited = read_whole_file("/proc/self/maps", 64);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "failed to read /proc/self/maps: the file is larger than 64 bytes");
}

TEST_F(FileReader, OnlyRegularFilesAreRead) {
    make_dirs("@/folder");
    ASSERT_EQ(::mkfifo(at("@/pipe").c_str(), 0600), 0);
    for (const char* name : {"@/folder", "@/pipe"}) {
        auto content = read_whole_file(at(name), kMaxTextReadBytes);
        ASSERT_FALSE(content) << name;
        EXPECT_EQ(content.error(), "failed to read " + at(name) + ": not a regular file");
    }
}

}  // namespace
}  // namespace zor::services::fs
