// The preview helpers declared in sheet/preview.h.

#include "sheet/preview.h"

#include "common/numbers.h"
#include "common/sheet_columns.h"
#include "common/text.h"
#include "sheet/detail/code_points.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sheet {

namespace {

// Turns a sheet table into what a preview shows: rows kept by the "Facturar" mark, counts, number
// texts and column widths. apply_facturar_filter is the one function here that changes its table,
// in place, so counts and data widths taken after it describe the kept rows only. The others just
// read their input, and widths come from code point counts at a fixed number of pixels each, not
// from font metrics.
constexpr int kDataWidthCap = 200;
constexpr int kSummaryWidthCap = 250;
constexpr int kPixelsPerChar = 8;
constexpr std::size_t kMissingChars = 3; // a missing cell measures as "nan"

// Lower case of every code point ("SÍ" -> "sí"); bytes that are no UTF-8 stay as they are.
std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    detail::for_each_code_point(
        text,
        [&out](utf8proc_int32_t cp, std::string_view) {
            // ASCII is lowered by arithmetic, without the library lookup. Other code points map
            // one to one, though their UTF-8 length may change.
            if (cp < 0x80) {
                out += cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a')
                                              : static_cast<char>(cp);
            } else {
                common::text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
            }
        },
        [&out](unsigned char byte) { out += static_cast<char>(byte); });
    return out;
}

// Texts are compared exactly, so "A1" and "a1" count as two. The set holds views into the table,
// which must not change meanwhile. A missing column gives nullopt, a column with only missing
// cells gives 0.
std::optional<std::size_t> count_distinct(const SheetTable& table, std::string_view name) {
    const auto column = table.last_column(name);
    if (!column) {
        return std::nullopt;
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& row : table.rows) {
        if (row[*column]) {
            seen.insert(*row[*column]);
        }
    }
    return seen.size();
}

int width_for(std::size_t chars, int cap) {
    // Clamping before the cast and the product keeps a huge cell from overflowing int. The extra 1
    // lets the cap be reached: for 250, 31 characters give only 248, while 32 give 256, cut to
    // 250.
    const std::size_t limit = static_cast<std::size_t>(cap / kPixelsPerChar) + 1;
    return std::min(cap, static_cast<int>(std::min(chars, limit)) * kPixelsPerChar);
}

} // namespace

// One pass rewrites the marks and closes the gaps left by dropped rows, so no second table is
// built.
FacturarFilter apply_facturar_filter(SheetTable& table) {
    FacturarFilter result;
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (table.columns[c] == common::columns::kFacturar) {
            columns.push_back(c);
        }
    }
    if (columns.empty()) {
        return result;
    }
    result.has_column = true;
    SheetRows& rows = table.rows;
    const std::size_t before = rows.size();
    // Columns were gathered left to right, so the last entry is the rightmost.
    const std::size_t decisive = columns.back();
    // Most cells read "si" or another short word: each distinct rewritten text is stored once.
    std::unordered_map<std::string, SheetRows::Ref> rewritten;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < before; ++r) {
        for (std::size_t c : columns) {
            const CellView cell = rows.cell(r, c);
            std::string text = cell ? to_lower(common::text::trim_unicode(*cell)) : std::string();
            // A cell already in final form keeps its handle. A missing cell also yields "" but
            // must go on and get a stored text, because the test below dereferences the decisive
            // cell.
            if (cell && text == *cell) {
                continue;
            }
            auto [it, added] = rewritten.try_emplace(std::move(text), SheetRows::kMissing);
            if (added) {
                it->second = rows.store(it->first);
            }
            rows.set_ref(r, c, it->second);
        }
        // This runs after the row's marks are all rewritten, so a plain comparison is enough; the
        // accent of "sí" survives lowering and does not match.
        if (*rows.cell(r, decisive) == "si") {
            result.kept_rows.push_back(r);
            // kept never exceeds r, so a copy overwrites only rows already examined. With rows 0,
            // 2 and 3 kept, 2 moves to 1 and 3 to 2.
            if (kept != r) {
                rows.copy_row(kept, r);
            }
            ++kept;
        }
    }
    rows.truncate(kept);
    result.filtered = before - kept;
    return result;
}

