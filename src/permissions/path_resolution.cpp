/*
 * Builds the two path forms the path check works with. One is a purely textual normalisation. The
 * other walks an absolute path on disk one component at a time and splices each symbolic link's
 * target into the queue of components still to visit. Both split paths with one helper that drops
 * empty parts, so doubled and trailing slashes vanish.
 */
#include "permissions/path_resolution.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace zor::permissions {
namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

// Splits on "/" and keeps only non-empty parts: "/a//b/" gives {"a", "b"} and "" gives none. The
// loop runs until start passes the size, so a last part with no slash after it is still kept.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Expects an absolute path: "/a/b" becomes "/a", and both "/a" and "/" become "/". So ".." never
// climbs above the root.
void pop_component(std::string& absolute) {
    const auto slash = absolute.rfind('/');
    absolute.resize(slash == 0 ? 1 : slash);
}

// readlink does not terminate its output, and a result that fills the buffer may be cut short. The
// buffer therefore doubles until the length comes out smaller. An empty result stands for failure,
// and the caller reports it as an unreadable link.
std::string read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::string join(std::string_view left, std::string_view right) {
    if (right.empty()) return std::string(left);
    if (left.empty() || right.front() == '/') return std::string(right);
    std::string out(left);
    if (out.back() != '/') out.push_back('/');
    out.append(right);
    return out;
}

std::string normalize_lexically(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;
    for (auto& part : components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(std::move(part));
            }
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(kept[i]);
    }
    if (out.empty()) out = ".";
    return out;
}

// Pending parts form a queue, and a link's target parts go to its front. Example: /a/l is a link
// to "../c" and the path is "/a/l/b". At l, pending becomes .., c, b while current stays "/a".
// ".." then gives "/", and the result is "/c/b".
zor::Result<std::string> resolve_for_matching(std::string_view absolute_path) {
    if (absolute_path.empty() || absolute_path.front() != '/')
        return zor::fail("not an absolute path: " + std::string(absolute_path));
    std::deque<std::string> pending;
    for (auto& part : components(absolute_path)) pending.push_back(std::move(part));

    std::string current = "/";
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            pop_component(current);
            continue;
        }
        std::string candidate = join(current, part);
        struct stat info {};
        // Any lstat failure counts as missing, and the flag is never cleared. A later ".." still
        // pops lexically.
        if (missing || ::lstat(candidate.c_str(), &info) != 0) {
            // Nothing below a missing component can be resolved; the rest is lexical.
            missing = true;
            current = std::move(candidate);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks)
                return zor::fail("too many levels of symbolic links: " +
                                 std::string(absolute_path));
            const std::string target = read_link(candidate);
            if (target.empty()) return zor::fail("unreadable link: " + candidate);
            auto target_parts = components(target);
            pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
            // A relative target is taken from current, which still names the link's parent. An
            // absolute target restarts from the root.
            if (target.front() == '/') current = "/";
            continue;
        }
        current = std::move(candidate);
    }
    return current;
}

}  // namespace zor::permissions
