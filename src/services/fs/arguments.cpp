/*
 * Reads the file operations' arguments out of a JSON object and turns a wrong type or an unknown
 * name into a failed Result with a message. checked_path_argument chains the readers: it reads
 * "path", then "baseDir", and passes both with the call's scope to check_path_resolved, whose
 * result it returns as it is.
 */
#include "services/fs/arguments.hpp"

namespace zor::services::fs {

zor::Result<std::string> string_argument(const zor::Json& args, const char* name) {
    // A non-object, such as an array or null, fails before any lookup.
    if (!args.is_object()) return zor::fail("invalid arguments: expected an object");
    const auto member = args.find(name);
    if (member == args.end() || !member->is_string())
        return zor::fail(std::string("invalid arguments: \"") + name + "\" must be a string");
    return member->get_ref<const std::string&>();
}

zor::Result<bool> flag_argument(const zor::Json& args, const char* name) {
    const auto flag = args.is_object() ? args.find(name) : args.end();
    // Arguments that are not an object read as false here instead of failing.
    if (flag == args.end() || flag->is_null()) return false;
    if (!flag->is_boolean())
        return zor::fail(std::string("invalid arguments: \"") + name + "\" must be a boolean");
    return flag->get<bool>();
}

zor::Result<std::optional<zor::config::BaseDirectory>> base_directory_argument(
    const zor::Json& args) {
    if (!args.is_object()) return zor::fail("invalid arguments: expected an object");
    const auto member = args.find("baseDir");
    if (member == args.end() || member->is_null())
        return std::optional<zor::config::BaseDirectory>{};
    if (!member->is_string())
        return zor::fail("invalid arguments: \"baseDir\" must be a base directory name");
    const auto& name = member->get_ref<const std::string&>();
    auto base = zor::config::base_directory_from_name(name);
    // A string that base_directory_from_name does not recognise fails, with that string quoted in
    // the message.
    if (!base) return zor::fail("unknown base directory: " + name);
    return std::optional<zor::config::BaseDirectory>{*base};
}

zor::Result<zor::permissions::CheckedPath> checked_path_argument(
    const zor::OperationInput& input, zor::permissions::LetterCase letters) {
    auto path = string_argument(input.args, "path");
    // "path" is read first, so when both members are wrong only its error is reported; error texts
    // pass through unchanged.
    if (!path) return zor::Error{path.error()};
    auto base = base_directory_argument(input.args);
    if (!base) return zor::Error{base.error()};
    return zor::permissions::check_path_resolved(input.scope, *path, *base, letters);
}

}  // namespace zor::services::fs
