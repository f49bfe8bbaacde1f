// Plain-file baselines for the benchmark.
//
//   bench_files stat DIR RUNS    one process lists DIR and stats every entry; prints the median
//                                milliseconds of RUNS passes.
//   bench_files write FILE SRC RUNS
//                                writes the bytes of SRC to FILE with one plain write; prints the
//                                median milliseconds of RUNS writes.
//   bench_files durable FILE SRC RUNS
//                                the same bytes replacing FILE durably: a temporary file beside it,
//                                written and fsynced, renamed over FILE, the folder fsynced.
//   bench_files loop DIR PASSES INTERVAL_MS
//                                one process that lists DIR and stats every entry PASSES times,
//                                INTERVAL_MS apart; prints the CPU milliseconds it used in all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double stat_pass(const std::string& folder) {
    const double started = now_ms();
    DIR* directory = opendir(folder.c_str());
    if (!directory) std::exit(1);
    long total = 0;
    while (dirent* entry = readdir(directory)) {
        struct stat info {};
        if (fstatat(dirfd(directory), entry->d_name, &info, 0) == 0) total += info.st_size;
    }
    closedir(directory);
    if (total < 0) std::puts("");  // keeps the loop from being optimised away
    return now_ms() - started;
}

double write_once(const std::string& target, const std::string& bytes) {
    const double started = now_ms();
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::exit(1);
    close(fd);
    return now_ms() - started;
}

double durable_once(const std::string& target, const std::string& bytes) {
    const double started = now_ms();
    const std::string temporary = target + ".bench-tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0)
        std::exit(1);
    const std::string folder = target.substr(0, target.rfind('/'));
    const int directory = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (directory < 0 || fsync(directory) != 0) std::exit(1);
    close(directory);
    return now_ms() - started;
}

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::vector<double> times;
    if (mode == "stat" && argc == 4) {
        for (int run = 0; run < std::atoi(argv[3]); ++run) times.push_back(stat_pass(argv[2]));
    } else if (mode == "write" && argc == 5) {
        std::ifstream source(argv[3], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(source), {}};
        for (int run = 0; run < std::atoi(argv[4]); ++run)
            times.push_back(write_once(argv[2], bytes));
    } else if (mode == "durable" && argc == 5) {
        std::ifstream source(argv[3], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(source), {}};
        for (int run = 0; run < std::atoi(argv[4]); ++run)
            times.push_back(durable_once(argv[2], bytes));
    } else if (mode == "loop" && argc == 5) {
        const int passes = std::atoi(argv[3]);
        const long interval_ms = std::atol(argv[4]);
        for (int pass = 0; pass < passes; ++pass) {
            if (pass > 0) {
                const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000};
                nanosleep(&pause, nullptr);
            }
            stat_pass(argv[2]);
        }
        std::printf("%.3f\n", cpu_ms());
        return 0;
    } else {
        std::fprintf(stderr,
                     "usage: bench_files stat DIR RUNS | write FILE SRC RUNS | durable FILE SRC "
                     "RUNS | loop DIR PASSES INTERVAL_MS\n");
        return 2;
    }
    std::printf("%.3f\n", median(times));
    return 0;
}
