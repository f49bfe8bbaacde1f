// Brotli decoding of one embedded resource.
#pragma once

#include <string>

#include "common/result.hpp"
#include "resources/resource_table.hpp"

namespace zor::resources {

// Decodes the entry into a fresh buffer of its recorded size; a corrupt stream or a size that
// differs from the recorded one is an error.
Result<std::string> decompress(const ResourceEntry& entry);

}  // namespace zor::resources
