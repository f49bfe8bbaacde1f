#include "permissions/path_scope.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <unordered_map>
#include <vector>

#include "common/glib_handles.hpp"
#include "permissions/dropped_paths.hpp"
#include "permissions/glob.hpp"
#include "permissions/path_resolution.hpp"

namespace zor::permissions {
namespace {

using zor::config::BaseDirectory;

std::optional<std::string> placeholder_path(PathEntry::Base base) {
    switch (base) {
        case PathEntry::Base::Root:
            return std::string("/");
        case PathEntry::Base::Home:
            return zor::config::resolve(BaseDirectory::Home);
        case PathEntry::Base::LocalData:
            return zor::config::resolve(BaseDirectory::LocalData);
        case PathEntry::Base::AppLocalData:
            return zor::config::resolve(BaseDirectory::AppLocalData);
    }
    return std::nullopt;
}

bool literal_component(std::string_view part) {
    return !has_glob_syntax(part) && part.find('\\') == std::string_view::npos;
}

using Forms = std::vector<std::shared_ptr<const PathPattern>>;

// Resolutions of literal directories within one check: entries sharing a directory (a pattern
// and its "/**" twin) walk it once.
using Resolutions = std::unordered_map<std::string, std::optional<std::string>>;

const std::optional<std::string>& resolved_literal(Resolutions& resolutions,
                                                   const std::string& literal) {
    auto found = resolutions.find(literal);
    if (found == resolutions.end()) {
        auto resolved = resolve_for_matching(literal);
        found = resolutions
                    .emplace(literal, resolved ? std::optional<std::string>(std::move(*resolved))
                                               : std::nullopt)
                    .first;
    }
    return found->second;
}

// The written form of an entry and the form with its longest existing leading part resolved.
// Empty when the placeholder cannot be resolved to an absolute directory.
std::vector<std::string> pattern_forms(const PathEntry& entry, Resolutions& resolutions) {
    auto base = placeholder_path(entry.base);
    if (!base || base->empty() || base->front() != '/') return {};

    // Split off the leading literal components; the placeholder's directory is literal even if
    // its name holds glob characters.
    std::string literal = normalize_lexically(*base);
    std::string_view rest = entry.pattern;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && !literal_component(part)) break;
        literal = join(literal, part);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    literal = normalize_lexically(literal);

    std::vector<std::string> forms;
    forms.push_back(join(glob_escape(literal), rest));
    if (const auto& resolved = resolved_literal(resolutions, literal);
        resolved && *resolved != literal)
        forms.push_back(join(glob_escape(*resolved), rest));
    return forms;
}

Forms all_forms(const std::vector<PathEntry>& entries, PatternCache& cache,
                Resolutions& resolutions, LetterCase letters) {
    Forms forms;
    for (const auto& entry : entries)
        for (const auto& form : pattern_forms(entry, resolutions))
            forms.push_back(cache.get(form, letters));
    return forms;
}

bool any_matches(const Forms& forms, const std::string& resolved) {
    for (const auto& form : forms)
        if (form->matches(resolved)) return true;
    return false;
}

std::vector<PathPattern::State> states_after(const Forms& forms, std::string_view folder) {
    std::vector<PathPattern::State> states;
    states.reserve(forms.size());
    for (const auto& form : forms) {
        PathPattern::State state = form->start(!folder.empty() && folder.front() == '/');
        std::size_t begin = 0;
        while (state.valid && begin < folder.size()) {
            std::size_t end = folder.find('/', begin);
            if (end == std::string_view::npos) end = folder.size();
            state = form->step(state, folder.substr(begin, end - begin));
            begin = end + 1;
        }
        states.push_back(state);
    }
    return states;
}

bool any_matches_in_folder(const Forms& forms, const std::vector<PathPattern::State>& states,
                           std::string_view name, const std::string& resolved) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const PathPattern& form = *forms[i];
        if (form.stepwise() ? form.accepts(form.step(states[i], name)) : form.matches(resolved))
            return true;
    }
    return false;
}

PatternCache& shared_cache() {
    static PatternCache cache;
    return cache;
}

zor::Result<std::string> path_from_request(std::string_view requested) {
    if (requested.find('\0') != std::string_view::npos)
        return zor::fail("invalid path: it contains a NUL character");
    if (requested.size() >= 5 && g_ascii_strncasecmp(requested.data(), "file:", 5) == 0) {
        const std::string uri(requested);
        GCharHandle host;
        GErrorHandle error;
        GCharHandle path(g_filename_from_uri(uri.c_str(), host.out(), error.out()));
        if (!path)
            return zor::fail("invalid file URL " + uri + ": " + zor::error_text(error.get()));
        if (host && g_ascii_strcasecmp(host.get(), "localhost") != 0)
            return zor::fail("invalid file URL " + uri + ": not a local file");
        return std::string(path.get());
    }
    return std::string(requested);
}

