// The data preview's view of a sheet table (filter, counts, number display, widths), shared by the
// window and the CLI.

#pragma once

#include "sheet/sheet.h"
#include "sheet/summaries.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The data preview's view of a sheet table, shared by the preview window and quenfa-cli: the
// "Facturar" filter, the counts of the information area, the number display format and the
// column widths. No Qt.
namespace sheet {

// Rows put into the data tab's view; the whole table is still summarised and exported.
inline constexpr std::size_t kPreviewDataRows = 1000;

struct FacturarFilter {
    bool has_column = false;  // the table has a "Facturar" column
    std::size_t filtered = 0; // rows dropped
    // With the column: the index each kept row had before the filter, ascending (a view of
    // the filtered table finds a row of the source sheet there). Empty without the column,
    // every row being kept where it was.
    std::vector<std::size_t> kept_rows;
};

// Keeps the rows marked for invoicing, in their order. Every "Facturar" cell becomes its text
// trimmed and in lower case (missing -> ""), and a row stays when it reads exactly "si":
// " SI ", "Si", "si" stay; "sí", "yes", "1", missing go. A table without the column is left
// whole (filtered 0). With a repeated "Facturar" every such column is rewritten and the last
// (rightmost) one decides, as in the invoice run.
FacturarFilter apply_facturar_filter(SheetTable& table);

// The counts of the preview's information area.
struct PreviewCounts {
    std::size_t rows = 0;
    std::size_t columns = 0;                      // a repeated name counted each time
    std::optional<std::size_t> unique_ids;        // distinct "ID" texts, when the column exists
    std::optional<std::size_t> unique_cbte_types; // distinct "Tipo de Cbte" texts, likewise
};
// Missing cells are not counted; a repeated name is counted on its last column.
PreviewCounts count_preview(const SheetTable& table);

// True for the data columns shown in the number display format: "IVA", "Neto", "Cantidad",
// "Subtotal", "Bonificacion", "Tributos Base", "Precio unitario", "Tributos Importe".
bool is_data_number_column(std::string_view name);

// Number display: two decimals correctly rounded from the exact double (ties to even), "."
// between groups of three, "," before the decimals. A text is read with "." as the decimal
// mark (sign, exponent, blanks around allowed); a text that does not read so comes back as it
// is; missing -> "".
// 1234567.891 -> "1.234.567,89"; "1234.5" -> "1.234,50"; "2.675" -> "2,67"; "0.125" -> "0,12";
// "-0.001" -> "-0,00"; "1e3" -> "1.000,00"; "1.234,5" -> "1.234,5"; "abc" -> "abc".
std::string format_number_with_separators(double value);
std::string format_number_with_separators(CellView value);

// Data tab width in pixels: min(200, 8 * max(characters of the name, characters of the
// column's longest cell over the whole table)); a missing cell counts 3.
int data_column_width(const SheetTable& table, std::size_t column);

// Summary width in pixels: min(250, 8 * max(characters of the name, characters of the longest
// plain value text)); a missing cell counts 3.
int summary_column_width(const SummaryTable& summary, std::size_t column);

// The text a summary view shows: amounts in the number display format, whole numbers as
// digits, texts as they are, missing as "".
std::string summary_display_text(const SummaryTable& summary, std::size_t row, std::size_t column);

} // namespace sheet
