// The interpretation of a worksheet's cell stream (kinds, shared strings, date styles) into the
// compact table.

#include "sheet/detail/xlsx_cells.h"

#include "common/error.h"
#include "common/text.h"
#include "sheet/detail/huge_pages.h"
#include "sheet/sheet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace sheet::detail {
namespace {

using common::Error;
using Ref = TextArena::Ref;

// Turns row, cell and dimension events into a dense, row-major array of arena handles plus a list
// of column names. Each event first updates the current position and must move forward through the
// sheet; a cell's value is then turned into text according to its type. Sheet row 1 is held back
// in a header buffer, while later rows are written straight into the table, growing it on demand.
// Cells outside the requested columns still count towards the used extent, which finish() needs.
// finish() has to come last, since it checks the range, names the columns and trims the array.
enum class HeaderKind : std::uint8_t { Empty, Text, Number, Date, Bool };

// A text of the sheet as a message quotes it: at most kQuotedChars characters.
std::string shown(std::string_view text) {
    return common::text::excerpt(text, kQuotedChars);
}

// Owns its text, because the views handed to header() may point into a string local to cell(),
// such as a formatted number, that is gone before finish() reads the headers.
struct HeaderCell {
    HeaderKind kind = HeaderKind::Empty;
    std::string text;
};

} // namespace

// Keeps references to the table and the shared strings, so both must outlive the builder. The
// shared strings' handles are stored in the table as they are, so they must come from the table's
// own arena.
struct TableBuilder::Impl {
    Impl(CompactTable& table, ColumnRange range, const SharedStrings& sst,
         std::vector<bool> date_styles, bool date1904, std::size_t max_cells)
        : max_cells_(max_cells), table_(table), first_(range.first), last_(range.last),
          width_(range.last - range.first + 1), sst_(sst), date_styles_(std::move(date_styles)),
          date1904_(date1904), header_(width_) {
        // The two truth values are stored once here and every boolean cell reuses their handles,
        // so a column of booleans adds nothing to the arena.
        true_ = table_.arena.add("True");
        false_ = table_.arena.add("False");
    }

    void row(std::string_view ref) {
        if (!ref.empty()) {
            unsigned n = parse_row(ref);
            // Row numbers must rise strictly, so a repeated row is refused as well as an earlier
            // one. Gaps are fine: put() leaves the skipped rows filled with kNone.
            if (n <= prev_row_) {
                throw Error("la fila " + std::to_string(n) + " de la hoja aparece fuera de orden");
            }
            cur_row_ = n;
            row_fixed_ = true;
        } else {
            // A row without a number follows the previous one, but only provisionally: while
            // row_fixed_ is false, its first cell may still move it further down.
            cur_row_ = prev_row_ + 1;
            row_fixed_ = false;
            if (cur_row_ > kMaxRow) {
                throw Error("la hoja tiene más filas que las admitidas por Excel");
            }
        }
        prev_row_ = cur_row_;
        // Columns count from 1, so 0 means that no cell of this row was seen yet.
        cur_col_ = 0;
    }