PreviewCounts count_preview(const SheetTable& table) {
    PreviewCounts counts;
    counts.rows = table.rows.size();
    counts.columns = table.columns.size();
    counts.unique_ids = count_distinct(table, common::columns::kId);
    counts.unique_cbte_types = count_distinct(table, common::columns::kTipoDeCbte);
    return counts;
}

bool is_data_number_column(std::string_view name) {
    const auto& names = common::columns::kNumberColumns;
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string format_number_with_separators(double value) {
    // The largest finite double needs 309 whole digits, plus sign, point and two decimals: 313
    // characters.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (ec != std::errc()) {
        return common::numbers::shortest(value); // infinity or NaN
    }
    const std::string_view fixed(buf, static_cast<std::size_t>(end - buf));
    const bool negative = !fixed.empty() && fixed.front() == '-';
    // The sign stays out of the grouping; counted as a digit, "-123456" would become "-.123.456".
    const std::string_view digits = fixed.substr(negative ? 1 : 0);
    const std::size_t point = digits.find('.');
    if (point == std::string_view::npos) {
        return std::string(fixed); // "inf", "nan"
    }
    const std::string_view whole = digits.substr(0, point);
    std::string out;
    out.reserve(fixed.size() + whole.size() / 3);
    if (negative) {
        out += '-';
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A separator goes where the digits left are a multiple of three: in "1234567" before the
        // 2 (six left) and the 5 (three left). The i > 0 test prevents a leading one in "123456".
        if (i > 0 && (whole.size() - i) % 3 == 0) {
            out += '.';
        }
        out += whole[i];
    }
    out += ',';
    out.append(digits.substr(point + 1));
    return out;
}

std::string format_number_with_separators(CellView value) {
    if (!value) {
        return std::string();
    }
    // The text passes through a double, so digits beyond its precision, about 15 to 17 significant
    // ones, can differ from the cell's.
    if (const auto number = common::numbers::parse_decimal(*value)) {
        return format_number_with_separators(*number);
    }
    return std::string(*value);
}

int data_column_width(const SheetTable& table, std::size_t column) {
    // 25 characters already fill 200 pixels, so the scan can stop there; a name that long reads no
    // cells at all.
    const std::size_t enough = static_cast<std::size_t>(kDataWidthCap / kPixelsPerChar);
    std::size_t longest = common::text::code_points(table.columns[column]);
    for (const auto& row : table.rows) {
        if (longest >= enough) {
            break; // the width is already at its cap
        }
        const CellView cell = row[column];
        const std::size_t chars = cell ? common::text::code_points(*cell) : kMissingChars;
        longest = std::max(longest, chars);
    }
    return width_for(longest, kDataWidthCap);
}

int summary_column_width(const SummaryTable& summary, std::size_t column) {
    std::size_t longest = common::text::code_points(summary.columns[column]);
    for (const auto& row : summary.rows) {
        const SummaryCell& cell = row[column];
        // Measured on the plain value text, before any grouping that summary_display_text adds.
        const std::size_t chars = std::holds_alternative<std::monostate>(cell)
                                      ? kMissingChars
                                      : common::text::code_points(plain_value_text(cell));
        longest = std::max(longest, chars);
    }
    return width_for(longest, kSummaryWidthCap);
}

std::string summary_display_text(const SummaryTable& summary, std::size_t row, std::size_t column) {
    const SummaryCell& cell = summary.rows[row][column];
    // Only a double in a summary number column is grouped; whole numbers, even in such a column,
    // fall through to their plain text.
    if (const auto* real = std::get_if<double>(&cell)) {
        if (is_summary_number_column(summary.columns[column])) {
            return format_number_with_separators(*real);
        }
    }
    return plain_value_text(cell);
}

} // namespace sheet
