/*
 * Decides whether a requested file path falls under a scope's denied and allowed path patterns. A
 * process-wide, locked cache expands each entry once per environment into a written form: the
 * placeholder directory and the pattern's leading literal components, escaped, followed by the
 * rest of the glob. A PathChecker holds those forms. On first need it also builds a second set
 * with each literal directory's links followed on disk. A request becomes an absolute, normalised
 * path and is resolved with links followed; any denied match refuses it before an allowed form or
 * dropped path can admit it.
 */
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

// An enum value outside the listed cases gives nullopt.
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

// A backslash anywhere also ends the literal part, so escaped characters stay inside the glob
// rest.
bool literal_component(std::string_view part) {
    return !has_glob_syntax(part) && part.find('\\') == std::string_view::npos;
}

// An entry in its written form below an expanded placeholder: the leading literal directory and
// the rest of the pattern.
std::pair<std::string, std::string_view> split_literal(const std::string& base,
                                                       std::string_view pattern) {
    // The placeholder's directory is literal even if its name holds glob characters.
    std::string literal = normalize_lexically(base);
    std::string_view rest = pattern;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && !literal_component(part)) break;
        literal = join(literal, part);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return {normalize_lexically(literal), rest};
}

bool any_matches(const std::vector<PatternCache::Pattern>& forms, const std::string& resolved) {
    for (const auto& form : forms)
        if (form->matches(resolved)) return true;
    return false;
}

// Feeds the folder to each form one "/"-separated part at a time. Stepping stops once a state
// turns invalid. The invalid state is still pushed, so the result's slots line up with the forms.
std::vector<PathPattern::State> states_after(const std::vector<PatternCache::Pattern>& forms,
                                             std::string_view folder) {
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

bool any_matches_in_folder(const std::vector<PatternCache::Pattern>& forms,
                           const std::vector<PathPattern::State>& states, std::string_view name,
                           const std::string& resolved) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const PathPattern& form = *forms[i];
        // A form too large for stepwise matching cannot use its folder state, so it is asked about
        // the whole resolved path.
        if (form.stepwise() ? form.accepts(form.step(states[i], name)) : form.matches(resolved))
            return true;
    }
    return false;
}

// A function-local static, built once on first use and shared by every checker made without its
// own cache.
PatternCache& shared_cache() {
    static PatternCache cache;
    return cache;
}

// A "file:" address, in any letter case, is decoded by GLib. A host other than "localhost" refuses
// it, while an address with no host passes.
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
    // An absolute request replaces the base through join. An empty result is refused before the
    // working directory could stand in for it.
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

// Names that could leave the folder or split into more components must not use the folder
// shortcut.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

PatternCache::Pattern PatternCache::get(const std::string& form, LetterCase letters) {
    std::lock_guard lock(mutex_);
    return compiled(form, letters == LetterCase::Ignored);
}

PatternCache::Pattern PatternCache::compiled(const std::string& form, bool ignore_case) {
    // The form never holds a NUL, so the key of one letter-case rule cannot equal the other's.
    const std::string key = ignore_case ? form : form + '\0';
    auto found = patterns_.find(key);
    if (found != patterns_.end()) return found->second;
    // When the map is full, it is emptied whole rather than one entry at a time. Patterns already
    // handed out live on through their shared pointers.
    if (patterns_.size() >= kMaxEntries) patterns_.clear();
    auto pattern = std::make_shared<const PathPattern>(form, ignore_case);
    patterns_.emplace(key, pattern);
    return pattern;
}

std::shared_ptr<const std::vector<PatternCache::Written>> PatternCache::written(
    const std::vector<PathEntry>& entries, LetterCase letters) {
    // Keyed by what the forms are made of: each entry with its placeholder as expanded now.
    std::vector<std::optional<std::string>> bases;
    bases.reserve(entries.size());
    std::string key(1, letters == LetterCase::Ignored ? 'i' : 's');
    for (const auto& entry : entries) {
        auto base = placeholder_path(entry.base);
        // An empty or relative expansion is treated as unresolved.
        if (base && (base->empty() || base->front() != '/')) base.reset();
        key += base ? *base : std::string(1, '\1');
        key += '\0';
        key += entry.pattern;
        key += '\0';
        bases.push_back(std::move(base));
    }
    std::lock_guard lock(mutex_);
    if (auto found = written_.find(key); found != written_.end()) return found->second;

    auto forms = std::make_shared<std::vector<Written>>();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry whose placeholder cannot be resolved to an absolute directory is left out.
        if (!bases[i]) continue;
        auto [literal, rest] = split_literal(*bases[i], entries[i].pattern);
        Pattern pattern =
            compiled(join(glob_escape(literal), rest), letters == LetterCase::Ignored);
        forms->push_back(Written{std::move(literal), std::string(rest), std::move(pattern)});
    }
    // Bounded the same way as the compiled patterns.
    if (written_.size() >= kMaxEntries) written_.clear();
    written_.emplace(std::move(key), forms);
    return forms;
}

