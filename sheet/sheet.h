// The sheet component's interface: a workbook or pipe CSV read into a normalised table, and the
// workbook's conversion.

#pragma once

#include "sheet/text_arena.h"

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sheet intake: the input sheet (an .xlsx workbook or a pipe CSV) read into a normalised
// table, and the conversion of a workbook into the pipe CSV that the invoice run reads.
//
// Pipe CSV: UTF-8, "|" between fields, "'" as quote character, quoted only when a field holds
// "|", "'", "\r" or "\n" (inner "'" doubled); a missing cell is an empty field; every line
// ends with "\n"; a line whose only field is empty is written as "''". The first name of the
// header is also quoted when it begins with U+FEFF, which readers would otherwise take for a
// byte order mark and drop.
namespace sheet {

// A cell holds a text exactly as read, or is missing (never the empty text after a load).
using Cell = std::optional<std::string>;
// A cell as the table hands it out: a view of its text, valid while the table lives and that
// cell is not changed, or missing. Compares with a Cell, a text or std::nullopt.
using CellView = std::optional<std::string_view>;

// The rows of a sheet table, held compactly: one 8-byte handle per cell and the texts in
// blocks (a text shared by many cells, as a workbook's shared strings are, is held once).
// Read like a vector of rows of cells: rows[r][c] is a CellView.
class SheetRows {
public:
    using Ref = TextArena::Ref;
    static constexpr Ref kMissing = TextArena::kNone;

    // A view of one row.
    class Row {
    public:
        Row(const SheetRows* rows, std::size_t r) : rows_(rows), r_(r) {}
        std::size_t size() const { return rows_->width_; }
        CellView operator[](std::size_t c) const { return rows_->cell(r_, c); }
        CellView at(std::size_t c) const;
        bool operator==(const std::vector<Cell>& cells) const;
        // The row's cells as a vector (for tests and small tables).
        std::vector<Cell> cells() const;

    private:
        const SheetRows* rows_;
        std::size_t r_;
    };

    class const_iterator {
    public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const SheetRows* rows, std::size_t r) : rows_(rows), r_(r) {}
        Row operator*() const { return Row(rows_, r_); }
        const_iterator& operator++() {
            ++r_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++r_;
            return old;
        }
        bool operator==(const const_iterator& other) const { return r_ == other.r_; }

    private:
        const SheetRows* rows_ = nullptr;
        std::size_t r_ = 0;
    };

    SheetRows() = default;
    // Rows of `width` cells each, all missing.
    SheetRows(std::size_t width, std::size_t count);
    // From plain rows (tests, small tables): the width is the longest row's, shorter rows end
    // in missing cells.
    SheetRows(const std::vector<std::vector<Cell>>& rows); // NOLINT: reads like the plain form
    SheetRows(std::initializer_list<std::vector<Cell>> rows)
        : SheetRows(std::vector<std::vector<Cell>>(rows)) {}
    // Takes over `cells` (count * width handles into `arena`, kMissing for a missing cell).
    SheetRows(std::size_t width, std::size_t count, std::vector<Ref> cells, TextArena arena);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t width() const { return width_; }
    Row operator[](std::size_t r) const { return Row(this, r); }
    Row at(std::size_t r) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

    CellView cell(std::size_t r, std::size_t c) const {
        const Ref ref = cells_[r * width_ + c];
        if (ref == kMissing) {
            return std::nullopt;
        }
        return text(ref);
    }
    bool missing(std::size_t r, std::size_t c) const { return cells_[r * width_ + c] == kMissing; }
    Ref ref(std::size_t r, std::size_t c) const { return cells_[r * width_ + c]; }

    // Changes. A text is stored once per call; handles from ref()/store() may be given to
    // other cells of this table.
    Ref store(std::string_view text);
    void set(std::size_t r, std::size_t c, std::string_view text) {
        cells_[r * width_ + c] = store(text);
    }
    void set_ref(std::size_t r, std::size_t c, Ref ref) { cells_[r * width_ + c] = ref; }
    void reset(std::size_t r, std::size_t c) { cells_[r * width_ + c] = kMissing; }
    // Appends one row of `width()` cells, all missing (the first row of a table made empty
    // with no width takes `width`).
    void add_row();
    void add_row(const std::vector<Cell>& cells);
    // Row `from` copied over row `to`.
    void copy_row(std::size_t to, std::size_t from);
    // Keeps the first `count` rows.
    void truncate(std::size_t count);
    // Every row keeps only the cells of `columns` (ascending, each below width()), in that
    // order; the memory of the other cells is given back (their texts stay).
    void keep_columns(const std::vector<std::size_t>& columns);
    void reserve(std::size_t count) { cells_.reserve(count * width_); }

    // Same rows, same cells (not the same storage).
    bool operator==(const SheetRows& other) const;
    bool operator==(const std::vector<std::vector<Cell>>& rows) const;

private:
    std::string_view text(Ref ref) const {
        if (ref >= TextArena::kReserved) {
            return large_[static_cast<std::size_t>(ref - TextArena::kReserved)];
        }
        return arena_.view(ref);
    }

    std::size_t width_ = 0;
    std::size_t count_ = 0;
    std::vector<Ref> cells_;
    TextArena arena_;
    std::vector<std::string> large_; // texts longer than an arena block
};

// The sheet in memory. Column names may repeat; every row has one cell per column.
struct SheetTable {
    std::vector<std::string> columns;
    SheetRows rows;

