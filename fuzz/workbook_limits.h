// The workbook reader's internals and the expat oracle, as the workbook fuzz entries reach them.

#pragma once

// Where the fuzz entries reach the workbook reader's internals and the expat oracle of the
// scanner (test code).
#include "sheet/detail/xlsx.h"
#include "tests/sheet/expat_oracle.h"

#include <utility>

namespace fuzz_support {

// Bounds small enough for a fuzzer's memory limit, large enough for every corpus input.
inline sheet::ReadLimits workbook_limits() {
    sheet::ReadLimits limits;
    limits.sheet_xml = std::size_t{16} << 20;
    limits.shared_strings = std::size_t{4} << 20;
    limits.table_cells = 200'000;
    return limits;
}

// Reads the workbook at `path` the way the intake does, columns A..AZ; common::Error is the
// one failure allowed.
inline void read_workbook_like_the_intake(const std::string& path) {
    sheet::CompactTable table =
        sheet::read_workbook(path, sheet::ColumnRange{1, 52}, workbook_limits());
    sheet::normalize_compact(table);
    sheet::SheetTable plain = sheet::to_sheet_table(std::move(table));
    for (const auto& row : plain.rows) {
        if (row.size() != plain.columns.size()) {
            fail("row.size() == plain.columns.size()", __FILE__, __LINE__);
        }
    }
}

} // namespace fuzz_support