PathChecker::PathChecker(const zor::Scope& scope, LetterCase letters)
    : PathChecker(scope, shared_cache(), letters) {}

// The patterns are copied into flat lists in the same order, for the matching loops and
// states_after.
PathChecker::PathChecker(const zor::Scope& scope, PatternCache& cache, LetterCase letters)
    : reaches_drops_(scope.reaches_drops), cache_(cache), letters_(letters) {
    denied_.written = cache.written(scope.denied_paths, letters);
    allowed_.written = cache.written(scope.allowed_paths, letters);
    for (const auto& form : *denied_.written) denied_.written_patterns.push_back(form.pattern);
    for (const auto& form : *allowed_.written) allowed_.written_patterns.push_back(form.pattern);
}

const std::vector<PatternCache::Pattern>& PathChecker::resolved_forms(Forms& forms) const {
    if (forms.resolved) return *forms.resolved;
    // Each literal part with its links followed on disk, where that differs: looked at only now,
    // so a check that the written forms decide never walks the patterns' directories.
    forms.resolved.emplace();
    for (const auto& form : *forms.written) {
        auto found = resolutions_.find(form.literal);
        // Resolutions are remembered per checker, failures included, so each literal directory is
        // walked once.
        if (found == resolutions_.end()) {
            auto resolved = resolve_for_matching(form.literal);
            found =
                resolutions_
                    .emplace(form.literal, resolved.ok() ? std::optional(*resolved) : std::nullopt)
                    .first;
        }
        if (found->second && *found->second != form.literal)
            forms.resolved->push_back(
                cache_.get(join(glob_escape(*found->second), form.rest), letters_));
    }
    return *forms.resolved;
}

bool PathChecker::any_form_matches(Forms& forms, const std::string& resolved) const {
    return any_matches(forms.written_patterns, resolved) ||
           any_matches(resolved_forms(forms), resolved);
}

zor::Result<CheckedPath> PathChecker::match(CheckedPath checked) const {
    // Every denied form, written and resolved, is tried before anything can admit, so a denial
    // always wins. Allowed checks go cheapest first: written patterns, then dropped paths, then
    // the resolved forms that may walk the disk.
    if (any_form_matches(denied_, checked.resolved))
        return zor::fail("forbidden path: " + checked.path);
    if (any_matches(allowed_.written_patterns, checked.resolved) ||
        (reaches_drops_ && covered_by_drop(checked.resolved)) ||
        any_matches(resolved_forms(allowed_), checked.resolved))
        return checked;
    return zor::fail("forbidden path: " + checked.path);
}

bool PathChecker::any_form_matches_in_folder(Forms& forms, FolderStates& states,
                                             std::string_view name,
                                             const std::string& resolved) const {
    // The resolved forms and their folder states are built only when no written form decides.
    if (any_matches_in_folder(forms.written_patterns, states.written, name, resolved)) return true;
    return any_matches_in_folder(resolved_forms(forms), resolved_states(forms, states), name,
                                 resolved);
}

const std::vector<PathPattern::State>& PathChecker::resolved_states(Forms& forms,
                                                                    FolderStates& states) const {
    const auto& patterns = resolved_forms(forms);
    // Relies on folder_resolved_, which is set whenever enter_folder last returned true. These
    // states last until enter_folder takes another folder.
    if (!states.resolved) states.resolved = states_after(patterns, *folder_resolved_);
    return *states.resolved;
}

zor::Result<CheckedPath> PathChecker::match_in_folder(CheckedPath checked,
                                                      std::string_view name) const {
    // Same order as match, except that the allowed resolved forms come before the dropped paths.
    if (any_form_matches_in_folder(denied_, denied_after_folder_, name, checked.resolved))
        return zor::fail("forbidden path: " + checked.path);
    if (any_form_matches_in_folder(allowed_, allowed_after_folder_, name, checked.resolved) ||
        (reaches_drops_ && covered_by_drop(checked.resolved)))
        return checked;
    return zor::fail("forbidden path: " + checked.path);
}

zor::Result<CheckedPath> PathChecker::check(std::string_view requested,
                                            std::optional<BaseDirectory> base) const {
    // A path that cannot be resolved, through a link loop or an unreadable link, is reported as
    // forbidden under its absolute form.
    auto absolute = absolute_path(requested, base);
    if (!absolute) return zor::Error{absolute.error()};
    CheckedPath checked;
    checked.path = std::move(*absolute);
    auto resolved = resolve_for_matching(checked.path);
    if (!resolved) return zor::fail("forbidden path: " + checked.path);
    checked.resolved = std::move(*resolved);
    return match(std::move(checked));
}

