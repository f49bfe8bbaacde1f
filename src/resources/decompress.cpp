#include "resources/decompress.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace zor::resources {

Result<std::string> decompress(const ResourceEntry& entry) {
    std::string output(entry.size, '\0');
    size_t decoded = output.size();
    // The one-shot decoder fails with a stream that would need more room than the recorded size.
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.compressed_size, entry.compressed, &decoded,
                                reinterpret_cast<uint8_t*>(output.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return fail("cannot decompress resource " + std::string(entry.key));
    if (decoded != entry.size)
        return fail("resource " + std::string(entry.key) + " decompressed to " +
                    std::to_string(decoded) + " bytes instead of " + std::to_string(entry.size));
    return output;
}

}  // namespace zor::resources
