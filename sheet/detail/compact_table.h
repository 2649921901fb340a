// The compact row-major sheet table for large workbooks (internal to the sheet component).

#pragma once

#include "sheet/text_arena.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sheet {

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