    void cell(const RawCell& c) {
        unsigned col;
        if (!c.ref.empty()) {
            // Upper-case letters, then the row: "AL2". Columns past XFD saturate at
            // kMaxColumn + 1, as column_number does.
            std::size_t i = 0;
            col = 0;
            // Base 26 with A as 1: "AL" gives 1, then 1 * 26 + 12 = 38. Testing col before
            // multiplying keeps a long run of letters from overflowing.
            while (i < c.ref.size() && c.ref[i] >= 'A' && c.ref[i] <= 'Z') {
                col = col > kMaxColumn ? kMaxColumn + 1
                                       : col * 26 + static_cast<unsigned>(c.ref[i] - 'A') + 1;
                ++i;
            }
            // Either there are no letters ("12") or nothing follows them ("AL"); both parts are
            // required.
            if (i == 0 || i == c.ref.size()) {
                bad_ref(c.ref);
            }
            col = std::min(col, kMaxColumn + 1);
            unsigned r = parse_row(c.ref.substr(i));
            if (col > kMaxColumn) {
                throw Error("la celda " + shown(c.ref) + " está fuera del rango de Excel");
            }
            if (r != cur_row_) {
                // A cell may set the row only if the row had no number and no earlier cell, and
                // only downwards. After row 4, an unnumbered row is taken as 5; a first cell "B9"
                // makes it 9, and prev_row_ moves too, so that the next unnumbered row is 10.
                if (row_fixed_ || r < cur_row_) {
                    throw Error("la celda " + shown(c.ref) + " está fuera de orden (fila " +
                                std::to_string(cur_row_) + ")");
                }
                cur_row_ = prev_row_ = r;
            }
            if (col <= cur_col_) {
                throw Error("la celda " + shown(c.ref) + " está fuera de orden");
            }
        } else {
            // Without a reference the cell sits just right of the previous one, so after "C4" it
            // is column D.
            col = cur_col_ + 1;
            if (col > kMaxColumn) {
                throw Error("la fila " + std::to_string(cur_row_) +
                            " tiene más columnas que las admitidas por Excel");
            }
        }
        // From here on the row is settled, even if this cell had no reference: a later cell that
        // names another row is an error.
        row_fixed_ = true;
        cur_col_ = col;
        // Only a cell without a reference can arrive here with row 0, since a reference sets the
        // row to 1 or more.
        if (cur_row_ == 0) {
            throw Error("hay una celda fuera de una fila");
        }

        const bool in_range = col >= first_ && col <= last_;
        std::string_view t = c.type;
        if (t.empty() || t == "n") {
            // A cell with no value, such as one that only carries a style, returns before
            // mark_used(), so it extends neither the rows nor the columns of the sheet.
            if (!c.has_v || c.v.empty()) {
                return;
            }
            mark_used(col);
            if (in_range) {
                // The short way for plain numbers: the text is copied with no trip through a
                // double. Row 1 is kept out of it because a header must be recorded with its kind
                // for finish() to refuse it, and date styles because their number has to become a
                // date.
                if (cur_row_ > 1 && canonical_number(c.v) && !is_date_style(c.style)) {
                    put(col, table_.arena.add(c.v));
                    return;
                }
                double d = parse_number(c);
                std::string text =
                    is_date_style(c.style) ? format_serial_date(d, date1904_) : format_number(d);
                store(col, HeaderKind::Number, text, table_.arena.add(text),
                      is_date_style(c.style));
            }
        } else if (t == "s") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            unsigned idx = 0;
            auto r = std::from_chars(c.v.data(), c.v.data() + c.v.size(), idx);
            // The whole value must be a number within the table: "12x" is refused just like an
            // index past the end.
            if (r.ec != std::errc() || r.ptr != c.v.data() + c.v.size() ||
                idx >= sst_.refs.size()) {
                throw Error("la celda " + where(col) +
                            " remite a un texto compartido que no existe");
            }
            // An empty shared string counts as no cell at all, whereas a missing-value word
            // further down marks the position as used and leaves kNone in the table.
            if (sst_.kinds[idx] == SstKind::Empty) {
                return;
            }
            mark_used(col);
            if (in_range) {
                // Headers take any non-empty shared string, even a missing-value word: in row 1 it
                // is a column name, not absent data.
                if (cur_row_ == 1) {
                    header(col, HeaderKind::Text, table_.arena.view(sst_.refs[idx]));
                } else if (sst_.kinds[idx] == SstKind::Text) {
                    put(col, sst_.refs[idx]);
                }
            }
        } else if (t == "str" || t == "inlineStr") {
            std::string_view text = t == "str" || !c.has_is ? c.v : c.is;
            if (text.empty()) {
                return;
            }
            // Declared outside the condition because `text` may become a view of it and is read
            // until the end of this branch. Texts outside the range are not unescaped, as only
            // their position matters.
            std::optional<std::string> plain;
            if (in_range && (plain = unescape_xstring(text))) {
                text = *plain;
            }
            mark_used(col);
            if (in_range) {
                if (cur_row_ == 1) {
                    header(col, HeaderKind::Text, text);
                } else if (!is_missing_value_word(text)) {
                    put(col, table_.arena.add(text));
                }
            }
        } else if (t == "b") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            bool value;
            if (c.v == "1" || c.v == "true") {
                value = true;
            } else if (c.v == "0" || c.v == "false") {
                value = false;
            } else {
                throw Error("la celda " + where(col) + " tiene un valor lógico no válido");
            }
            mark_used(col);
            if (in_range) {
                store(col, HeaderKind::Bool, value ? "True" : "False", value ? true_ : false_,
                      false);
            }
        } else if (t == "e") {
            if (!c.has_v) {
                return;
            }
            // An error value in a data row is treated as missing: the position counts as used but
            // nothing is put, so the cell stays kNone. In row 1 its text serves as the column
            // name.
            mark_used(col);
            if (in_range && cur_row_ == 1) {
                header(col, HeaderKind::Text, c.v);
            }
        } else if (t == "d") {
            if (!c.has_v || c.v.empty()) {
                return;
            }
            mark_used(col);
            if (in_range) {
                std::optional<std::string> text = format_iso_date(c.v);
                if (!text) {
                    throw Error("la celda " + where(col) + " tiene una fecha no válida");
                }
                store(col, HeaderKind::Date, *text, table_.arena.add(*text), true);
            }
        } else {
            throw Error("la celda " + where(col) + " tiene un tipo desconocido (" + shown(t) + ")");
        }
    }

    void dimension(std::string_view ref) {
        // Only a reservation: a wrong hint costs address space, never rows or cells.
        std::string_view last =
            ref.substr(ref.find(':') == std::string_view::npos ? 0 : ref.find(':') + 1);
        while (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') {
            last.remove_prefix(1);
        }
        std::size_t rows = 0;
        auto r = std::from_chars(last.data(), last.data() + last.size(), rows);
        if (r.ec == std::errc() && rows > 1 && rows <= kMaxRow) {
            table_.cells.reserve(std::min((rows - 1) * width_, max_cells_));
            advise_huge_pages(table_.cells.data(), table_.cells.capacity() * sizeof(Ref));
        }
    }

    // Gives the table its columns and rows once the whole stream was read.
    void finish() {
        // No cell with a value was seen anywhere, inside or outside the range, so the result is a
        // table without columns and no range error is raised.
        if (max_row_ == 0) {
            table_.columns.clear();
            table_.row_count = 0;
            table_.cells.clear();
            return;
        }
        // max_col_ covers the whole sheet, header and data alike. A range A:F over data that ends
        // in D is refused, while an empty column before the last used one is accepted.
        if (last_ > max_col_) {
            throw Error("la columna final del rango (" + column_letters(last_) +
                        ") está más allá de la última columna con datos de la hoja (" +
                        column_letters(max_col_) + ")");
        }
        std::vector<std::string> names;
        for (unsigned i = 0; i < width_; ++i) {
            const HeaderCell& h = header_[i];
            std::string ref = column_letters(first_ + i) + "1";
            switch (h.kind) {
            case HeaderKind::Empty:
                // The number is the column's zero-based position in the sheet, not in the range:
                // an empty B1 gives "Unnamed: 1" even when the range starts at B.
                names.push_back("Unnamed: " + std::to_string(first_ + i - 1));
                break;
            case HeaderKind::Text:
                names.push_back(h.text);
                break;
            case HeaderKind::Number:
                throw Error("el encabezado " + ref + " es un número (" + shown(h.text) +
                            "), no un nombre de columna");
            case HeaderKind::Date:
                throw Error("el encabezado " + ref + " es una fecha (" + shown(h.text) +
                            "), no un nombre de columna");
            case HeaderKind::Bool:
                throw Error("el encabezado " + ref + " es un valor lógico (" + shown(h.text) +
                            "), no un nombre de columna");
            }
        }
        table_.columns = mangle_duplicate_names(names);
        // Rows at the end may hold only missing values or cells outside the range, which never
        // reach put(); this adds them, so that row_count matches the last used row. The resize
        // after it drops what was grown ahead.
        grow_rows(max_row_ - 1);
        table_.cells.resize(table_.row_count * width_, TextArena::kNone);
    }

    [[noreturn]] static void bad_ref(std::string_view ref) {
        throw Error("la referencia de celda \"" + shown(ref) + "\" no es válida");
    }

    // True when `v` is already the text format_number gives for its value: an integer of at
    // most 15 digits, or a decimal of at most 15 significant digits not below 0.0001, with no
    // leading or trailing zeros ("21", "-3", "10.5", "0.21"). Such texts are copied as they are;
    // 15 digits always survive the trip through a double.
    static bool canonical_number(std::string_view v) {
        const std::size_t n = v.size();
        std::size_t i = !v.empty() && v[0] == '-' ? 1 : 0;
        const std::size_t int_start = i;
        while (i < n && v[i] >= '0' && v[i] <= '9') {
            ++i;
        }
        const std::size_t int_digits = i - int_start;
        // Leading zeros ("007") and a missing integer part (".5") are not the canonical form, so
        // they go through parse_number().
        if (int_digits == 0 || (int_digits > 1 && v[int_start] == '0')) {
            return false;
        }
        const bool zero_int = int_digits == 1 && v[int_start] == '0';
        if (i == n) {
            // "-0" is excluded here and takes the slower way.
            return int_digits <= 15 && !(zero_int && int_start == 1);
        }
        if (v[i] != '.') {
            return false;
        }
        const std::size_t frac_start = ++i;
        while (i < n && v[i] >= '0' && v[i] <= '9') {
            ++i;
        }
        if (i != n || i == frac_start || v[n - 1] == '0') {
            return false;
        }
        std::size_t significant = int_digits + (n - frac_start);
        // With a zero integer part, the digits count from the first non-zero decimal: "0.0012" has
        // 2. Four zeros after the point, as in "0.00001", mean a value below 0.0001. The loop
        // needs no bound because the last digit was already found not to be zero.
        if (zero_int) {
            std::size_t z = frac_start;
            while (v[z] == '0') {
                ++z;
            }
            if (z - frac_start >= 4) {
                return false;
            }
            significant = n - z;
        }
        return significant <= 15;
    }

    // Row number of a reference or row element: "1" to "1048576"; no sign, blank or leading
    // zero. Read by hand: it runs for every cell.
    static unsigned parse_row(std::string_view digits) {
        std::uint64_t n = 0;
        bool valid = !digits.empty() && digits[0] != '0';
        for (char ch : digits) {
            // n is tested before each step, so the product stays far below the 64-bit limit
            // however long the text is. Values past 32 bits count as malformed; smaller ones above
            // kMaxRow get the out-of-range message.
            valid = valid && ch >= '0' && ch <= '9' && n <= 0xFFFFFFFFu;
            if (!valid) {
                break;
            }
            n = n * 10 + static_cast<unsigned>(ch - '0');
        }
        if (!valid || n > 0xFFFFFFFFu) {
            bad_ref(digits);
        }
        if (n > kMaxRow) {
            throw Error("la fila " + shown(digits) + " está fuera del rango de Excel");
        }
        return static_cast<unsigned>(n);
    }

    std::string where(unsigned col) const { return column_letters(col) + std::to_string(cur_row_); }

    double parse_number(const RawCell& c) const {
        std::string_view v = c.v;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) {
            v.remove_prefix(1);
        }
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) {
            v.remove_suffix(1);
        }
        // std::from_chars takes no leading plus sign, so it is removed first. It does accept "inf"
        // and "nan", which the finiteness test below turns away.
        if (v.starts_with('+')) {
            v.remove_prefix(1);
        }
        double d = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), d);
        if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(d)) {
            throw Error("la celda " + where(cur_col_) + " tiene un número no válido (" +
                        shown(c.v) + ")");
        }
        return d;
    }

    // The style is an index into date_styles_. One that is absent, unreadable or past the end
    // means an ordinary number, not an error.
    bool is_date_style(std::string_view s) const {
        if (s.empty()) {
            return false;
        }
        unsigned idx = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), idx);
        return r.ec == std::errc() && idx < date_styles_.size() && date_styles_[idx];
    }

    void mark_used(unsigned col) {
        // Plain assignment is enough because rows only move forward; columns start over in each
        // row and need the comparison.
        max_row_ = cur_row_;
        if (col > max_col_) {
            max_col_ = col;
        }
    }

    // The column must lie inside the range, as it indexes header_ directly; callers test in_range
    // first.
    void header(unsigned col, HeaderKind kind, std::string_view text) {
        header_[col - first_] = HeaderCell{kind, std::string(text)};
    }

    // A number, date or truth value: header kind or table text.
    void store(unsigned col, HeaderKind kind, std::string_view text, Ref ref, bool is_date) {
        if (cur_row_ == 1) {
            header(col, is_date ? HeaderKind::Date : kind, text);
        } else {
            put(col, ref);
        }
    }

    void grow_rows(std::size_t rows) {
        // Rows already counted need no work, which is the usual case from the second cell of a row
        // on.
        if (rows <= table_.row_count) {
            return;
        }
        if (rows * width_ > max_cells_) {
            throw Error("la hoja tiene demasiadas celdas en el rango de columnas (más de " +
                        std::to_string(max_cells_) + ")");
        }
        // The cells grow many rows at a time within what is reserved (a resize per row costs a
        // call per row); finish() trims them to the rows read.
        const std::size_t cells = rows * width_;
        if (cells > table_.cells.size()) {
            // Growing ahead stops at the capacity, so it never causes a reallocation by itself.
            // Once the reserve is used up, `cells` is the larger value and the vector reallocates.
            // New cells start as kNone, so gaps need no separate fill.
            const std::size_t ahead =
                std::min(table_.cells.size() + std::size_t{4096} * width_, table_.cells.capacity());
            table_.cells.resize(std::max(cells, ahead), TextArena::kNone);
        }
        table_.row_count = rows;
    }

    void put(unsigned col, Ref ref) {
        // Sheet row 2 is table row 0. With a range B:D, cell D5 lands in row 3 at 3 * 3 + (4 - 2)
        // = 11. Must not be called for row 1, where the subtraction would wrap.
        std::size_t row = cur_row_ - 2;
        grow_rows(row + 1);
        table_.cells[row * width_ + (col - first_)] = ref;
    }

    std::size_t max_cells_;
    CompactTable& table_;
    unsigned first_, last_, width_;
    const SharedStrings& sst_;
    std::vector<bool> date_styles_;
    bool date1904_;
    std::vector<HeaderCell> header_;
    Ref true_ = 0, false_ = 0;
    unsigned prev_row_ = 0, cur_row_ = 0, cur_col_ = 0;
    bool row_fixed_ = false;
    unsigned max_row_ = 0, max_col_ = 0;
};

// The cell stream packed into a byte buffer, so that it can cross from the thread that
// inflates and scans the worksheet to the thread that builds the table. Each event is one
// letter (R row, D dimension, C cell), for a cell a byte of flags, then its texts, each as a
// 4-byte length and the bytes.

TableBuilder::TableBuilder(CompactTable& table, ColumnRange range, const SharedStrings& sst,
                           std::vector<bool> date_styles, bool date1904, std::size_t max_cells)
    : impl_(
          std::make_unique<Impl>(table, range, sst, std::move(date_styles), date1904, max_cells)) {}
// Defined here, where Impl is complete, because std::unique_ptr needs the full type to delete it.
TableBuilder::~TableBuilder() = default;
void TableBuilder::row(std::string_view ref) {
    impl_->row(ref);
}
void TableBuilder::cell(const RawCell& cell) {
    impl_->cell(cell);
}
void TableBuilder::dimension(std::string_view ref) {
    impl_->dimension(ref);
}
void TableBuilder::finish() {
    impl_->finish();
}

} // namespace sheet::detail
