// The file-system operations behind the bridge. Each one checks its path against the call's
// scope before it touches the disk, and answers a JSON value or an error text.
#pragma once

#include "common/operation.hpp"

namespace zor::services::fs {

// {path, baseDir?, reportErrors?} -> whether the path's metadata can be read, links followed.
// With reportErrors true, false means only that the path is not there (ENOENT, or ENOTDIR for a
// missing folder); any other failure rejects with the system's text.
zor::Result<zor::OperationOutput> file_exists(const zor::OperationInput& input);
// {path, baseDir?} -> [{name, isFile, isDirectory, isSymlink}], links not followed; names that
// are not valid UTF-8 are left out.
zor::Result<zor::OperationOutput> list_directory(const zor::OperationInput& input);
// {path, baseDir?} -> {size, mtime, ctime, isFile, isDirectory, isSymlink, stamp} of what the
// path leads to; mtime and ctime (the last change of content or metadata) in whole milliseconds
// since the Unix epoch; stamp a text that changes with the file's device, inode, size, or
// modification or change time (to the nanosecond).
zor::Result<zor::OperationOutput> file_info(const zor::OperationInput& input);
// {folder, names, baseDir?} -> per name, in order, file_info of the folder joined with the name
// (as join_path joins) plus that joined "path"; each path checked on its own; the first failure
// in the list's order is the answer.
zor::Result<zor::OperationOutput> folder_file_info(const zor::OperationInput& input);
// {path, baseDir?, options?: {read: true}} -> {rid}; only reading is offered.
zor::Result<zor::OperationOutput> open_file(const zor::OperationInput& input);
// {rid} -> null, the handle released (an open file closed, kept content dropped).
zor::Result<zor::OperationOutput> close_handle(const zor::OperationInput& input);
// {path, baseDir?, keep?} -> null, with the content in `bytes`; with keep true, the content stays
// native in the handle table instead and the answer is {rid, size} (close_handle releases it).
zor::Result<zor::OperationOutput> read_file_bytes(const zor::OperationInput& input);
// {rid} of kept content -> its SHA-256 as 64 lowercase hexadecimal digits.
zor::Result<zor::OperationOutput> bytes_digest(const zor::OperationInput& input);
// {path, baseDir?, asBytes?} -> the content as text, ill-formed UTF-8 replaced by U+FFFD; with
// asBytes true, null with that text's UTF-8 in `bytes` (no JSON escaping of a large text).
zor::Result<zor::OperationOutput> read_file_text(const zor::OperationInput& input);
// {path, baseDir?, text} -> null; replaces the whole file atomically, in an existing folder. The
// text may instead come as staged bytes, which must be valid UTF-8.
zor::Result<zor::OperationOutput> write_file_text(const zor::OperationInput& input);
// {path, baseDir?, to} -> null; renames a file, `to` taken like `path` (below the same baseDir)
// and checked on its own. An existing target is never replaced.
zor::Result<zor::OperationOutput> rename_file(const zor::OperationInput& input);
// {path, baseDir?} -> {rid}, or null when another open of the file holds the lock. Creates the
// file when missing and takes an exclusive advisory lock on it without waiting; close_handle
// releases it. Its handle counts as an open file.
zor::Result<zor::OperationOutput> lock_file(const zor::OperationInput& input);
// {path, baseDir?, recursive?} -> null; recursive also makes missing parents and accepts an
// existing folder.
zor::Result<zor::OperationOutput> make_directory(const zor::OperationInput& input);

}  // namespace zor::services::fs

namespace zor::services {

// Adds the operations under the service "fs", and close_handle under "resources". The ones that
// touch the disk run on a worker thread and answer on the caller's main context.
void register_fs_operations(zor::OperationTable& table);

}  // namespace zor::services