// The requested path joined to its base (or the working directory), absolute and normalised.
zor::Result<std::string> absolute_path(std::string_view requested,
                                       std::optional<BaseDirectory> base) {
    auto from_request = path_from_request(requested);
    if (!from_request) return zor::Error{from_request.error()};
    std::string joined = std::move(*from_request);
    if (base) {
        auto directory = zor::config::resolve(*base);
        if (!directory)
            return zor::fail("unable to resolve the base directory " +
                             std::string(zor::config::base_directory_name(*base)));
        joined = join(*directory, joined);
    }
    if (joined.empty()) return zor::fail("forbidden path: ");
    if (joined.front() != '/') {
        GCharHandle cwd(g_get_current_dir());
        joined = join(cwd.get(), joined);
    }
    // ".." is settled before matching so that it can never lead out of a pattern.
    return normalize_lexically(joined);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::shared_ptr<const PathPattern> PatternCache::get(const std::string& form, LetterCase letters) {
    const bool ignore_case = letters == LetterCase::Ignored;
    // The form never holds a NUL, so the key of one letter-case rule cannot equal the other's.
    const std::string key = form + (ignore_case ? std::string() : std::string(1, '\0'));
    std::lock_guard lock(mutex_);
    auto found = patterns_.find(key);
    if (found != patterns_.end()) return found->second;
    if (patterns_.size() >= kMaxEntries) patterns_.clear();
    auto pattern = std::make_shared<const PathPattern>(form, ignore_case);
    patterns_.emplace(key, pattern);
    return pattern;
}

PathChecker::PathChecker(const zor::Scope& scope, LetterCase letters)
    : PathChecker(scope, shared_cache(), letters) {}

PathChecker::PathChecker(const zor::Scope& scope, PatternCache& cache, LetterCase letters)
    : reaches_drops_(scope.reaches_drops) {
    Resolutions resolutions;
    denied_forms_ = all_forms(scope.denied_paths, cache, resolutions, letters);
    allowed_forms_ = all_forms(scope.allowed_paths, cache, resolutions, letters);
}

zor::Result<CheckedPath> PathChecker::match(CheckedPath checked) const {
    if (any_matches(denied_forms_, checked.resolved))
        return zor::fail("forbidden path: " + checked.path);
    if (any_matches(allowed_forms_, checked.resolved) ||
        (reaches_drops_ && covered_by_drop(checked.resolved)))
        return checked;
    return zor::fail("forbidden path: " + checked.path);
}

zor::Result<CheckedPath> PathChecker::match_in_folder(CheckedPath checked,
                                                      std::string_view name) const {
    if (any_matches_in_folder(denied_forms_, denied_after_folder_, name, checked.resolved))
        return zor::fail("forbidden path: " + checked.path);
    if (any_matches_in_folder(allowed_forms_, allowed_after_folder_, name, checked.resolved) ||
        (reaches_drops_ && covered_by_drop(checked.resolved)))
        return checked;
    return zor::fail("forbidden path: " + checked.path);
}

zor::Result<CheckedPath> PathChecker::check(std::string_view requested,
                                            std::optional<BaseDirectory> base) const {
    auto absolute = absolute_path(requested, base);
    if (!absolute) return zor::Error{absolute.error()};
    CheckedPath checked;
    checked.path = std::move(*absolute);
    auto resolved = resolve_for_matching(checked.path);
    if (!resolved) return zor::fail("forbidden path: " + checked.path);
    checked.resolved = std::move(*resolved);
    return match(std::move(checked));
}

zor::Result<CheckedPath> PathChecker::check_in(const std::string& folder, std::string_view name,
                                               std::optional<BaseDirectory> base) {
    const std::string requested = join(folder, name);
    // File URLs decode their names, and odd names may climb out: those take the full check.
    if (!is_plain_name(name) || requested.empty() ||
        (requested.size() >= 5 && g_ascii_strncasecmp(requested.c_str(), "file:", 5) == 0))
        return check(requested, base);
    if (!given_folder_ || given_folder_->first != folder || given_folder_->second != base) {
        given_folder_.emplace(folder, base);
        folder_.clear();
        folder_resolved_.reset();
        auto absolute_folder = absolute_path(folder.empty() ? "." : folder, base);
        if (!absolute_folder || *absolute_folder == "/") return check(requested, base);
        folder_ = std::move(*absolute_folder);
        auto resolved = resolve_for_matching(folder_);
        struct stat info {};
        // A missing folder resolves lexically from the missing part on: keep the full check.
        if (resolved && ::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            folder_resolved_ = std::move(*resolved);
            denied_after_folder_ = states_after(denied_forms_, *folder_resolved_);
            allowed_after_folder_ = states_after(allowed_forms_, *folder_resolved_);
        }
    }
    if (!folder_resolved_) return check(requested, base);

    // Resolving folder/name walks the folder first, then the name's own entry: only a link
    // there can lead elsewhere.
    CheckedPath checked{join(folder_, name), join(*folder_resolved_, name)};
    struct stat info {};
    if (::lstat(checked.resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return check(requested, base);
    return match_in_folder(std::move(checked), name);
}

zor::Result<CheckedPath> check_path_resolved(const zor::Scope& scope, std::string_view requested,
                                             std::optional<BaseDirectory> base,
                                             LetterCase letters) {
    return PathChecker(scope, letters).check(requested, base);
}

zor::Result<std::string> check_path(const zor::Scope& scope, std::string_view requested,
                                    std::optional<BaseDirectory> base) {
    auto checked = check_path_resolved(scope, requested, base);
    if (!checked) return zor::Error{checked.error()};
    return std::move(checked->path);
}

}  // namespace zor::permissions
