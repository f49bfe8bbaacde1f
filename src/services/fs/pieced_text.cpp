/*
 * Builds a PiecedText from a JSON list of pieces, appending each to content and recording its end
 * offset in ends. Strings and counts of staged bytes are new pieces and are checked as UTF-8.
 * Ranges of an earlier text are copied with their boundaries shifted. The size limit is checked
 * before each append, and every staged byte must be used. kept_texts returns one store for the
 * whole process.
 */
#include "services/fs/pieced_text.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>

namespace zor::services::fs {
namespace {

constexpr const char* kShape =
    "invalid arguments: \"pieces\" must list [from, to] runs of the earlier text, byte counts "
    "of the staged bytes and texts";

// A whole number that is not negative.
std::optional<std::uint64_t> count_of(const zor::Json& value) {
    // Accepts an unsigned or non-negative signed JSON integer; floats, negatives and other types
    // give nullopt.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

zor::Result<PiecedText> assemble_text(const zor::Json& pieces, const PiecedText* base,
                                      std::string_view staged) {
    if (!pieces.is_array()) return zor::fail(kShape);
    // Checked before the reserve below, so the reservation is bounded by kMaxTextPieces.
    if (pieces.size() > kMaxTextPieces)
        return zor::fail("invalid arguments: more than " + std::to_string(kMaxTextPieces) +
                         " pieces");
    PiecedText text;
    text.ends.reserve(pieces.size());
    // Checked before every append, so content never grows past kMaxPiecedTextBytes.
    const auto too_large = [&](std::size_t more) {
        return text.content.size() + more > kMaxPiecedTextBytes;
    };
    // Each new piece is validated on its own; appending whole valid UTF-8 pieces keeps content
    // valid.
    const auto add_new = [&](std::string_view piece) -> zor::Result<void> {
        if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr))
            return zor::fail("invalid arguments: a piece of the text is not valid UTF-8");
        text.content.append(piece);
        text.ends.push_back(text.content.size());
        return {};
    };
    for (const auto& piece : pieces) {
        if (piece.is_string()) {
            const auto& own = piece.get_ref<const std::string&>();
            if (too_large(own.size())) return zor::fail("the text is too large");
            if (auto added = add_new(own); !added) return zor::fail(added.error());
        } else if (const auto staged_count = count_of(piece)) {
            const std::uint64_t count = *staged_count;
            // Compared with what is left of staged before substr, so a count can never reach past
            // its end.
            if (count > staged.size()) return zor::fail("invalid arguments: too few staged bytes");
            if (too_large(count)) return zor::fail("the text is too large");
            if (auto added = add_new(staged.substr(0, count)); !added)
                return zor::fail(added.error());
            staged.remove_prefix(count);
        } else if (piece.is_array() && piece.size() == 2 && count_of(piece[0]) &&
                   count_of(piece[1])) {
            const std::uint64_t from = *count_of(piece[0]);
            const std::uint64_t to = *count_of(piece[1]);
            if (!base) return zor::fail("invalid arguments: pieces of an earlier text without it");
            // Rejects empty or reversed ranges and any `to` beyond the number of earlier pieces.
            if (from >= to || to > base->ends.size())
                return zor::fail("invalid arguments: no such pieces of the earlier text");
            // With base ends [3, 7, 10] and piece [1, 3]: begin 3, size 7, and the new ends are at
            // + 4 and at + 7.
            const std::size_t begin = from == 0 ? 0 : base->ends[from - 1];
            const std::size_t size = base->ends[to - 1] - begin;
            if (too_large(size)) return zor::fail("the text is too large");
            // Earlier pieces were checked when they were new; they keep their own boundaries.
            const std::size_t at = text.content.size();
            text.content.append(base->content, begin, size);
            for (std::size_t i = from; i < to; ++i) text.ends.push_back(at + base->ends[i] - begin);
        } else {
            return zor::fail(kShape);
        }
    }
    if (!staged.empty()) return zor::fail("invalid arguments: staged bytes left over");
    return text;
}

KeptTexts& kept_texts() {
    static KeptTexts texts;
    return texts;
}

}  // namespace zor::services::fs
