// The sheet check before an invoice run: every problem the run or the service would meet, by row.

#pragma once

#include "facturador/problem_list.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facturador {

// Where the sheet came from, which decides how rows are numbered.
enum class SheetSource {
    // A pipe CSV read as it stands. Either way a row is numbered by its position among the
    // records, the header being 1 (a cell holding a line break does not shift the rows below).
    PipeCsv,
    // A workbook converted to a pipe CSV.
    ConvertedWorkbook,
};

class Journal;

struct ValidationOptions {
    SheetSource source = SheetSource::PipeCsv;
    // With the emission journal (the folder's or the shared one), invoices that earlier runs
    // issued or left without an answer are warned about; `testing` is the environment the run
    // would use.
    const Journal* journal = nullptr;
    bool testing = false;
    // The date the invoices would be issued on, for the warnings about the invoice date.
    std::chrono::year_month_day today{};
};

struct Validation {
    // Sorted by row; within a row errors come first, then the order in which they were found.
    // Compact (facturador/problem_list.h): a sheet wrong on every row has millions.
    ProblemList problems;
    std::size_t invoices = 0;  // invoices the run would issue
    std::size_t rows = 0;      // rows marked for invoicing
    std::size_t taxpayers = 0; // represented taxpayers (CUIT Representado) who would issue them
    double total = 0;          // ImpTotal summed over the invoices whose document builds
    // Why the emission journal could not be consulted (the sheet was checked without the
    // warnings about earlier emissions); empty when it was, or when there is none.
    std::string journal_unavailable;

    std::size_t errors() const;
    std::size_t warnings() const;
};

// Checks every row of a pipe CSV ("|" separator, "'" quote) the way the invoice run reads it,
// and every invoice the way the run builds its request document, and collects every problem
// instead of stopping at the first:
// - errors: whatever makes the run stop (text that is not UTF-8, a missing column, a row
//   shorter than the header, a number cell that is not a number, a VAT rate code outside the
//   rate table), dates that are not DD/MM/YYYY, a represented taxpayer's CUIT (or a buyer's
//   CUIT or CUIL, `Doc Tipo` 80 or 86) that is empty, not 11 digits or has a wrong check
//   digit, and an invoice whose ImpTotal differs from the sum of its amounts by 0.01 or more;
// - warnings: rows of one ID that disagree in a header cell, a total of 0 or less, a quantity
//   of 0, an item whose VAT is not its net amount at its rate, an invoice date in the future
//   or (for goods) more than 10 days back, and other likely slips.
// A sheet with no error reads and builds in the run; a sheet the run stops on has an error at
// the row the run names. Each invoice is checked as soon as its last row is read and then let
// go (facturador::read_invoice_records_streamed), so a large sheet is never held as a table.
Validation validate_invoice_sheet(std::string_view pipe_csv, const ValidationOptions& options);

// The same over a text handed over: it is let go once read, before the journal is asked
// about the sheet's invoices.
Validation validate_invoice_text(std::string&& pipe_csv, const ValidationOptions& options);

// The same for the pipe CSV at `path`; throws common::Error when it cannot be read.
Validation validate_invoice_file(const std::filesystem::path& path,
                                 const ValidationOptions& options);

// True when `cuit` is 11 digits whose last one is the modulo-11 check digit of the first ten
// (weights 5 4 3 2 7 6 5 4 3 2): "20111111112" yes, "20111111113" no, "2011111111" no.
bool is_valid_cuit(std::string_view cuit);

// The check digit of the first ten digits of `digits` (at least ten ASCII digits); nullopt
// when the sum leaves remainder 1, for which no digit exists.
std::optional<int> cuit_check_digit(std::string_view digits);

} // namespace facturador
