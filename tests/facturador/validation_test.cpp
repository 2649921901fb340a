// Tests of the sheet check before an invoice run.

#include "common/csv.h"
#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "facturador/validation.h"
#include "tests/support/invoice_sheet.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

using facturador::Problem;
using facturador::Validation;
using invoice_sheet::pipe_csv;
using invoice_sheet::Row;
using Severity = facturador::Problem::Severity;

namespace {

namespace chr = std::chrono;

// The day after the invoices' date (05/03/2024).
constexpr chr::year_month_day kToday{chr::year(2024), chr::March, chr::day(6)};

facturador::ValidationOptions
options(facturador::SheetSource source = facturador::SheetSource::PipeCsv) {
    facturador::ValidationOptions o;
    o.source = source;
    // A fixed day keeps the checks on past and future dates independent of the clock.
    o.today = kToday;
    return o;
}

// A sheet without any problem: invoice "1" on lines 2 and 3, invoice "2" on line 4. The
// buyer's CUIT has a correct check digit.
std::vector<Row> clean_rows() {
    // Index 0, 1 and 2 here are rows 2, 3 and 4 of the sheet, since the header is row 1. The
    // expected rows in the table below rely on this.
    return {
        invoice_sheet::row({{"ID", "1"}, {"Doc Nro", "30712345671"}}),
        invoice_sheet::row({{"ID", "1"}, {"Doc Nro", "30712345671"}, {"Descripcion", "Otro"}}),
        invoice_sheet::row({{"ID", "2"}, {"Doc Nro", "30712345671"}}),
    };
}

// "sev row id column: message" for failure output.
std::string describe(const Validation& v) {
    std::string out;
    for (const Problem& p : v.problems) {
        // "<null>" keeps a problem without an ID apart from one whose ID is an empty string, which
        // prints as nothing.
        out += std::string(p.severity == Severity::Error ? "E" : "W") + " " +
               std::to_string(p.row) + " " + p.id.value_or("<null>") + " " +
               p.column.value_or("<null>") + ": " + p.message + "\n";
    }
    return out;
}

// One case: the clean sheet with some cells of one row replaced, and the single problem that must
// result.
struct BadSheet {
    // Also becomes the name of the generated test, so it must be unique and made of letters,
    // digits and underscores.
    const char* name;
    std::size_t row_index; // which clean row gets the overrides
    Row overrides;
    // The one problem expected, or none for a sheet that is still clean.
    std::optional<Severity> severity;
    // Row as the sheet shows it, so `row_index` plus 2.
    std::size_t fila = 0;
    // Null expects a problem without an ID; "" expects one whose ID is empty, as in "no_id".
    const char* id = nullptr;
    // Null expects a problem tied to no column, such as one about the invoice's total.
    const char* column = nullptr;
    // Null leaves the wording unchecked.
    const char* message = nullptr; // the exact message, when given
};

class BadSheets : public testing::TestWithParam<BadSheet> {};

TEST_P(BadSheets, GiveExactlyTheirProblem) {
    const BadSheet& c = GetParam();
    std::vector<Row> rows = clean_rows();
    // Replaces only the named cells. The others stay clean, so a second problem could only come
    // from the change itself.
    for (const auto& [key, value] : c.overrides) {
        rows[c.row_index][key] = value;
    }
    Validation v = facturador::validate_invoice_sheet(pipe_csv(rows), options());
    if (!c.severity) {
        EXPECT_TRUE(v.problems.empty()) << describe(v);
        return;
    }
    // Exactly one problem: a fault must not also set off follow-up reports on the same row or
    // invoice.
    ASSERT_EQ(v.problems.size(), 1u) << describe(v);
    const Problem& p = v.problems[0];
    EXPECT_EQ(p.severity, *c.severity) << describe(v);
    EXPECT_EQ(p.row, c.fila) << describe(v);
    EXPECT_EQ(p.id, c.id ? std::optional<std::string>(c.id) : std::nullopt);
    EXPECT_EQ(p.column, c.column ? std::optional<std::string>(c.column) : std::nullopt);
    if (c.message) {
        EXPECT_EQ(p.message, c.message);
    }
    // Also checks that a warning is not counted as an error.
    EXPECT_EQ(v.errors(), *c.severity == Severity::Error ? 1u : 0u);
}

// Short names for the table below. The text "E" in its cells is a rate code and has nothing to do
// with this constant.
constexpr auto E = Severity::Error;
constexpr auto W = Severity::Warning;

// Several cases sit on either side of a limit. From 06/03/2024, 24/02 is 11 days back and warns,
// while 25/02 is 10 and passes, as February has 29 days that year. VAT on 12,50 at 21 % is taken
// as 2,62: 2,60 is two cents off and warns, 2,61 is one cent off and passes. For the untaxed line,
// 12,50 + 2,62 + 10 gives the total of 25,12, and its VAT of 1 makes the parts add up to 26,12.
INSTANTIATE_TEST_SUITE_P(
    Validator, BadSheets,
    testing::Values(
        BadSheet{"clean", 0, {}, std::nullopt},
        // What the run stops on.
        BadSheet{"thousands_mark",
                 1,
                 {{"Cantidad", "1.234,5"}},
                 E,
                 3,
                 "1",
                 "Cantidad",
                 "El valor \"1.234,5\" no es un número: use solo dígitos, un signo y \",\" o "
                 "\".\" como separador decimal, sin separador de miles."},
        BadSheet{"empty_number",
                 2,
                 {{"Tributos Importe", ""}},
                 E,
                 4,
                 "2",
                 "Tributos Importe",
                 "La celda está vacía y debe tener un número: escriba 0 si no corresponde."},
        BadSheet{"rate_outside_table", 1, {{"Alicuota IVA", "21"}}, E, 3, "1", "Alicuota IVA"},
        BadSheet{"rate_lower_case", 2, {{"Alicuota IVA", "e"}}, E, 4, "2", "Alicuota IVA"},
        BadSheet{"date_short",
                 2,
                 {{"Fecha del comprobante", "5/3/2024"}},
                 E,
                 4,
                 "2",
                 "Fecha del comprobante"},
        BadSheet{"date_from_a_date_cell",
                 2,
                 {{"Fecha del comprobante", "2024-03-05 00:00:00"}},
                 E,
                 4,
                 "2",
                 "Fecha del comprobante"},
        BadSheet{"date_not_in_calendar",
                 2,
                 {{"Fecha del comprobante", "30/02/2024"}},
                 E,
                 4,
                 "2",
                 "Fecha del comprobante",
                 "La fecha \"30/02/2024\" de \"Fecha del comprobante\" no existe en el "
                 "calendario: corríjala (DD/MM/AAAA)."},
        BadSheet{"service_date_bad",
                 2,
                 {{"Concepto", "2"}, {"Fecha Desde", "2024-03-01"}},
                 E,
                 4,
                 "2",
                 "Fecha Desde"},
        // Who issues and to whom.
        BadSheet{"cuit_empty",
                 2,
                 {{"CUIT Representado", ""}},
                 E,
                 4,
                 "2",
                 "CUIT Representado",
                 "El CUIT del representado está vacío. Los archivos de la factura quedarían "
                 "fuera de toda carpeta de CUIT y nunca tendrían PDF."},
        BadSheet{"cuit_ten_digits",
                 2,
                 {{"CUIT Representado", "2011111111"}},
                 E,
                 4,
                 "2",
                 "CUIT Representado",
                 "El CUIT del representado \"2011111111\" no tiene 11 dígitos: escríbalo sin "
                 "guiones, puntos ni espacios."},
        BadSheet{"cuit_wrong_digit",
                 2,
                 {{"CUIT Representado", "20111111113"}},
                 E,
                 4,
                 "2",
                 "CUIT Representado",
                 "El CUIT del representado \"20111111113\" tiene el dígito verificador "
                 "equivocado (con esos primeros diez dígitos terminaría en 2): revise el "
                 "número."},
        BadSheet{"cuit_with_dashes",
                 2,
                 {{"CUIT Representado", "20-11111111-2"}},
                 E,
                 4,
                 "2",
                 "CUIT Representado"},
        BadSheet{"buyer_cuit_wrong_digit",
                 2,
                 {{"Doc Nro", "30712345678"}},
                 E,
                 4,
                 "2",
                 "Doc Nro",
                 "El CUIT del receptor (Doc Tipo 80) \"30712345678\" tiene el dígito "
                 "verificador equivocado (con esos primeros diez dígitos terminaría en 1): "
                 "revise el número."},
        BadSheet{"buyer_cuil_empty",
                 2,
                 {{"Tipo de Cbte", "6"}, {"Doc Tipo", "86"}, {"Doc Nro", ""}},
                 E,
                 4,
                 "2",
                 "Doc Nro",
                 "El CUIL del receptor (Doc Tipo 86) está vacío."},
        BadSheet{"buyer_dni_not_checked",
                 2,
                 {{"Tipo de Cbte", "6"}, {"Doc Tipo", "96"}, {"Doc Nro", "12345678"}},
                 std::nullopt},
        // The service rejects a total that is not the sum of its parts.
        BadSheet{"untaxed_item_with_vat",
                 1,
                 {{"Alicuota IVA", "NG"}, {"Neto", "10"}, {"IVA", "1"}},
                 E,
                 3,
                 "1",
                 "IVA",
                 "La línea es No Gravado y lleva IVA 1,00: el total de la factura (ImpTotal "
                 "25,12) no coincidiría con la suma de no gravado, neto, exento, tributos e IVA "
                 "(26,12) y el servicio la rechazará. Ponga el IVA en 0 o use la alícuota que "
                 "corresponde."},
        BadSheet{"exempt_item_without_vat", 1, {{"Alicuota IVA", "E"}, {"IVA", "0"}}, std::nullopt},
        // Probable mistakes.
        BadSheet{"header_disagrees",
                 1,
                 {{"Doc Nro", "20111111112"}},
                 W,
                 3,
                 "1",
                 "Doc Nro",
                 "Difiere de la primera fila de la factura (fila 2): aquí dice \"20111111112\" "
                 "y allí \"30712345671\". La factura usa el valor de la primera fila."},
        BadSheet{"total_negative",
                 2,
                 {{"Neto", "-12,50"}, {"IVA", "-2,63"}},
                 W,
                 4,
                 "2",
                 nullptr,
                 "El total de la factura es -15,12: revise los importes."},
        BadSheet{"quantity_zero", 1, {{"Cantidad", "0"}}, W, 3, "1", "Cantidad"},
        BadSheet{"vat_not_at_rate",
                 1,
                 {{"IVA", "2,60"}},
                 W,
                 3,
                 "1",
                 "IVA",
                 "El IVA 2,60 no es el 21 % del neto 12,50 (sería 2,62): revise el IVA de la "
                 "línea."},
        BadSheet{"vat_within_a_cent", 1, {{"IVA", "2,61"}}, std::nullopt},
        BadSheet{"tribute_only_row",
                 1,
                 {{"Cantidad", "0"},
                  {"Precio unitario", "0"},
                  {"Neto", "0"},
                  {"IVA", "0"},
                  {"Tributos ID", "7"},
                  {"Tributos Descripcion", "IIBB"},
                  {"Tributos Base", "12,5"},
                  {"Tributos Alicuota", "3"},
                  {"Tributos Importe", "0,38"}},
                 std::nullopt},
        BadSheet{"date_in_the_future",
                 2,
                 {{"Fecha del comprobante", "07/03/2024"}},
                 W,
                 4,
                 "2",
                 "Fecha del comprobante"},
        BadSheet{"goods_eleven_days_back",
                 2,
                 {{"Fecha del comprobante", "24/02/2024"}},
                 W,
                 4,
                 "2",
                 "Fecha del comprobante",
                 "La fecha del comprobante es de hace 11 días: para productos (concepto 1) el "
                 "servicio de facturación suele aceptar hasta 10 días hacia atrás."},
        BadSheet{"goods_ten_days_back", 2, {{"Fecha del comprobante", "25/02/2024"}}, std::nullopt},
        BadSheet{"services_eleven_days_back",
                 2,
                 {{"Concepto", "2"}, {"Fecha del comprobante", "24/02/2024"}},
                 std::nullopt},
        BadSheet{"service_due_date_empty",
                 2,
                 {{"Concepto", "3"}, {"Vencimiento", ""}},
                 W,
                 4,
                 "2",
                 "Vencimiento"},
        BadSheet{"concept_unknown", 2, {{"Concepto", "4"}}, W, 4, "2", "Concepto"},
        BadSheet{"credit_note_without_voucher",
                 2,
                 {{"Tipo de Cbte", "3"}},
                 W,
                 4,
                 "2",
                 "Tipo Cbte Asociado"},
        BadSheet{"credit_note_with_voucher",
                 2,
                 {{"Tipo de Cbte", "3"},
                  {"Tipo Cbte Asociado", "1"},
                  {"Punto de Venta Cbte Asociado", "3"},
                  {"Nro Cbte Asociado", "15"}},
                 std::nullopt},
        BadSheet{"invoice_a_to_a_dni",
                 2,
                 {{"Doc Tipo", "96"}, {"Doc Nro", "12345678"}},
                 W,
                 4,
                 "2",
                 "Doc Tipo"},
        BadSheet{"no_id", 2, {{"ID", ""}}, W, 4, "", "ID"},
        BadSheet{"row_not_kept_is_not_checked",
                 2,
                 {{"Facturar", "no"}, {"CUIT Representado", "1"}, {"Neto", "x"}},
                 std::nullopt}),
    [](const testing::TestParamInfo<BadSheet>& info) { return std::string(info.param.name); });

// Faults of the sheet as a whole: a missing column is reported on row 1 without an ID, and a sheet
// with nothing to invoice gets a warning rather than an error.
TEST(Validator, SheetFaultsOutsideRowsAreOnTheHeaderLine) {
    std::vector<std::string> header = invoice_sheet::columns();
    // The name must match a column exactly: if find returned end(), the erase would be undefined
    // behaviour.
    header.erase(std::find(header.begin(), header.end(), "Tributos Importe"));
    Validation v = facturador::validate_invoice_sheet(pipe_csv(clean_rows(), header), options());
    ASSERT_EQ(v.problems.size(), 1u) << describe(v);
    EXPECT_EQ(v.problems[0].row, 1u);
    EXPECT_EQ(v.problems[0].id, std::nullopt);
    EXPECT_EQ(v.problems[0].column, "Tributos Importe");
    EXPECT_EQ(v.problems[0].message,
              "Falta la columna \"Tributos Importe\": agréguela al encabezado con ese nombre "
              "exacto.");

    // Starts again from the full header, so that the column removed above does not add a second
    // problem.
    header = invoice_sheet::columns();
    header.erase(header.begin()); // no "Facturar": the run issues nothing
    v = facturador::validate_invoice_sheet(pipe_csv(clean_rows(), header), options());
    ASSERT_EQ(v.problems.size(), 1u) << describe(v);
    EXPECT_EQ(v.problems[0].severity, W);
    EXPECT_EQ(v.problems[0].column, std::nullopt);
    EXPECT_EQ(v.invoices, 0u);

    // Here the "Facturar" column exists but keeps no row, so the warning can name it; without the
    // column, above, the problem names none.
    std::vector<Row> rows = clean_rows();
    for (Row& r : rows) {
        r["Facturar"] = "no";
    }
    v = facturador::validate_invoice_sheet(pipe_csv(rows), options());
    ASSERT_EQ(v.problems.size(), 1u) << describe(v);
    EXPECT_EQ(v.problems[0].column, "Facturar");
    EXPECT_EQ(v.errors(), 0u);
}

// Five problems in four rows: checking goes on after a fault, both within a row (row 4 has two)
// and into later rows. The short row gives one problem, at its first missing column, not one for
// each absent cell.
TEST(Validator, CollectsEveryProblemSortedByRowErrorsFirst) {
    std::string csv = pipe_csv({
        invoice_sheet::row({{"ID", "1"}, {"Doc Nro", "30712345671"}, {"Cantidad", "0"}}),
        invoice_sheet::row({{"ID", "1"}, {"Doc Nro", "30712345671"}, {"Neto", "x"}}),
        invoice_sheet::row(
            {{"ID", "2"}, {"Doc Nro", "30712345671"}, {"IVA", "y"}, {"Alicuota IVA", "7"}}),
    });
    // A short row of invoice "3".
    csv += "si|3|20111111112|Empresa\n";
    Validation v = facturador::validate_invoice_sheet(csv, options());
    EXPECT_EQ(describe(v),
              "W 2 1 Cantidad: La cantidad es 0 en una línea con importes.\n"
              "E 3 1 Neto: El valor \"x\" no es un número: use solo dígitos, un signo y \",\" o "
              "\".\" como separador decimal, sin separador de miles.\n"
              "E 4 2 IVA: El valor \"y\" no es un número: use solo dígitos, un signo y \",\" o "
              "\".\" como separador decimal, sin separador de miles.\n"
              "E 4 2 Alicuota IVA: La alícuota de IVA \"7\" no figura en la tabla de alícuotas: "
              "use 3 (0 %), 9 (2,5 %), 8 (5 %), 4 (10,5 %), 5 (21 %), 6 (27 %), NG (no "
              "gravado), E (exento), M (monotributo) o N/A (no aplica).\n"
              "E 5 3 Condicion IVA: La fila termina antes de la columna \"Condicion IVA\": "
              "complete las celdas que faltan.\n")
        << describe(v);
    EXPECT_EQ(v.errors(), 4u);
    EXPECT_EQ(v.warnings(), 1u);
    // Rows and invoices with faults are counted too: IDs 1, 2 and 3 over four rows.
    EXPECT_EQ(v.invoices, 3u);
    EXPECT_EQ(v.rows, 4u);
}

// Invoices whose rows interleave: the checks made once the sheet is read (a quantity of 0, a
// type A invoice without a CUIT) land on rows before and after the faults found while reading
// (a net amount that is not a number), and the sort has to bring them all in row order,
// errors first within a row, none lost or doubled.
TEST(Validator, ProblemsFoundWhileReadingAndAfterwardsComeOutInRowOrder) {
    std::vector<Row> rows;
    std::size_t not_numbers = 0;
    std::size_t zero_quantities = 0;
    for (int r = 0; r < 120; ++r) {
        // The remainder by 7 as ID spreads each invoice over rows seven apart, so going through
        // the problems by invoice would not give them in row order.
        Row row = invoice_sheet::row({{"ID", std::to_string(r % 7)}, {"Doc Nro", "30712345671"}});
        // Each row gets one of the two faults, never both: r = 0, 3, ..., 117 gives 40 bad
        // amounts, and the other 80 rows have a quantity of 0.
        if (r % 3 == 0) {
            row["Neto"] = "x";
            ++not_numbers;
        } else {
            row["Cantidad"] = "0";
            ++zero_quantities;
        }
        // These are the rows of invoice "2". The change goes into each of them, so that its header
        // cells agree and no row is reported for differing from the first.
        if (r % 7 == 2) {
            row["Tipo de Cbte"] = "1";
            row["Doc Tipo"] = "96";
        }
        rows.push_back(row);
    }
    const Validation v = facturador::validate_invoice_sheet(pipe_csv(rows), options());
    std::size_t seen_not_numbers = 0;
    std::size_t seen_zero_quantities = 0;
    for (std::size_t i = 0; i < v.problems.size(); ++i) {
        const Problem& p = v.problems[i];
        EXPECT_FALSE(p.message.empty()) << i;
        if (i > 0) {
            const Problem& q = v.problems[i - 1];
            // Neighbours may share a row, but then a warning must not stand before an error.
            // Checking each adjacent pair is enough to prove the order of the whole list.
            EXPECT_TRUE(q.row < p.row || (q.row == p.row && !(q.severity == Severity::Warning &&
                                                              p.severity == Severity::Error)))
                << "problem " << i << "\n"
                << describe(v);
        }
        // The two kinds are told apart by their wording, so a change to these messages has to be
        // made here as well.
        seen_not_numbers += p.message.find("no es un número") != std::string::npos ? 1 : 0;
        seen_zero_quantities += p.message.rfind("La cantidad es 0", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(seen_not_numbers, not_numbers);
    EXPECT_EQ(seen_zero_quantities, zero_quantities);
}

TEST(Validator, TextThatIsNotUtf8IsReportedLineByLine) {
    std::string csv = pipe_csv(clean_rows());
    // Break lines 3 and 4.
    std::size_t third = csv.find('\n', csv.find('\n') + 1) + 1;
    // 0xC3 opens a two-byte sequence, and the plain ASCII character that starts the row cannot
    // complete it.
    csv.insert(third, "\xC3");
    csv.insert(csv.find('\n', third) + 1, "\xFF");
    Validation v = facturador::validate_invoice_sheet(csv, options());
    // Two problems show that the check does not give up at the first broken line.
    ASSERT_EQ(v.problems.size(), 2u) << describe(v);
    EXPECT_EQ(v.problems[0].row, 3u);
    EXPECT_EQ(v.problems[1].row, 4u);
    EXPECT_EQ(v.problems[0].column, std::nullopt);
    EXPECT_EQ(v.errors(), 2u);
}

TEST(Validator, RowsAreNumberedByRecordNotByLine) {
    std::vector<Row> rows = clean_rows();
    rows[0]["Descripcion"] = "dos\nlíneas";
    rows[2]["Neto"] = "x";
    const std::string csv = pipe_csv(rows);
    Validation as_csv = facturador::validate_invoice_sheet(csv, options());
    // The same text is checked as a converted workbook; the source must not change the row
    // numbers.
    Validation as_workbook = facturador::validate_invoice_sheet(
        csv, options(facturador::SheetSource::ConvertedWorkbook));
    ASSERT_EQ(as_csv.problems.size(), 1u) << describe(as_csv);
    ASSERT_EQ(as_workbook.problems.size(), 1u) << describe(as_workbook);
    // The fourth row as a spreadsheet program shows it, though it begins on line 5.
    EXPECT_EQ(as_csv.problems[0].row, 4u);
    EXPECT_EQ(as_workbook.problems[0].row, 4u);
    // Either way, a view of the loaded sheet finds it as its fourth row.
    EXPECT_EQ(as_csv.problems[0].position, 4u);
    EXPECT_EQ(as_workbook.problems[0].position, 4u);
}

// The digit comes from the weights 5, 4, 3, 2, 7, 6, 5, 4, 3, 2 and the remainder by 11. For
// 2011111111 the sum is 42, the remainder 9 and the digit 11 - 9 = 2.
TEST(CuitCheckDigit, ValidWrongShortAndLetters) {
    struct Case {
        const char* cuit;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"20111111112", true},
             {"30712345671", true},
             {"27000000006", true},  // remainder 5: digit 6
             {"20400000000", true},  // remainder 0: digit 0
             {"20111111113", false}, // wrong digit
             {"30712345678", false},
             {"2011111111", false},   // 10 digits
             {"201111111122", false}, // 12 digits
             {"2011111111A", false},  // letters
             {"2O111111112", false},
             {"", false},
             {"20-11111111-2", false},
         }) {
        EXPECT_EQ(facturador::is_valid_cuit(c.cuit), c.valid) << c.cuit;
    }
    // Sums that leave remainder 1 have no digit: no such CUIT exists.
    EXPECT_EQ(facturador::cuit_check_digit("2000000001"), std::nullopt); // 10 + 2 = 12
    // Writing a 0 in place of the digit that does not exist must not make the number valid.
    EXPECT_FALSE(facturador::is_valid_cuit("20000000010"));
    EXPECT_EQ(facturador::cuit_check_digit("2011111111"), 2);
}

// ---- The validator and the run agree -------------------------------------------------------

// Where the run stops on a sheet: the line and column its reading names, or the ID whose
// document it cannot build. Unset when the run reads and builds every invoice.
struct RunStop {
    std::size_t line = 0; // 0 when the stop names an ID instead
    // Empty when the run's message names no column; any column is then accepted in the comparison.
    std::string column;
    std::string id;
    std::string message;
};

// The row (the record's position, the header being 1) of the record that begins on `line`;
// `line` itself when no record begins there.
std::size_t row_of_line(const std::string& csv, std::size_t line) {
    common::csv::Reader reader(csv, common::csv::kPipe);
    std::vector<std::string> fields;
    // Counts the header as row 1. After next(), line() is compared as the line where that record
    // begins, which falls behind the row count once a cell holds a line break.
    for (std::size_t row = 1; reader.next(fields); ++row) {
        if (reader.line() == line) {
            return row;
        }
    }
    return line;
}

// Goes through the same two steps as a run, without sending: it reads the whole sheet, then builds
// each document in table order. The first error met is the answer.
std::optional<RunStop> where_the_run_stops(const std::string& csv) {
    facturador::InvoiceTable table;
    try {
        table = facturador::read_invoice_records_from_text(csv);
    } catch (const common::Error& e) {
        RunStop stop;
        stop.message = e.what();
        std::smatch m;
        // The place is taken out of the error's text, so this depends on its wording. If "línea"
        // were renamed, `line` would stay 0 and the stop would be compared by ID instead.
        if (std::regex_search(stop.message, m, std::regex("línea ([0-9]+)"))) {
            stop.line = std::stoul(m[1]);
        }
        if (std::regex_search(stop.message, m, std::regex("columna \"([^\"]+)\""))) {
            stop.column = m[1];
        }
        if (stop.message.rfind("Falta la columna", 0) == 0) {
            stop.line = 1;
        }
        return stop;
    }
    for (auto& [id, record] : table) {
        try {
            // The document is thrown away; what matters is whether building it throws.
            facturador::build_request_document(record, "t", "s", true);
        } catch (const common::Error& e) {
            return RunStop{0, "Alicuota IVA", id, e.what()};
        }
    }
    return std::nullopt;
}

// Documents the run would send, in order, as compact JSON.
std::vector<std::string> documents(facturador::InvoiceTable table) {
    std::vector<std::string> out;
    for (auto& [id, record] : table) {
        // The ID in front makes a difference in order or in IDs visible, not just one in the
        // documents.
        out.push_back(id + " " +
                      common::json::write_compact(
                          facturador::build_request_document(record, "t", "s", true)));
    }
    return out;
}

// Counts the faults reported while reading and ignores the rows, since the resulting table is
// compared separately.
class Recorder : public facturador::ReadObserver {
public:
    std::size_t faults = 0;
    void fault(const facturador::ReadFault&) override { ++faults; }
    void kept_row(const facturador::KeptRow&) override {}
};

// Checks one sheet in both steps. If the validator finds no error, the run must go through; if the
// run stops, one of the validator's errors must name the same place. The reverse is not required:
// the validator may report errors, such as a wrong CUIT digit, on a sheet the run accepts.
void expect_agreement(const std::string& csv, const std::string& label) {
    SCOPED_TRACE(label + "\n" + csv);
    Validation v = facturador::validate_invoice_sheet(csv, options());
    std::optional<RunStop> stop = where_the_run_stops(csv);
    if (v.errors() == 0) {
        // The text after the check is evaluated only when the check fails, which is when `stop`
        // holds a value, so reading its message here is valid.
        EXPECT_FALSE(stop.has_value()) << "the run stops: " << stop->message << "\n" << describe(v);
    }
    if (!stop) {
        // Reading that goes on past faults reads a sheet without faults exactly as the run.
        Recorder recorder;
        facturador::InvoiceTable observed =
            facturador::read_invoice_records_observed(csv, recorder);
        EXPECT_EQ(recorder.faults, 0u);
        // Compares the documents rather than the tables, so that what would be sent is what has to
        // match.
        EXPECT_EQ(documents(std::move(observed)),
                  documents(facturador::read_invoice_records_from_text(csv)));
        return;
    }
    bool found = false;
    for (const Problem& p : v.problems) {
        // A warning at the right place is not enough: the user could go ahead with the run and
        // have it stop.
        if (p.severity != Severity::Error) {
            continue;
        }
        if (stop->line != 0) {
            // The run names the line where a row begins; the check, the row as a spreadsheet
            // shows it (a line that is not UTF-8 belongs to no row and keeps its line).
            const bool by_line = stop->message.find("UTF-8") != std::string::npos;
            const std::size_t row = by_line ? stop->line : row_of_line(csv, stop->line);
            // One match is enough, because the validator may list further errors that the run
            // never reached.
            found = found || (p.row == row && (stop->column.empty() || p.column == stop->column));
        } else {
            // A stop while building knows the invoice but not the row, so ID and column have to
            // do.
            found = found || (p.id == stop->id && p.column == stop->column);
        }
    }
    EXPECT_TRUE(found) << "the run stops: " << stop->message << "\n" << describe(v);
}

TEST(ValidatorAndRun, AgreeOnTheBadSheets) {
    std::vector<Row> rows = clean_rows();
    expect_agreement(pipe_csv(rows), "clean");
    rows[1]["Neto"] = "1.234,5";
    expect_agreement(pipe_csv(rows), "number");
    // Back to clean rows, so that the bad number of the previous sheet does not stop the run
    // before the empty rate is reached.
    rows = clean_rows();
    rows[2]["Alicuota IVA"] = "";
    expect_agreement(pipe_csv(rows), "empty rate");
    std::vector<std::string> header = invoice_sheet::columns();
    header.erase(header.begin() + 5);
    expect_agreement(pipe_csv(clean_rows(), header), "missing column");
    // The two short rows differ in "Facturar": the first is to be invoiced and the second is not.
    // Validator and run must treat each one alike.
    expect_agreement(pipe_csv(clean_rows()) + "si|9|20111111112\n", "short row");
    expect_agreement(pipe_csv(clean_rows()) + "no\n", "short row not kept");
    // Joins a byte order mark at the start with a broken byte in the last line.
    expect_agreement("\xEF\xBB\xBF" + pipe_csv(clean_rows()) + "si|9\xFF\n", "not UTF-8");
}

// Sheets made by random edits of the clean one (fixed seed): every edit the run or the service
// could trip on, several per sheet.
TEST(ValidatorAndRun, AgreeOnGeneratedSheets) {
    // Near misses on purpose: numbers with thousands marks, spaces or exponents, rates in the
    // wrong case or spelled out, and cells with a separator or a line break, which need quoting.
    const std::vector<std::string> values = {
        "",         "x", "1.234,5", "1,234.5",    " 3 ", "-0", "1e3",         "21",   "e",    "NG",
        "E",        "M", "N/A",     "No Gravado", "5",   "3",  "si",          "SI",   " si ", "no",
        "5/3/2024", "0", "12,50",   "2,63",       "'",   "|",  "20111111113", "a\nb",
    };
    // The generator's sequence is fixed by the standard, but the distribution's is not, so another
    // standard library may produce other sheets from the same seed.
    std::mt19937 random(20240305);
    auto pick = [&](std::size_t n) {
        // Gives 0 to n - 1. `n` must not be 0, or the upper bound would wrap around.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const std::vector<std::string>& columns = invoice_sheet::columns();
    int run_stopped = 0;
    int run_went_through = 0;
    for (int sheet = 0; sheet < 400; ++sheet) {
        std::vector<Row> rows = clean_rows();
        // Adds up to two copies of existing rows under an ID from 1 to 4, so they may extend an
        // invoice, interleave with another or start a new one.
        for (int extra = static_cast<int>(pick(3)); extra > 0; --extra) {
            Row r = rows[pick(rows.size())];
            r["ID"] = std::to_string(pick(4) + 1);
            rows.push_back(r);
        }
        std::vector<std::string> header = columns;
        // One to four edits. They may fall on the same cell, where the last one wins.
        for (std::size_t edits = pick(4) + 1; edits > 0; --edits) {
            Row& r = rows[pick(rows.size())];
            r[columns[pick(columns.size())]] = values[pick(values.size())];
        }
        if (pick(8) == 0) {
            // The index starts at 1, so the first column, "Facturar", is never removed: without it
            // nothing is invoiced and the sheet would test little.
            header.erase(header.begin() + static_cast<long>(1 + pick(header.size() - 1)));
        }
        std::string csv = pipe_csv(rows, header);
        if (pick(6) == 0) {
            // Cut the last row short.
            csv.resize(csv.size() - 1);
            // With the final newline gone, cutting at the last separator removes it and what
            // follows, which leaves the row one cell short.
            csv.resize(csv.rfind('|'));
            csv += "\n";
        }
        expect_agreement(csv, "sheet " + std::to_string(sheet));
        // Stops at the first sheet that disagrees, since one sheet with its trace is easier to
        // study than hundreds.
        if (HasFailure()) {
            return;
        }
        ++(where_the_run_stops(csv) ? run_stopped : run_went_through);
    }
    // Both sides of the agreement were exercised.
    EXPECT_GT(run_stopped, 100);
    EXPECT_GT(run_went_through, 50);
}

} // namespace
