// A text written in pieces, kept after the write so that the page's next write of the same file
// need only carry the pieces that changed (a ledger of thousands of records, one of them new).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/operation.hpp"
#include "common/result.hpp"
#include "services/fs/kept_for_page.hpp"

namespace zor::services::fs {

struct PiecedText {
    std::string content;            // valid UTF-8
    std::vector<std::size_t> ends;  // where each piece ends in `content`, rising
};

// Limits on one text built from pieces: past them the write is refused.
constexpr std::size_t kMaxPiecedTextBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxTextPieces = std::size_t{1} << 20;

// The text `pieces` describe, piece by piece: [from, to] takes pieces from..to-1 of `base`; a
// number takes that many of the next bytes of `staged`; a text is itself a piece. New pieces
// must each be valid UTF-8 and `staged` must be used up exactly. Fails with a text saying what
// is wrong.
zor::Result<PiecedText> assemble_text(const zor::Json& pieces, const PiecedText* base,
                                      std::string_view staged);

inline std::size_t bytes_in(const PiecedText& text) {
    return text.content.size();
}

// The texts last written in pieces, by the path they were written to: two at most.
using KeptTexts = KeptForPage<PiecedText, bytes_in, 2, kMaxPiecedTextBytes>;

// The process-wide store of write_file_text, emptied with the page's other resources.
KeptTexts& kept_texts();

}  // namespace zor::services::fs
