// Measures a GUI program from outside: how long from exec until the X screen shows its settled
// frame, and how much memory (PSS) its process tree holds some seconds later.
//
//   frame_probe capture REF SECONDS -- PROGRAM [ARGS...]
//       starts the program, waits SECONDS, saves the screen region as the reference frame.
//   frame_probe measure REF TIMEOUT HOLD -- PROGRAM [ARGS...]
//       starts the program and prints "drawn_ms N" once the region matches the reference
//       (-1 after TIMEOUT seconds), then at HOLD seconds after exec prints "pss_kib N" and
//       "private_kib N" summed over the program and all its descendants (and each process's
//       "process NAME PSS PRIVATE"), and ends them.
//   frame_probe compare A B
//       prints the share of matching blocks of two saved frames.
//   frame_probe frames DIR SECONDS -- PROGRAM [ARGS...]
//       starts the program and, for SECONDS, records every frame the screen shows: one line
//       "frame MS LIGHT CHANGED" each (ms after exec; share of light pixels; share of pixels
//       that differ from the screen before the start), the frame itself as DIR/frame-NNN-MS.bgra
//       (raw 1080 x 700 BGRA; DIR "-" saves none), after a first line "started_unix_ms" (the
//       wall clock at exec), then "first_frame_ms", "first_light_ms" and
//       "light_frames": when the program first drew anything, when it first drew a light frame
//       (-1: never), and how many of its frames were light.
//
// The region is the top-left 1080 x 700 pixels, where an unmanaged window of that size lands.
// Screen changes are learnt through the DAMAGE extension, so the probe costs nothing while the
// screen is still; frames are read through shared memory.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 700;
// Frames are compared as averages of 10 x 10 blocks, so text that lands a pixel aside between
// runs still matches while a missing line, button or panel does not.
constexpr int kBlock = 10;
constexpr int kBlockTolerance = 10;  // per colour channel, on the block's average
constexpr double kMatchShare = 0.995;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class ScreenProbe {
  public:
    ScreenProbe() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            std::fprintf(stderr, "frame_probe: cannot open the display\n");
            std::exit(2);
        }
        root_ = DefaultRootWindow(display_);
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &damage_event_, &error_base) ||
            !XShmQueryExtension(display_)) {
            std::fprintf(stderr, "frame_probe: the X server lacks DAMAGE or MIT-SHM\n");
            std::exit(2);
        }
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                 DefaultDepth(display_, screen), ZPixmap, nullptr, &shm_, kWidth,
                                 kHeight);
        shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display_, &shm_);
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    }
    ~ScreenProbe() {
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
        XDamageDestroy(display_, damage_);
        XCloseDisplay(display_);
    }

    std::vector<uint32_t> grab() {
        XShmGetImage(display_, root_, image_, 0, 0, AllPlanes);
        std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(&pixels[static_cast<size_t>(y) * kWidth],
                        image_->data + static_cast<size_t>(y) * image_->bytes_per_line,
                        kWidth * sizeof(uint32_t));
        return pixels;
    }

    // Waits up to `ms` for the screen to change; answers whether it did.
    bool wait_for_damage(int ms) {
        XFlush(display_);
        if (!XPending(display_)) {
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            if (poll(&fd, 1, ms) <= 0) return false;
        }
        bool damaged = false;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == damage_event_ + XDamageNotify) damaged = true;
        }
        if (damaged) XDamageSubtract(display_, damage_, None, None);
        return damaged;
    }

  private:
    Display* display_ = nullptr;
    Window root_ = 0;
    int damage_event_ = 0;
    Damage damage_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
};

