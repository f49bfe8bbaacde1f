/*
 * Runs the two path operations and registers them. Each one checks its JSON arguments, works out a
 * string synchronously and returns it as the operation output, so the registered handlers call
 * done before they return.
 */
#include "services/path/path_operations.hpp"

#include "config/directories.hpp"
#include "permissions/path_resolution.hpp"

namespace zor::services::path {

zor::Result<zor::OperationOutput> resolve_base_directory(const zor::OperationInput& input) {
    // Arguments that are not an object give end(), so the same error covers a non-object and a
    // missing member.
    const auto member = input.args.is_object() ? input.args.find("directory") : input.args.end();
    if (member == input.args.end() || !member->is_string())
        return zor::fail("invalid arguments: \"directory\" must be a base directory name");
    const auto& name = member->get_ref<const std::string&>();
    const auto which = zor::config::base_directory_from_name(name);
    if (!which) return zor::fail("unknown base directory: " + name);
    auto directory = zor::config::resolve(*which);
    // A result that does not start with "/" is refused in the same way as one that could not be
    // resolved.
    if (!directory || directory->front() != '/')
        return zor::fail("unable to resolve the base directory " + name);
    return zor::OperationOutput{std::move(*directory), std::nullopt};
}

zor::Result<zor::OperationOutput> join_path(const zor::OperationInput& input) {
    const auto paths = input.args.is_object() ? input.args.find("paths") : input.args.end();
    if (paths == input.args.end() || !paths->is_array())
        return zor::fail("invalid arguments: \"paths\" must be a list of texts");
    std::string joined;
    // Segments are folded onto the running result in order, e.g. ["a","b","/c","d"] gives "a",
    // "a/b", "/c", then "/c/d". One non-string element fails the whole call, and an empty list
    // returns "".
    for (const auto& segment : *paths) {
        if (!segment.is_string())
            return zor::fail("invalid arguments: \"paths\" must be a list of texts");
        joined = zor::permissions::join(joined, segment.get_ref<const std::string&>());
    }
    return zor::OperationOutput{std::move(joined), std::nullopt};
}

}  // namespace zor::services::path

namespace zor::services {

// Both handlers answer synchronously with the function's result, failure included.
void register_path_operations(zor::OperationTable& table) {
    table.add("path", "resolve_base_directory",
              [](zor::OperationInput input, zor::OperationDone done) {
                  done(path::resolve_base_directory(input));
              });
    table.add("path", "join_path", [](zor::OperationInput input, zor::OperationDone done) {
        done(path::join_path(input));
    });
}

}  // namespace zor::services
