/*
 * Registers the file-system operations under "fs", each wrapped so its blocking function runs on a
 * GLib worker thread, and close_handle under "resources", which runs on the calling thread. The
 * wrapper reads the current page from the handle table before handing the input to the worker. The
 * worker's result later reaches `done` through run_in_worker.
 */
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"
#include "services/fs/worker.hpp"

namespace zor::services {
namespace {

using Function = zor::Result<zor::OperationOutput> (*)(const zor::OperationInput&);

zor::Operation off_main_thread(Function function) {
    return [function](zor::OperationInput input, zor::OperationDone done) {
        // Noted now, on the main thread: the page may be replaced before the worker is done.
        input.page = fs::handle_table().page();
        // The input is moved into the worker's closure, so the worker holds its own copy with the
        // page already set; `function` is a plain function pointer captured by value.
        fs::run_in_worker([function, input = std::move(input)] { return function(input); },
                          std::move(done));
    };
}

}  // namespace

void register_fs_operations(zor::OperationTable& table) {
    table.add("fs", "file_exists", off_main_thread(fs::file_exists));
    table.add("fs", "list_directory", off_main_thread(fs::list_directory));
    table.add("fs", "file_info", off_main_thread(fs::file_info));
    table.add("fs", "folder_file_info", off_main_thread(fs::folder_file_info));
    table.add("fs", "open_file", off_main_thread(fs::open_file));
    table.add("fs", "read_file_bytes", off_main_thread(fs::read_file_bytes));
    table.add("fs", "bytes_digest", off_main_thread(fs::bytes_digest));
    table.add("fs", "read_file_text", off_main_thread(fs::read_file_text));
    table.add("fs", "write_file_text", off_main_thread(fs::write_file_text));
    table.add("fs", "make_directory", off_main_thread(fs::make_directory));
    table.add("fs", "rename_file", off_main_thread(fs::rename_file));
    table.add("fs", "lock_file", off_main_thread(fs::lock_file));
    // Answered synchronously, with no worker thread, so `done` is called before this lambda
    // returns.
    table.add("resources", "close_handle", [](zor::OperationInput input, zor::OperationDone done) {
        done(fs::close_handle(input));
    });
}

}  // namespace zor::services
