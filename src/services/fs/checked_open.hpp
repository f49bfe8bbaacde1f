// Opening what the path check matched. The check resolves links and matches the result; acting on
// the requested path afterwards would follow a link put in its place (or in place of any folder on
// the way) in between. These open the resolved path refusing every link on the way (the kernel's
// openat2, or a walk of one component after the other where it is missing): where a link has
// appeared since, they fail with ELOOP.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "services/fs/descriptor.hpp"

namespace zor::services::fs {

// Opens `resolved` (absolute, links resolved, no "." or "..", as the path check answers it) with
// `flags` as open(2) takes them (O_CLOEXEC is added; a link at the end is refused even with
// O_PATH), creating it with `mode` under O_CREAT. An empty descriptor on failure, errno set.
Descriptor open_resolved(std::string_view resolved, int flags, mode_t mode = 0);

// The folder that holds `resolved`, opened for reading the same way, and the name of the entry in
// it: for the operations that create, stat or rename that entry. Fails with EINVAL for "/".
struct Entry {
    Descriptor folder;
    std::string name;
};
Entry open_entry(std::string_view resolved);

// Metadata of the entry at `resolved`, which must not be a link (ELOOP): what stat(2) would give
// for the path the check resolved. Keeps the last folder open, so entries of one folder are
// looked up without walking to it again each time.
class EntryLookup {
  public:
    // 0 and `info` filled, or -1 with errno set.
    int stat(std::string_view resolved, struct stat& info);

  private:
    std::string folder_path_;
    Descriptor folder_;
};

}  // namespace zor::services::fs
