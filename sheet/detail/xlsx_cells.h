// The cell stream's interpretation into the compact table (internal to the sheet component).

#pragma once

// Interpretation of a worksheet's cell stream: cell kinds, shared strings and date styles
// turned into the texts of the compact table. Internal to the sheet component.

#include "sheet/detail/compact_table.h"
#include "sheet/detail/xlsx.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sheet::detail {

enum class SstKind : std::uint8_t { Text, Empty, MissingWord };

// The shared strings of a workbook, stored in the table's arena so that a cell showing one
// costs only its handle.
struct SharedStrings {
    std::vector<TextArena::Ref> refs;
    std::vector<SstKind> kinds;
};

// Builds the compact table of a column range from the cell stream: header names, cell texts,
// the used area (rows and the rightmost column with a value anywhere). Throws common::Error
// with a Spanish reason on a cell it cannot read.
class TableBuilder : public CellSink {
public:
    TableBuilder(CompactTable& table, ColumnRange range, const SharedStrings& sst,
                 std::vector<bool> date_styles, bool date1904, std::size_t max_cells);
    ~TableBuilder() override;
    TableBuilder(const TableBuilder&) = delete;
    TableBuilder& operator=(const TableBuilder&) = delete;

    void row(std::string_view ref) override;
    void cell(const RawCell& cell) override;
    void dimension(std::string_view ref) override;

    // Gives the table its columns and rows once the whole stream was read; fails when the
    // range reaches beyond the used width or a header cell is not a text.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sheet::detail