    // Empty means nothing to show or sum: no rows (a header-only sheet) or no columns.
    bool empty() const { return columns.empty() || rows.empty(); }
    // The rightmost column named `name` (a repeated name is read from its last column, the one
    // the invoice run reads), nullopt when there is none.
    std::optional<std::size_t> last_column(std::string_view name) const {
        for (std::size_t c = columns.size(); c-- > 0;) {
            if (columns[c] == name) {
                return c;
            }
        }
        return std::nullopt;
    }
    bool operator==(const SheetTable&) const = default;
};

// Columns first..last, one-based, both included; by default AL..BS, the defaults of the
// settings EXCEL_COLUMN_START / EXCEL_COLUMN_END (common/setting_keys.h).
struct ColumnRange {
    unsigned first = 38;
    unsigned last = 71;
    bool operator==(const ColumnRange&) const = default;
};

// EXCEL_COLUMN_START / EXCEL_COLUMN_END, trimmed, defaults AL and BS when absent or blank.
// Throws common::Error when a setting holds anything but letters, or the start lies after
// the end.
ColumnRange column_range_from_settings();

// column_range_from_settings for a workbook conversion: a bad setting fails as the conversion
// fails, "Error al procesar el archivo Excel: {reason}".
ColumnRange conversion_column_range();

// Reads the workbook at `path` (first worksheet, columns `workbook_columns`, which the caller
// reads from the settings: column_range_from_settings) or, without `workbook_columns`, the pipe
// CSV at `path`, and normalises it: column clean-up, rate normalisation, header fill. Throws
// common::Error with a Spanish reason text when the source cannot be read.
SheetTable load_sheet_table(const std::filesystem::path& path,
                            std::optional<ColumnRange> workbook_columns);

// load_sheet_table of a pipe CSV whose bytes were read whole by the caller (the preview reads
// a pipe CSV once for its table and its check).
SheetTable load_pipe_csv_text(std::string_view bytes);

// Writes `table` as pipe CSV to `path`, replacing any file there.
void write_pipe_csv(const SheetTable& table, const std::filesystem::path& path);

// The pipe CSV bytes of `table`.
std::string to_pipe_csv(const SheetTable& table);

// Converts a workbook into "temp_from_excel.csv" in the working directory and returns that
// relative path. Every failure is raised as common::Error with the message
// "Error al procesar el archivo Excel: {reason}", the reason in Spanish: a missing or
// unreadable file, a file that is not a zip or not a workbook, a missing part, malformed XML
// (a DTD included), damaged compressed data, a cell reference out of order or beyond Excel's
// limits, a bad range setting, a range wider than the sheet's used area, a header cell that is
// not a text, two "ID" columns with invoice header columns, or a bound exceeded (2 GiB of
// inflated worksheet XML, 256 MiB of shared strings, 40 million cells in the range, 1 MiB of
// text in one cell or shared string, however many pieces it is written in; a message quotes
// at most 200 characters of a cell).
// The CSV is written only once the whole table was read and normalised, to a temporary name
// renamed over the target, so a failure never leaves a new partial file.
// The worksheet is inflated on a second thread and scanned as it arrives; memory stays
// proportional to the cells of the column range, not to the size of the worksheet XML.
std::string excel_to_csv_format(const std::filesystem::path& excel_path);

// The conversion of the columns `range`, writing to `out_path` instead of the fixed name.
// Callers read the range once, where they read their other settings, and hand it down.
void excel_to_csv_file(const std::filesystem::path& excel_path,
                       const std::filesystem::path& out_path, ColumnRange range);

// True for the texts read as a missing cell ("", "N/A", "NA", "NULL", "nan", ...); exact,
// case-sensitive, not trimmed.
bool is_missing_value_word(std::string_view text);

// Header clean-up of one name: trimmed; a final "." followed only by digits is removed.
// " ID " -> "ID", "ID.1" -> "ID", "Alicuota 10.5" -> "Alicuota 10", "Total." -> "Total.".
std::string _strip_last_numeric_suffix(std::string_view name);

// Replaces every column name by _strip_last_numeric_suffix(name).
void _clean_dataframe_columns(SheetTable& table);

// Every cell of a column named "Alicuota IVA" that is missing, empty or exactly "No Aplica"
// becomes "N/A".
void _normalize_alicuota_iva(SheetTable& table);

// The ten invoice header columns copied from the first row of each ID to the later rows of
// that ID; rows without ID lose them. Runs only when the table has rows, an "ID" column and
// at least one of the ten columns; fails when "ID" names two or more columns. When one of the
// ten names repeats, each of its columns is filled on its own.
void _fill_header_columns(SheetTable& table);

// Pandas-style repeated-name marks: the second "Neto" becomes "Neto.1", the third "Neto.2";
// a mark that collides with a name already given is marked again ("a", "a.1", "a" -> "a",
// "a.1", "a.1.1"). The readers apply this before the clean-up so that a typed "ID.1" and a repeated
// "ID" both end up as "ID".
std::vector<std::string> mangle_duplicate_names(const std::vector<std::string>& names);

// Reads pipe CSV bytes the way load_sheet_table does, before normalisation (repeated names
// already marked). Throws common::Error on invalid UTF-8 or a line longer than the header.
SheetTable read_pipe_csv(std::string_view bytes);

// read_pipe_csv over the file at `path`, read `block` bytes at a time so that a large sheet is
// never held whole beside its table (a record longer than a block is held whole). Open and
// read failures are common::Error as common::fs::read_file raises them.
SheetTable _read_pipe_csv_file(const std::filesystem::path& path,
                               std::size_t block = std::size_t{8} << 20);

} // namespace sheet
