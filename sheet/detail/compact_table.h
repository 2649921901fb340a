#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sheet {

// Texts appended once and referred to by a packed 64-bit handle: block (19 bits), offset in
// the block (22 bits), length (23 bits, so that a text filling a whole block is told from the
// empty text). Blocks never move, so handles and views stay valid while the arena lives, and
// growth never copies what is already stored.
class TextArena {
public:
    using Ref = std::uint64_t;
    static constexpr std::size_t kBlockSize = std::size_t{1} << 22; // also the longest text
    static constexpr std::size_t kMaxBlocks = std::size_t{1} << 19;
    static constexpr Ref kNone = ~Ref{0};

    // Throws common::Error when the text is longer than kBlockSize.
    Ref add(std::string_view text);

    std::string_view view(Ref ref) const {
        const char* block = blocks_[ref >> 45].get();
        return {block + ((ref >> 23) & 0x3FFFFF), length(ref)};
    }
    static std::size_t length(Ref ref) { return static_cast<std::size_t>(ref & 0x7FFFFF); }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = kBlockSize; // bytes used in the last block
};

// The sheet table in a compact row-major form for large workbooks: 8 bytes per cell plus the
// texts. Shared strings live in the same arena, so a cell that shows a shared string costs
// only its handle.
struct CompactTable {
    std::vector<std::string> columns;
    std::size_t row_count = 0;
    std::vector<TextArena::Ref> cells; // row_count * columns.size(), kNone = missing
    TextArena arena;

    std::size_t width() const { return columns.size(); }
    TextArena::Ref& at(std::size_t row, std::size_t col) { return cells[row * width() + col]; }
    TextArena::Ref at(std::size_t row, std::size_t col) const { return cells[row * width() + col]; }
};

} // namespace sheet
