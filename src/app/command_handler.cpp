/*
 * Turns a replay-folder lookup into a page command handler for the exact name zor_demos_folder,
 * with its arguments ignored. The lookup runs through run_in_worker, and its answer or error goes
 * to done; the handler returns true once the job is queued, and false for any other name.
 */
#include "app/command_handler.hpp"

#include <utility>

#include "replay_folder/zor_demos_folder.hpp"
#include "services/fs/worker.hpp"

namespace zor::app {

bridge::CommandHandler make_command_handler(ReplayFolderLookup lookup) {
    return [lookup = std::move(lookup)](const std::string& name, const Json& /*args: ignored*/,
                                        bridge::CommandDone done) {
        // Compared over the whole name, byte for byte: "zor_demos_folder " or "Zor_demos_folder"
        // are unknown.
        if (name != "zor_demos_folder") return false;
        services::fs::run_in_worker(
            [lookup]() -> Result<OperationOutput> {
                std::optional<std::string> folder = lookup();
                // A found folder is sent as a JSON string, and none as JSON null.
                return OperationOutput{folder ? Json(*folder) : Json(nullptr), std::nullopt};
            },
            [done = std::move(done)](Result<OperationOutput> result) {
                if (!result) return done(zor::fail(result.error()));
                done(std::move(result->value));
            });
        return true;
    };
}

bool handle_command(const std::string& name, const Json& args, bridge::CommandDone done) {
    // Built on the first call, then shared by every later one.
    static const bridge::CommandHandler handler =
        make_command_handler(replay_folder::zor_demos_folder);
    return handler(name, args, std::move(done));
}

}  // namespace zor::app