// Share of blocks whose average colour is within the tolerance of the reference's.
double similarity(const std::vector<uint32_t>& frame, const std::vector<uint32_t>& reference) {
    size_t same = 0;
    size_t blocks = 0;
    for (int by = 0; by + kBlock <= kHeight; by += kBlock) {
        for (int bx = 0; bx + kBlock <= kWidth; bx += kBlock) {
            int sum[2][3] = {};
            for (int y = by; y < by + kBlock; ++y) {
                for (int x = bx; x < bx + kBlock; ++x) {
                    const size_t i = static_cast<size_t>(y) * kWidth + x;
                    for (int c = 0; c < 3; ++c) {
                        sum[0][c] += (frame[i] >> (8 * c)) & 0xff;
                        sum[1][c] += (reference[i] >> (8 * c)) & 0xff;
                    }
                }
            }
            bool close = true;
            for (int c = 0; c < 3; ++c)
                close =
                    close && std::abs(sum[0][c] - sum[1][c]) <= kBlockTolerance * kBlock * kBlock;
            same += close;
            ++blocks;
        }
    }
    return static_cast<double>(same) / static_cast<double>(blocks);
}

// Light: a pixel whose luma is above the middle grey; a frame is light when most of what the
// program drew is (a light window or web view before the dark interface).
constexpr int kLightLuma = 128;
constexpr double kLightFrameShare = 0.5;

struct FrameStats {
    double light = 0;    // share of all pixels in the region that are light
    double changed = 0;  // share of pixels that differ from the screen before the start
    double light_of_changed = 0;
};

FrameStats frame_stats(const std::vector<uint32_t>& frame, const std::vector<uint32_t>& before) {
    size_t light = 0;
    size_t changed = 0;
    size_t light_changed = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const int b = frame[i] & 0xff, g = (frame[i] >> 8) & 0xff, r = (frame[i] >> 16) & 0xff;
        const bool is_light = (299 * r + 587 * g + 114 * b) / 1000 > kLightLuma;
        const bool is_changed = (frame[i] & 0xffffff) != (before[i] & 0xffffff);
        light += is_light;
        changed += is_changed;
        light_changed += is_light && is_changed;
    }
    const double n = static_cast<double>(frame.size());
    return {light / n, changed / n, changed ? static_cast<double>(light_changed) / changed : 0};
}

bool matches(const std::vector<uint32_t>& frame, const std::vector<uint32_t>& reference) {
    return similarity(frame, reference) >= kMatchShare;
}

std::vector<uint32_t> load_frame(const std::string& path) {
    std::vector<uint32_t> frame(static_cast<size_t>(kWidth) * kHeight);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(frame.data()), static_cast<long>(frame.size() * 4));
    return frame;
}

pid_t start(char** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        std::perror("frame_probe: exec");
        _exit(127);
    }
    return pid;
}

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command name may hold spaces and parentheses: fields resume after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        result[pid] = ppid;
    }
    closedir(proc);
    return result;
}

std::set<pid_t> tree(pid_t root) {
    const auto links = parents();
    std::set<pid_t> members{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : links)
            if (members.count(ppid) && members.insert(pid).second) grew = true;
    }
    return members;
}

struct Memory {
    long pss = 0;
    long private_kib = 0;  // does not move with what other programs share, unlike PSS
};

Memory memory_of(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    Memory memory;
    while (rollup >> key) {
        long value = 0;
        if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
            rollup >> value;
            (key == "Pss:" ? memory.pss : memory.private_kib) += value;
        }
        rollup.ignore(4096, '\n');
    }
    return memory;
}

std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void stop(pid_t pid) {
    const auto members = tree(pid);
    // All at once: a wrapper such as strace only ends once the program it runs has.
    for (pid_t member : members) kill(member, SIGTERM);
    waitpid(pid, nullptr, 0);
    usleep(200 * 1000);
    // Helpers the program started that outlive it are ended too, by their ids.
    for (pid_t member : members)
        if (member != pid && kill(member, 0) == 0) kill(member, SIGKILL);
}

