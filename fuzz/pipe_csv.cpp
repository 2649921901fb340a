// The pipe CSV of the sheet intake: a table read is written back and read again unchanged,
// and the normalisation steps of the intake run on it.
#include "common/error.h"
#include "fuzz/fuzz_entry.h"
#include "sheet/sheet.h"

QUENFA_FUZZ_ENTRY(pipe_csv) {
    sheet::SheetTable table;
    try {
        table = sheet::read_pipe_csv(fuzz_support::as_text(data, size));
    } catch (const common::Error&) {
        return 0;
    }
    for (const auto& row : table.rows) {
        FUZZ_CHECK(row.size() == table.columns.size());
    }
    sheet::SheetTable again = sheet::read_pipe_csv(sheet::to_pipe_csv(table));
    FUZZ_CHECK(again == table);
    try {
        sheet::_clean_dataframe_columns(table);
        sheet::_normalize_alicuota_iva(table);
        sheet::_fill_header_columns(table);
    } catch (const common::Error&) {
        return 0;
    }
    for (const auto& row : table.rows) {
        FUZZ_CHECK(row.size() == table.columns.size());
    }
    return 0;
}