bool PathChecker::enter_folder(const std::string& folder, std::optional<BaseDirectory> base) {
    // The folder is remembered as given, together with its base. Repeated calls for one folder
    // return the earlier answer without touching the disk. A different folder or base resets all
    // folder state.
    if (given_folder_ && given_folder_->first == folder && given_folder_->second == base)
        return folder_resolved_.has_value();
    given_folder_.emplace(folder, base);
    folder_.clear();
    folder_resolved_.reset();
    // An empty folder means the working directory. The root is refused, so its names take the full
    // check.
    auto absolute_folder = absolute_path(folder.empty() ? "." : folder, base);
    if (!absolute_folder || *absolute_folder == "/") return false;
    folder_ = std::move(*absolute_folder);
    auto resolved = resolve_for_matching(folder_);
    struct stat info {};
    // A missing folder resolves lexically from the missing part on: keep the full check.
    if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    folder_resolved_ = std::move(*resolved);
    // The resolved forms' states follow when first needed (resolved_states).
    denied_after_folder_ = {states_after(denied_.written_patterns, *folder_resolved_), {}};
    allowed_after_folder_ = {states_after(allowed_.written_patterns, *folder_resolved_), {}};
    return true;
}

zor::Result<CheckedPath> PathChecker::check_in(const std::string& folder, std::string_view name,
                                               std::optional<BaseDirectory> base) {
    // Example: folder "docs" with name "a.txt". If docs resolves to an existing directory, the
    // path is folder_ + "/a.txt" and the matched form is folder_resolved_ + "/a.txt". That costs
    // one lstat and one step per stepwise pattern.
    const std::string requested = join(folder, name);
    // File URLs decode their names, and odd names may climb out: those take the full check.
    if (!is_plain_name(name) || requested.empty() ||
        (requested.size() >= 5 && g_ascii_strncasecmp(requested.c_str(), "file:", 5) == 0))
        return check(requested, base);
    if (!enter_folder(folder, base)) return check(requested, base);

    // Resolving folder/name walks the folder first, then the name's own entry: only a link
    // there can lead elsewhere.
    CheckedPath checked{join(folder_, name), join(*folder_resolved_, name)};
    struct stat info {};
    // A missing name fails lstat and is matched as it stands, just as resolve_for_matching would
    // take it lexically.
    if (::lstat(checked.resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return check(requested, base);
    return match_in_folder(std::move(checked), name);
}

bool PathChecker::admits_every_name_in(const std::string& folder,
                                       std::optional<BaseDirectory> base) {
    // File URLs, and folders that enter_folder refuses, give false.
    if (folder.size() >= 5 && g_ascii_strncasecmp(folder.c_str(), "file:", 5) == 0) return false;
    if (!enter_folder(folder, base)) return false;
    // A denied pattern that might match some name there: each name is judged on its own.
    const auto could_match = [](const std::vector<PatternCache::Pattern>& forms,
                                const std::vector<PathPattern::State>& states) {
        for (std::size_t i = 0; i < forms.size(); ++i)
            if (!forms[i]->stepwise() || states[i].valid) return true;
        return false;
    };
    // The denied forms are resolved on disk here as well, because a denied resolved form could
    // match too.
    if (could_match(denied_.written_patterns, denied_after_folder_.written) ||
        could_match(resolved_forms(denied_), resolved_states(denied_, denied_after_folder_)))
        return false;
    const auto admits_all = [](const std::vector<PatternCache::Pattern>& forms,
                               const std::vector<PathPattern::State>& states) {
        for (std::size_t i = 0; i < forms.size(); ++i)
            if (forms[i]->stepwise() && forms[i]->accepts_every_step(states[i])) return true;
        return false;
    };
    if (admits_all(allowed_.written_patterns, allowed_after_folder_.written)) return true;
    return admits_all(resolved_forms(allowed_), resolved_states(allowed_, allowed_after_folder_));
}

const std::string& PathChecker::folder() const {
    return folder_;
}

zor::Result<CheckedPath> check_path_resolved(const zor::Scope& scope, std::string_view requested,
                                             std::optional<BaseDirectory> base,
                                             LetterCase letters) {
    // A fresh checker per call: only the shared compiled patterns carry over, not resolutions or
    // folder state.
    return PathChecker(scope, letters).check(requested, base);
}

zor::Result<std::string> check_path(const zor::Scope& scope, std::string_view requested,
                                    std::optional<BaseDirectory> base) {
    // Letter case is ignored here, which is the default of check_path_resolved.
    auto checked = check_path_resolved(scope, requested, base);
    if (!checked) return zor::Error{checked.error()};
    return std::move(checked->path);
}

}  // namespace zor::permissions