void sleep_until(double deadline) {
    while (true) {
        const double left = deadline - now_ms();
        if (left <= 0) return;
        usleep(static_cast<useconds_t>(left * 1000));
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: frame_probe capture REF SECONDS -- PROGRAM...\n"
                 "       frame_probe measure REF TIMEOUT HOLD -- PROGRAM...\n"
                 "       frame_probe frames DIR SECONDS -- PROGRAM...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int separator = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) separator = i;
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0) {
        std::printf("%.4f\n", similarity(load_frame(argv[2]), load_frame(argv[3])));
        return 0;
    }
    if (separator == 0 || separator + 1 >= argc || argc < 4) return usage();
    const std::string mode = argv[1];
    const std::string reference_path = argv[2];
    char** program = argv + separator + 1;
    const size_t frame_bytes = static_cast<size_t>(kWidth) * kHeight * sizeof(uint32_t);

    ScreenProbe screen;
    if (mode == "capture" && separator == 4) {
        const double started = now_ms();
        const pid_t pid = start(program);
        sleep_until(started + std::atof(argv[3]) * 1000);
        const auto frame = screen.grab();
        std::ofstream(reference_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(frame.data()), static_cast<long>(frame_bytes));
        stop(pid);
        return 0;
    }
    if (mode == "frames" && separator == 4) {
        const std::string dir = reference_path;
        const double seconds = std::atof(argv[3]) * 1000;
        screen.wait_for_damage(0);
        const auto before = screen.grab();
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const double started = now_ms();
        const pid_t pid = start(program);
        // The wall clock at exec, so other tools' time stamps (strace -ttt) can be lined up.
        std::printf("started_unix_ms %.1f\n", wall.tv_sec * 1e3 + wall.tv_nsec / 1e6);
        double first_frame = -1;
        double first_light = -1;
        int light_frames = 0;
        int saved = 0;
        while (now_ms() - started < seconds) {
            if (!screen.wait_for_damage(20)) continue;
            const double seen = now_ms() - started;
            const auto frame = screen.grab();
            const FrameStats stats = frame_stats(frame, before);
            if (stats.changed == 0) continue;
            const bool light = stats.light_of_changed > kLightFrameShare;
            if (first_frame < 0) first_frame = seen;
            if (light && first_light < 0) first_light = seen;
            light_frames += light;
            std::printf("frame %.1f %.4f %.4f\n", seen, stats.light, stats.changed);
            if (dir != "-" && saved < 400) {
                char name[64];
                std::snprintf(name, sizeof name, "/frame-%03d-%05.0f.bgra", saved++, seen);
                std::ofstream(dir + name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(frame.data()),
                           static_cast<long>(frame_bytes));
            }
        }
        std::printf("first_frame_ms %.1f\nfirst_light_ms %.1f\nlight_frames %d\n", first_frame,
                    first_light, light_frames);
        std::fflush(stdout);
        stop(pid);
        return 0;
    }
    if (mode != "measure" || separator != 5) return usage();

    const auto reference = load_frame(reference_path);
    const double timeout = std::atof(argv[3]) * 1000;
    const double hold = std::atof(argv[4]) * 1000;

    screen.wait_for_damage(0);  // forget changes made before the start
    const double started = now_ms();
    const pid_t pid = start(program);
    double drawn = -1;
    while (now_ms() - started < timeout) {
        if (!screen.wait_for_damage(50)) continue;
        const double seen = now_ms();
        if (matches(screen.grab(), reference)) {
            drawn = seen - started;
            break;
        }
    }
    std::printf("drawn_ms %.1f\n", drawn);
    std::fflush(stdout);

    sleep_until(started + hold);
    Memory total;
    for (pid_t member : tree(pid)) {
        const Memory memory = memory_of(member);
        total.pss += memory.pss;
        total.private_kib += memory.private_kib;
        std::printf("process %s %ld %ld\n", name_of(member).c_str(), memory.pss,
                    memory.private_kib);
    }
    std::printf("pss_kib %ld\nprivate_kib %ld\n", total.pss, total.private_kib);
    std::fflush(stdout);
    stop(pid);
    return 0;
}
