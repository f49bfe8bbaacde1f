// Whole-file reads into one buffer that is handed on without copying.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

#include "common/glib_handles.hpp"
#include "common/result.hpp"
#include "services/fs/descriptor.hpp"

namespace zor::services::fs {

// Replays are uploaded up to 40 MiB; a replay read gets a margin above that.
inline constexpr std::size_t kMaxReplayReadBytes = std::size_t{48} << 20;
// Text files read whole (the ledger, Steam's library lists) are small.
inline constexpr std::size_t kMaxTextReadBytes = std::size_t{16} << 20;

// The whole content of the regular file at `path`, at most `max_bytes` of it. Anything else (a
// folder, a pipe, a device) is refused, since reading it could block or never end. The size the
// file reports is only a hint: it is read to its end, and refused once past `max_bytes`, however
// it grows or shrinks meanwhile. Memory that cannot be had is a refusal, never an abort.
zor::Result<zor::Bytes> read_whole_file(const std::string& path, std::size_t max_bytes);

// How a file to be read whole is opened: non-blocking, so a pipe with no writer cannot hold the
// open (the reads then block as usual, and only regular files are read anyway).
inline constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// The same for a file already opened with kReadFlags (empty: the open failed, errno tells why);
// `path` names it in failures.
zor::Result<zor::Bytes> read_whole_file(Descriptor file, const std::string& path,
                                        std::size_t max_bytes);

}  // namespace zor::services::fs
