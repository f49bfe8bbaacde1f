#include "permissions/path_scope.hpp"

#include <glib.h>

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

// The written form of an entry and the form with its longest existing leading part resolved.
// Empty when the placeholder cannot be resolved to an absolute directory.
std::vector<std::string> pattern_forms(const PathEntry& entry) {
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
    if (auto resolved = resolve_for_matching(literal); resolved && *resolved != literal)
        forms.push_back(join(glob_escape(*resolved), rest));
    return forms;
}

bool any_matches(const std::vector<PathEntry>& entries, const std::string& resolved) {
    for (const auto& entry : entries)
        for (const auto& form : pattern_forms(entry))
            if (path_glob_match(form, resolved)) return true;
    return false;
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

}  // namespace

zor::Result<CheckedPath> check_path_resolved(const zor::Scope& scope, std::string_view requested,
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
    CheckedPath checked;
    checked.path = normalize_lexically(joined);
    auto resolved = resolve_for_matching(checked.path);
    if (!resolved) return zor::fail("forbidden path: " + checked.path);
    checked.resolved = std::move(*resolved);

    if (any_matches(scope.denied_paths, checked.resolved))
        return zor::fail("forbidden path: " + checked.path);
    if (any_matches(scope.allowed_paths, checked.resolved) || covered_by_drop(checked.resolved))
        return checked;
    return zor::fail("forbidden path: " + checked.path);
}

zor::Result<std::string> check_path(const zor::Scope& scope, std::string_view requested,
                                    std::optional<BaseDirectory> base) {
    auto checked = check_path_resolved(scope, requested, base);
    if (!checked) return zor::Error{checked.error()};
    return std::move(checked->path);
}

}  // namespace zor::permissions
