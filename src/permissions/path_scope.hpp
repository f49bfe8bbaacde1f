// Path check of the file operations: a requested path against the scope's path patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/operation.hpp"
#include "common/result.hpp"
#include "config/directories.hpp"
#include "permissions/glob.hpp"

namespace zor::permissions {

struct CheckedPath {
    std::string path;  // what the operation acts on: joined to the base, absolute, no "." or ".."
    std::string resolved;  // what was matched: links resolved, as resolve_for_matching gives it
};

// How letters of a path compare with a pattern's. Reads ignore case, as the rules were written;
// writes compare exactly, so that a differently spelled folder (a different folder on Linux)
// cannot be written through a pattern meant for another.
enum class LetterCase { Ignored, Significant };

// Joins `requested` (a path or a file URL) to `base` when one is named (an absolute path stands
// on its own), normalises it and matches its resolved form against the denied, then the allowed
// patterns and, when the scope reaches them, the dropped paths. A relative path without a base is
// taken relative to the working directory.
// Fails with "forbidden path: " + path, or a text saying why the path could not be formed.
zor::Result<CheckedPath> check_path_resolved(const zor::Scope& scope, std::string_view requested,
                                             std::optional<zor::config::BaseDirectory> base,
                                             LetterCase letters = LetterCase::Ignored);

// Compiled path patterns keyed by their expanded text. The text is formed afresh on every check
// (base directories from the environment), so a changed environment only asks for another key.
// Safe to share between threads.
class PatternCache {
  public:
    using Pattern = std::shared_ptr<const PathPattern>;
    // An entry's written form: its leading literal directory (placeholder expanded, links not
    // followed), the rest of the pattern, and the whole compiled.
    struct Written {
        std::string literal;
        std::string rest;
        Pattern pattern;
    };

    Pattern get(const std::string& form, LetterCase letters = LetterCase::Ignored);
    // The written forms of `entries` with their placeholders as expanded now, in order; entries
    // whose placeholder cannot be resolved are left out. Formed once per environment.
    std::shared_ptr<const std::vector<Written>> written(const std::vector<zor::PathEntry>& entries,
                                                        LetterCase letters);

  private:
    // With the lock held.
    Pattern compiled(const std::string& form, bool ignore_case);

    // The forms come from a fixed permission set; the bound only guards against a changing
    // environment growing it without end.
    static constexpr std::size_t kMaxEntries = 256;
    std::mutex mutex_;
    std::unordered_map<std::string, Pattern> patterns_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<Written>>> written_;
};

// The same check for many paths against one scope (one bridge call about many files): the
// scope's patterns are expanded once, and names checked in one folder reuse that folder's
// resolution, so only each name's own entry is looked at. Each pattern is tried in its written
// form first; its form with links resolved on disk is formed only when the written ones do not
// decide.
class PathChecker {
  public:
    explicit PathChecker(const zor::Scope& scope, LetterCase letters = LetterCase::Ignored);
    // With patterns compiled through `cache` instead of the process-wide one.
    PathChecker(const zor::Scope& scope, PatternCache& cache,
                LetterCase letters = LetterCase::Ignored);
    zor::Result<CheckedPath> check(std::string_view requested,
                                   std::optional<zor::config::BaseDirectory> base) const;
    // What check(join(folder, name), base) answers.
    zor::Result<CheckedPath> check_in(const std::string& folder, std::string_view name,
                                      std::optional<zor::config::BaseDirectory> base);
    // Whether check_in would admit every plain name (no separator, not "." or "..", not a link)
    // in this existing folder whatever the name is, so that no name needs a match of its own.
    // Then such a name's path is folder() joined with it. False when in doubt.
    bool admits_every_name_in(const std::string& folder,
                              std::optional<zor::config::BaseDirectory> base);
    // The folder last given to check_in or admits_every_name_in, absolute and normalised.
    const std::string& folder() const;

  private:
    struct Forms {
        std::shared_ptr<const std::vector<PatternCache::Written>> written;
        std::vector<PatternCache::Pattern> written_patterns;
        // Formed on first need.
        std::optional<std::vector<PatternCache::Pattern>> resolved;
    };
    // Each form's state after the folder's resolved form, in the order of the forms.
    struct FolderStates {
        std::vector<PathPattern::State> written;
        std::optional<std::vector<PathPattern::State>> resolved;
    };
    const std::vector<PatternCache::Pattern>& resolved_forms(Forms& forms) const;
    // The resolved forms' states after the current folder, made on first need.
    const std::vector<PathPattern::State>& resolved_states(Forms& forms,
                                                           FolderStates& states) const;
    bool any_form_matches(Forms& forms, const std::string& resolved) const;
    bool any_form_matches_in_folder(Forms& forms, FolderStates& states, std::string_view name,
                                    const std::string& resolved) const;
    zor::Result<CheckedPath> match(CheckedPath checked) const;
    // match() for a plain name in the folder of check_in, from the patterns' folder states.
    zor::Result<CheckedPath> match_in_folder(CheckedPath checked, std::string_view name) const;
    // Makes `folder` the current one; false when names in it take the full check.
    bool enter_folder(const std::string& folder, std::optional<zor::config::BaseDirectory> base);

    bool reaches_drops_;
    PatternCache& cache_;
    LetterCase letters_;
    mutable Forms denied_;
    mutable Forms allowed_;
    // Literal directories resolved within this checker's calls, shared by entries that name the
    // same one (a pattern and its "/**" twin).
    mutable std::unordered_map<std::string, std::optional<std::string>> resolutions_;
    mutable FolderStates denied_after_folder_;
    mutable FolderStates allowed_after_folder_;
    // The last folder given to check_in as given, then absolute and normalised, and its
    // resolved form when it is an existing directory.
    std::optional<std::pair<std::string, std::optional<zor::config::BaseDirectory>>> given_folder_;
    std::string folder_;
    std::optional<std::string> folder_resolved_;
};

// As above, answering only the path to act on.
zor::Result<std::string> check_path(const zor::Scope& scope, std::string_view requested,
                                    std::optional<zor::config::BaseDirectory> base);

}  // namespace zor::permissions
