// The sheet check as a run in the current folder would see it, shared by the preview and quenfa-cli
// validar.

#pragma once

#include "facturador/validation.h"
#include "sheet/sheet.h"

#include <filesystem>
#include <string>

// Checking a sheet before an invoice run the way a run in the current folder would see it:
// with the folder's emission journal when it has one (opened read-only, so a run may be
// writing it meanwhile), the environment from the `TESTING` setting and today's local date.
// Shared by quenfa-cli validar and the preview window. The settings are used as they stand;
// loading `.env` is the caller's business.
namespace actions {

// The pipe CSV at `path` as it stands on disk: rows are numbered by the line where they
// begin, as the run's own messages name them. Throws common::Error when it cannot be read. A
// journal that cannot be opened or read leaves its reason in `journal_unavailable` and the
// sheet is checked without it.
facturador::Validation validate_sheet_file(const std::filesystem::path& path);

// The same for the bytes of that file, read whole by the caller.
facturador::Validation validate_sheet_text(std::string&& bytes);

// The same for the pipe CSV a run reads (`source` ConvertedWorkbook for a converted workbook:
// rows numbered by position), in the environment `testing` instead of TESTING's.
facturador::Validation validate_sheet_file(const std::filesystem::path& path,
                                           facturador::SheetSource source, bool testing);

// A workbook already read by sheet::load_sheet_table (before any filter), checked as the pipe
// CSV its conversion gives the run: rows are numbered by position, the header being 1.
// A journal that cannot be read is told as for validate_sheet_file.
facturador::Validation validate_workbook_table(const sheet::SheetTable& table);

// What a check made without the journal says about it: the reason, then that the invoices
// earlier runs issued or left without an answer are not warned about. Empty when the journal
// was consulted (or there is none).
std::string journal_unavailable_text(const facturador::Validation& validation);

} // namespace actions
