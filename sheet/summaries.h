// The sales summaries of a sheet table (per represented taxpayer, per type, per client).

#pragma once

#include "common/sheet_columns.h"
#include "sheet/sheet.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

// Sales summaries of a sheet table: invoice totals per invoice (rows of one ID under one group
// key), then per group the total, largest, smallest (and, per client, the count and mean).
// Pure functions over a table that they never change; no Qt.
//
// A repeated column name (two "Neto" columns, two "CUIT Representado" columns) is read from
// its last (rightmost) column, the one the invoice run reads, so a summary adds up what would
// be invoiced.
namespace sheet {

// A summary cell: missing, a text, a double or a whole number.
using SummaryCell = std::variant<std::monostate, std::string, double, long long>;

// Ordered column names and rows. Empty (no columns, no rows) means "cannot be computed from
// this sheet".
struct SummaryTable {
    std::vector<std::string> columns;
    std::vector<std::vector<SummaryCell>> rows;

    bool empty() const { return columns.empty(); }
    bool operator==(const SummaryTable&) const = default;
};

// Result column names (the first is the sheet's own column's).
inline constexpr const char* kColCuit = common::columns::kCuitRepresentado.data();
inline constexpr const char* kColRepresentado = "Representado";
inline constexpr const char* kColTipo = "Tipo de Comprobante";
inline constexpr const char* kColClienteDoc = "Cliente Doc Nro";
inline constexpr const char* kColClienteNombre = "Cliente Denominación";
inline constexpr const char* kColTotal = "Total Ventas";
inline constexpr const char* kColMaxima = "Factura Máxima";
inline constexpr const char* kColMinima = "Factura Mínima";
inline constexpr const char* kColPromedio = "Factura Promedio";
inline constexpr const char* kColUnicas = "Facturas Únicas";

// Amount of one cell, accepting both decimal conventions with thousands marks; never fails.
// missing, "", "abc", "$ 5" -> 0; "1.234,56" and "1,234.56" -> 1234.56; "1.234.567" -> 1234567;
// "1.234" and "1,234" -> 1.234 (a single mark is the decimal mark); "1,234,567" -> 0 (the
// commas become points: no number); "12.5.3" -> 1253; " 12 " -> 12; "1e3" -> 1000; ".5" -> 0.5.
// A magnitude beyond the largest double reads as 0, so no sum turns into infinity or NaN.
double _coerce_to_float(CellView cell);

// The text that names a group: trimmed of Unicode white space, then every character of the
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs removed, except U+0020.
// missing -> ""; "ACME\u00a0SA" -> "ACMESA"; "Ñandú SA\t" -> "Ñandú SA";
// "\u200b Mar" -> " Mar" (the zero-width space goes after trimming, the blank stays).
std::string _sanitize_display_text(CellView cell);

// Two decimals the way the summaries round: x * 100, nearest whole number with ties to even,
// / 100, each step in double arithmetic. 2.675 -> 2.68 (267.5 is exact), 1.005 -> 1.0,
// 0.125 -> 0.12, 0.375 -> 0.38, 1.115 -> 1.12.
double round_cents(double value);

// Per represented taxpayer: "CUIT Representado", "Representado", "Total Ventas",
// "Factura Máxima", "Factura Mínima"; largest total first.
SummaryTable _build_summary_by_representado(const SheetTable& table);

// Per represented taxpayer and invoice type: "CUIT Representado", "Representado",
// "Tipo de Comprobante", "Total Ventas", "Factura Máxima", "Factura Mínima"; CUIT ascending
// (missing last), then largest total first.
SummaryTable _build_summary_by_representado_and_type(const SheetTable& table);

// Per represented taxpayer and client: "CUIT Representado", "Representado", "Cliente Doc Nro",
// "Cliente Denominación", "Total Ventas", "Facturas Únicas", "Factura Máxima",
// "Factura Mínima", "Factura Promedio"; largest total first.
SummaryTable _build_client_summary(const SheetTable& table);

// The three summaries of one table, computed together so that the amounts and the shared
// keys (CUIT, name, ID) are read once; each equals what its builder above returns.
struct Summaries {
    SummaryTable by_representado;
    SummaryTable by_representado_and_type;
    SummaryTable by_client;
};
Summaries build_summaries(const SheetTable& table);

// Keeps only the columns the summaries read (every column bearing one of their names, in
// order), so that a large sheet's other cells are let go before the summaries are built;
// build_summaries gives the same after it.
void keep_summary_columns(SheetTable& table);

// True for the amount columns of a summary ("Total Ventas", "Factura Máxima", "Factura Mínima",
// "Factura Promedio"), the ones shown in the number display format.
bool is_summary_number_column(const std::string& name);

// The plain text of a summary cell: a text as it is, a whole number its digits, a double its
// shortest round-trip text with ".0" on whole values (1234.5, 2.0); missing -> "".
std::string plain_value_text(const SummaryCell& cell);

} // namespace sheet
