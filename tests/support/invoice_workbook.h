// Invoice workbooks in the default column range, for the tests that convert them.

#pragma once

// An .xlsx workbook holding invoice rows in the default column range (AL..BS), for tests that
// need a workbook input. Users link libxlsxwriter.

#include "tests/support/invoice_sheet.h"

#include <gtest/gtest.h>

#include <xlsxwriter.h>

#include <string>
#include <vector>

namespace test_support {

// Writes `rows` under the invoice header, every cell as a text, starting at column AL.
inline void write_invoice_workbook(const std::string& path,
                                   const std::vector<invoice_sheet::Row>& rows) {
    lxw_workbook* workbook = workbook_new(path.c_str());
    ASSERT_NE(workbook, nullptr);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    constexpr lxw_col_t kFirstColumn = 37; // AL
    const std::vector<std::string>& header = invoice_sheet::columns();
    for (size_t c = 0; c < header.size(); ++c) {
        const auto col = static_cast<lxw_col_t>(kFirstColumn + c);
        worksheet_write_string(sheet, 0, col, header[c].c_str(), nullptr);
        for (size_t r = 0; r < rows.size(); ++r) {
            auto cell = rows[r].find(header[c]);
            if (cell != rows[r].end() && !cell->second.empty()) {
                worksheet_write_string(sheet, static_cast<lxw_row_t>(r + 1), col,
                                       cell->second.c_str(), nullptr);
            }
        }
    }
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
}

} // namespace test_support
