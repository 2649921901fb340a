// The workbook reader's pieces, shared by its files and reached by the tests (internal to the sheet
// component).

#pragma once

// Reading the first worksheet of an .xlsx workbook. Internal to the sheet component; exposed
// so that tests reach the pieces (cell texts, date formats, the cell stream scanners).

#include "sheet/detail/compact_table.h"
#include "sheet/sheet.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sheet {

// Excel's last column, XFD.
inline constexpr unsigned kMaxColumn = 16384;
inline constexpr unsigned kMaxRow = 1048576;

// Bounds that keep a hostile workbook from exhausting memory or time.
inline constexpr std::size_t kMaxSheetXmlBytes = std::size_t{2} << 30; // inflated worksheet
inline constexpr std::size_t kMaxSharedStringsBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxSharedStrings = 16'000'000;
inline constexpr std::size_t kMaxSmallPartBytes = std::size_t{64} << 20; // workbook, rels, styles
inline constexpr std::size_t kMaxTableCells = 40'000'000;                // rows x range width
// The text of one cell or one shared string, checked while it grows.
inline constexpr std::size_t kMaxCellText = std::size_t{1} << 20;
// Characters of a cell quoted in a message.
inline constexpr std::size_t kQuotedChars = 200;

// "A" -> 1, "z" -> 26, "AA" -> 27, "al" -> 38; numbers beyond XFD saturate at kMaxColumn + 1.
// nullopt unless the text is one or more ASCII letters.
std::optional<unsigned> column_number(std::string_view letters);
// 1 -> "A", 38 -> "AL".
std::string column_letters(unsigned number);

struct ReadLimits {
    std::size_t sheet_xml = kMaxSheetXmlBytes;
    std::size_t shared_strings = kMaxSharedStringsBytes;
    std::size_t table_cells = kMaxTableCells;
};

// Reads the range of the first worksheet into a compact table: header names already given
// "Unnamed: n" and repeated-name marks, cells converted to their texts, missing-value words
// dropped. Not normalised. Throws common::Error with a Spanish reason.
CompactTable read_workbook(const std::filesystem::path& path, ColumnRange range,
                           const ReadLimits& limits = {});

// Normalisation of the compact table: clean-up, rate normalisation, header fill.
void normalize_compact(CompactTable& table);
SheetTable to_sheet_table(CompactTable&& table);
// Writes the pipe CSV of the compact table through a temporary file renamed over `path`.
void write_pipe_csv(const CompactTable& table, const std::filesystem::path& path);

// Texts of number cells: whole values with all their digits and no fraction (21.0 -> "21",
// 1e16 -> "10000000000000000"), others the shortest round-trip text, exponent form below
// 1e-4 (0.00005 -> "5e-05").
std::string format_number(double value);

// Text of a date-formatted number: "2024-03-01 00:00:00", "2024-03-01 12:30:00.250000";
// 0 <= serial < 1 gives a time of day "12:30:00". Serials outside the calendar (negative, after
// 9999-12-31) are given as numbers. `date1904` selects the 1904 date system.
std::string format_serial_date(double serial, bool date1904);

// Office Open XML text escapes: "_xHHHH_" stands for the UTF-16 code unit HHHH (how
// characters that XML cannot carry, such as a carriage return, are stored), "_x005F_" for "_".
// "a_x000D_b" -> "a\rb", "_x005F_x000D_" -> "_x000D_". nullopt when there is nothing to decode.
std::optional<std::string> unescape_xstring(std::string_view text);

// Text of an ISO 8601 date cell (t="d"): "2024-03-01T10:00:00Z" -> "2024-03-01 10:00:00",
// "10:00:00" -> "10:00:00". nullopt when the text is not such a date.
std::optional<std::string> format_iso_date(std::string_view iso);

// True when a number format code shows a date or time: a d, m, y, h or s token outside
// quotes, brackets ("[Red]", "[$-409]"), escapes ("\d") and fill/padding marks; elapsed
// "[h]", "[mm]", "[ss]" count as time tokens. Only the first section is looked at.
bool is_date_format_code(std::string_view code);
// Built-in number formats 14-22, 27-36, 45-47, 50-58 are dates or times.
bool is_builtin_date_format(unsigned id);

// One <c> element of a worksheet's sheetData as found in the XML, before interpretation.
struct RawCell {
    std::string_view ref;   // r attribute; empty when absent
    std::string_view type;  // t attribute; empty when absent
    std::string_view style; // s attribute; empty when absent
    bool has_v = false;
    std::string_view v; // text of <v>
    bool has_is = false;
    std::string_view is; // text of <is>: its <t> and run <t>, phonetic runs left out
    bool has_f = false;
};

// Receives the cell stream of a worksheet.
class CellSink {
public:
    virtual ~CellSink() = default;
    // A <row> element begins; `ref` is its r attribute, empty when absent.
    virtual void row(std::string_view ref) = 0;
    virtual void cell(const RawCell& cell) = 0;
    // The worksheet's <dimension ref="A1:BS100001"> (a hint written by the producer, which
    // may be absent or wrong).
    virtual void dimension(std::string_view ref) { (void)ref; }
};

// Dedicated scanner of worksheet XML, fed in chunks of any size. Checks well-formedness as far
// as the cell stream needs it (tag nesting, attribute syntax, entities, text outside the
// root, a truncated document) and throws common::Error on malformed input.
class FastCellScanner {
public:
    explicit FastCellScanner(CellSink& sink);
    ~FastCellScanner();
    FastCellScanner(const FastCellScanner&) = delete;
    FastCellScanner& operator=(const FastCellScanner&) = delete;

    void feed(std::string_view chunk);
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sheet
