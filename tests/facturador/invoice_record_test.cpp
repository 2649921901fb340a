// Tests of the invoice records read from a pipe CSV.

#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

using facturador::InvoiceRecord;
using facturador::InvoiceTable;
using facturador::RateValue;
using facturador::read_invoice_records_from_text;
using invoice_sheet::pipe_csv;
using invoice_sheet::row;

namespace {

// The order of the result is part of what tests check: iterating the table yields invoices by
// their first kept row, not sorted, so rows 7, 8, 07 give exactly that sequence.
std::vector<std::string> ids_of(const InvoiceTable& table) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : table) {
        ids.push_back(id);
    }
    return ids;
}

// The message of the common::Error that reading `text` throws ("" when it does not throw).
std::string read_error(const std::string& text) {
    try {
        // The returned table is dropped because only the failure matters here. An exception of
        // another type is not caught and fails the calling test, so a wrong error type cannot pass
        // as an empty message.
        read_invoice_records_from_text(text);
    } catch (const common::Error& e) {
        return e.what();
    }
    return "";
}

} // namespace

// The two lookups are not exact inverses. rate_value accepts any text and hands back an unknown
// code unchanged as text, while rate_code answers nullopt for a value that the table does not
// hold.
TEST(RateTable, BothLookups) {
    EXPECT_EQ(facturador::rate_value("5"), RateValue(21.0));
    EXPECT_EQ(facturador::rate_value("3"), RateValue(0.0));
    EXPECT_EQ(facturador::rate_value("4"), RateValue(10.5));
    EXPECT_EQ(facturador::rate_value("NG"), RateValue(std::string("No Gravado")));
    EXPECT_EQ(facturador::rate_value("N/A"), RateValue(std::string("No Aplica")));
    // Codes match byte for byte: lower case "e" and " 5" with its space are both unknown, so each
    // comes back as it was written instead of being trimmed or folded to a known code.
    EXPECT_EQ(facturador::rate_value("e"), RateValue(std::string("e")));
    EXPECT_EQ(facturador::rate_value(" 5"), RateValue(std::string(" 5")));

    EXPECT_EQ(facturador::rate_code(21.0), "5");
    EXPECT_EQ(facturador::rate_code(2.5), "9");
    EXPECT_EQ(facturador::rate_code(std::string("Monotributo")), "M");
    EXPECT_EQ(facturador::rate_code(std::string("No Aplica")), "N/A");
    // The type of the value takes part in the match. The text "21" is not the number 21.0, and "5"
    // is a code rather than a value, so neither finds an entry.
    EXPECT_EQ(facturador::rate_code(std::string("21")), std::nullopt);
    EXPECT_EQ(facturador::rate_code(std::string("5")), std::nullopt);
    EXPECT_EQ(facturador::rate_code(22.0), std::nullopt);
    EXPECT_EQ(facturador::iva_alicuotas().size(), 10u);
    EXPECT_STREQ(facturador::iva_alicuotas().front().code, "3");
}

// A row built with no overrides takes the defaults of the sheet helper, so the expected values
// below are those defaults after reading. Changing a default there changes the figures that this
// test and several others rely on.
TEST(ReadInvoiceRecords, OneRowGivesHeaderItemAndTotals) {
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({row({})}));
    ASSERT_EQ(ids_of(table), std::vector<std::string>{"1"});
    const InvoiceRecord& r = *table.find("1");
    EXPECT_EQ(r.CUIT_Representado, "20111111112");
    EXPECT_EQ(r.Denominacion_Representado, "Empresa Ñandú SA");
    EXPECT_EQ(r.fecha, "05/03/2024");
    EXPECT_EQ(r.doc_nro, "30712345678");
    EXPECT_EQ(r.responsable_receptor, "1");
    EXPECT_EQ(r.domicilio_receptor, "Calle 2");
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].Descripcion, "Producto");
    // Quantities and totals remember whether they are an integer or a double. A quantity read from
    // a cell is a double even when its value is whole, as with 1.0 here.
    EXPECT_FALSE(r.items[0].Cantidad.is_integer());
    EXPECT_EQ(r.items[0].Cantidad.as_double(), 1.0);
    EXPECT_EQ(r.items[0].PrecioUnitario, 12.5);
    EXPECT_EQ(r.items[0].AlicuotaIVA, RateValue(21.0));
    EXPECT_EQ(r.items[0].IVA, 2.63);
    EXPECT_EQ(r.items[0].Importe, 12.5);
    EXPECT_FALSE(r.total_importe.is_integer());
    EXPECT_EQ(r.total_importe.as_double(), 12.5);
    EXPECT_EQ(r.total_IVA.as_double(), 2.63);
    // No row of this invoice adds to these two totals, so they keep their initial integer form.
    // The totals above received an amount and turned into doubles.
    EXPECT_TRUE(r.ImpOpEx.is_integer());
    EXPECT_TRUE(r.ImpTotConc.is_integer());
    EXPECT_TRUE(r.CbtesAsoc.empty());
    EXPECT_TRUE(r.Tributos.empty());
}

// The cell is trimmed, Unicode spaces included, and compared with "si" without regard to letter
// case. An accent, an inner space, an extra letter or quote marks that belong to the cell's value
// make it a different word, and the row is left out without an error.
TEST(ReadInvoiceRecords, FacturarFilter) {
    const std::pair<const char*, bool> cases[] = {
        {"si", true},
        {"SI", true},
        {" Si ", true},
        {"sI\t", true},
        {"\xC2\xA0si\xE3\x80\x80", true}, // no-break space and ideographic space around
        {"s\xC3\xAD", false},             // "sí"
        {"yes", false},
        {"", false},
        {"no", false},
        {"s i", false},
        {"sii", false},
        {"'si'", false},
    };
    for (const auto& [cell, kept] : cases) {
        // Each spelling gets a sheet of its own, so the table size of 0 or 1 shows directly
        // whether that one row was kept.
        std::string text = pipe_csv({row({{"Facturar", cell}})});
        EXPECT_EQ(read_invoice_records_from_text(text).size(), kept ? 1u : 0u) << cell;
    }
}

// Input without a row to issue is a normal outcome that gives an empty table. Errors are kept for
// rows that are marked for issuing but cannot be read.
TEST(ReadInvoiceRecords, NothingToIssue) {
    EXPECT_TRUE(read_invoice_records_from_text("").empty());
    EXPECT_TRUE(read_invoice_records_from_text("\n\n").empty());
    // Without a Facturar column no row is kept, and missing columns never show.
    EXPECT_TRUE(read_invoice_records_from_text("ID|Neto\n1|abc\n").empty());
    // Rows not kept are not read at all: their bad number cells and short lines pass.
    EXPECT_TRUE(read_invoice_records_from_text(
                    pipe_csv({row({{"Facturar", "no"}, {"Neto", "x"}})}) + "no\n")
                    .empty());
    // Missing columns are reported only once a row is kept. This header lacks nearly all of them,
    // yet the single row says "no" and nothing is raised.
    EXPECT_TRUE(read_invoice_records_from_text("Facturar|ID\nno|1\n").empty());
}

// Facturar is the first column of the default header. If the three mark bytes stayed glued to its
// name, the column would not be found, no row would be kept and the table would be empty instead
// of holding one invoice.
TEST(ReadInvoiceRecords, ByteOrderMarkDoesNotHideFirstColumn) {
    InvoiceTable table = read_invoice_records_from_text("\xEF\xBB\xBF" + pipe_csv({row({})}));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find("1")->items.size(), 1u);
}

// IDs are compared as exact text, with no trimming and no numeric reading. The five rows therefore
// give four invoices: the two "7" rows join although others stand between them, while "07" and "7
// " each start their own.
TEST(ReadInvoiceRecords, NonAdjacentRowsJoinTheFirstRecord) {
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({
        row({{"ID", "7"}, {"Descripcion", "a"}}),
        row({{"ID", "8"}, {"Descripcion", "b"}}),
        row({{"ID", "07"}, {"Descripcion", "c"}}),
        row({{"ID", "7"}, {"Descripcion", "d"}, {"Doc Nro", "999"}, {"Concepto", "2"}}),
        row({{"ID", "7 "}, {"Descripcion", "e"}}),
    }));
    EXPECT_EQ(ids_of(table), (std::vector<std::string>{"7", "8", "07", "7 "}));
    const InvoiceRecord& seven = *table.find("7");
    ASSERT_EQ(seven.items.size(), 2u);
    EXPECT_EQ(seven.items[0].Descripcion, "a");
    EXPECT_EQ(seven.items[1].Descripcion, "d");
    // Header cells of later rows are never read.
    EXPECT_EQ(seven.doc_nro, "30712345678");
    // The fourth row says Concepto 2, but the invoice already took 1 from its first row. That
    // later row still adds its item and its amount: 12.5 + 12.5 = 25.0.
    EXPECT_EQ(seven.concepto, "1");
    EXPECT_EQ(seven.total_importe.as_double(), 25.0);
}

// A row that is left out leaves no trace. It is the first with ID 1, yet neither its document
// number nor its item reaches the record, which starts at the second row.
TEST(ReadInvoiceRecords, HeaderFromFirstKeptRow) {
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({
        row({{"Facturar", "no"}, {"Doc Nro", "111"}, {"Descripcion", "skipped"}}),
        row({{"Doc Nro", "222"}, {"Descripcion", "kept"}}),
    }));
    ASSERT_EQ(table.size(), 1u);
    const InvoiceRecord& r = *table.find("1");
    EXPECT_EQ(r.doc_nro, "222");
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].Descripcion, "kept");
}

// The rate cell as written picks the total that Neto goes to: "E" feeds ImpOpEx, "NG" feeds
// ImpTotConc and the other codes used here feed total_importe. IVA is added to total_IVA whatever
// the rate.
TEST(ReadInvoiceRecords, TotalsByRateCellAsWritten) {
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({
        row({{"ID", "A"}, {"Alicuota IVA", "E"}, {"Neto", "50"}, {"IVA", "0"}}),
        row({{"ID", "B"}, {"Alicuota IVA", "NG"}, {"Neto", "0"}, {"IVA", "0"}}),
        row({{"ID", "C"}, {"Alicuota IVA", "e"}, {"Neto", "10"}, {"IVA", "1"}}),
        row({{"ID", "C"}, {"Alicuota IVA", "M"}, {"Neto", "5"}, {"IVA", "0,5"}}),
        row({{"ID", "C"}, {"Alicuota IVA", "NG"}, {"Neto", "3"}, {"IVA", "0,25"}}),
    }));
    const InvoiceRecord& a = *table.find("A");
    // The only row of invoice A is "E", so total_importe is never touched and stays an integer.
    // total_IVA is a double because the IVA cell "0" was still added to it.
    EXPECT_TRUE(a.total_importe.is_integer());
    EXPECT_FALSE(a.ImpOpEx.is_integer());
    EXPECT_EQ(a.ImpOpEx.as_double(), 50.0);
    EXPECT_TRUE(a.ImpTotConc.is_integer());
    EXPECT_FALSE(a.total_IVA.is_integer());

    // A zero amount still makes the total a double: 0.0, not 0.
    const InvoiceRecord& b = *table.find("B");
    EXPECT_FALSE(b.ImpTotConc.is_integer());
    EXPECT_EQ(b.ImpTotConc.as_double(), 0.0);
    EXPECT_TRUE(b.total_importe.is_integer());

    const InvoiceRecord& c = *table.find("C");
    // Lower case "e" does not count as "E", so its 10 joins the 5 of the "M" row to make 15. The 3
    // of the "NG" row goes to ImpTotConc alone, while IVA sums all three rows: 1 + 0.5 + 0.25 =
    // 1.75.
    EXPECT_EQ(c.total_importe.as_double(), 15.0);
    EXPECT_EQ(c.ImpTotConc.as_double(), 3.0);
    EXPECT_EQ(c.total_IVA.as_double(), 1.75);
    EXPECT_EQ(c.items[0].AlicuotaIVA, RateValue(std::string("e")));
    // An item stores the looked-up value of its rate, here the text for "M", although the choice
    // of total is made from the cell itself.
    EXPECT_EQ(c.items[1].AlicuotaIVA, RateValue(std::string("Monotributo")));
}

// A row yields an associated voucher only when its type, point of sale and number are all filled
// in. The second row lacks the number and gives none, without an error.
TEST(ReadInvoiceRecords, VouchersNeedAllThreeCells) {
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({
        row({{"Tipo Cbte Asociado", "1"},
             {"Punto de Venta Cbte Asociado", "3"},
             {"Nro Cbte Asociado", "45"}}),
        row({{"Tipo Cbte Asociado", "1"}, {"Punto de Venta Cbte Asociado", "3"}}),
        row({{"Tipo Cbte Asociado", "1"},
             {"Punto de Venta Cbte Asociado", "3"},
             {"Nro Cbte Asociado", "45"}}),
    }));
    const InvoiceRecord& r = *table.find("1");
    // The first and third rows name the same voucher and both are kept, since repeats are not
    // merged. Index 1 is therefore the voucher of the third row, and all three rows still give an
    // item.
    ASSERT_EQ(r.CbtesAsoc.size(), 2u);
    EXPECT_EQ(r.CbtesAsoc[1].Tipo, "1");
    EXPECT_EQ(r.CbtesAsoc[1].PtoVta, "3");
    EXPECT_EQ(r.CbtesAsoc[1].Nro, "45");
    EXPECT_EQ(r.items.size(), 3u);
}

// A tribute needs an ID, a description, and a base and a rate that are not zero after rounding to
// two decimals. A row that fails this loses only its tribute and keeps its item, which is how six
// rows end with six items and two tributes.
TEST(ReadInvoiceRecords, TributeRules) {
    // The varying cells are the parameters. Neto and IVA are zero so that the tribute figures are
    // the only amounts of interest in these rows.
    auto tribute_row = [](const char* id, const char* desc, const char* base, const char* alic,
                          const char* amount) {
        return row({{"Tributos ID", id},
                    {"Tributos Descripcion", desc},
                    {"Tributos Base", base},
                    {"Tributos Alicuota", alic},
                    {"Tributos Importe", amount},
                    {"Neto", "0"},
                    {"IVA", "0"}});
    };
    InvoiceTable table = read_invoice_records_from_text(pipe_csv({
        tribute_row("99", "Percepción IIBB", "1000", "3", "30"),
        tribute_row("99", "Rate zero", "1000", "0", "30"),
        tribute_row("99", "Base rounds to zero", "0,004", "3", "30"),
        tribute_row("", "No id", "1000", "3", "30"),
        tribute_row("99", "", "1000", "3", "30"),
        tribute_row("7", "Rounded", "100,005", "2,675", "2,675"),
    }));
    const InvoiceRecord& r = *table.find("1");
    EXPECT_EQ(r.items.size(), 6u);
    ASSERT_EQ(r.Tributos.size(), 2u);
    EXPECT_EQ(r.Tributos[0].Id, "99");
    EXPECT_EQ(r.Tributos[0].Desc, "Percepción IIBB");
    EXPECT_EQ(r.Tributos[0].BaseImp, 1000.0);
    EXPECT_EQ(r.Tributos[0].Alic, 3.0);
    EXPECT_EQ(r.Tributos[0].Importe, 30.0);
    EXPECT_EQ(r.Tributos[1].BaseImp, 100.0); // 100.005 lies below the tie
    // The double nearest to 2.675 is slightly smaller, about 2.67499999999999982, so rounding to
    // two decimals gives 2.67 and not 2.68. Rounding code that works on the decimal text instead
    // would break these expectations.
    EXPECT_EQ(r.Tributos[1].Alic, 2.67);
    EXPECT_EQ(r.Tributos[1].Importe, 2.67);
}

// A comma or a point serves as the decimal mark, and neither is taken as a thousands separator:
// "1.234" is a little over one. A cell holding both marks is refused rather than interpreted.
TEST(ReadInvoiceRecords, NumberCells) {
    const std::pair<const char*, double> good[] = {
        {"1234,56", 1234.56}, {"1234.56", 1234.56}, {"1.234", 1.234},
        {"-2,5", -2.5},       {" 3 ", 3.0},         {"1e2", 100.0},
    };
    for (const auto& [cell, value] : good) {
        InvoiceTable table = read_invoice_records_from_text(pipe_csv({row({{"Neto", cell}})}));
        // Importe is the Neto cell without rounding, as 1.234 shows by keeping its third decimal.
        EXPECT_EQ(table.find("1")->items[0].Importe, value) << cell;
    }
    // The special words, the digit separator and the hexadecimal form are listed because number
    // parsers of common libraries accept some of them. An empty Neto is an error as well, not a
    // zero.
    const char* bad[] = {"1.234,56", "1,234.56", "", "abc", "inf", "nan", "1_000", "0x1A"};
    for (const char* cell : bad) {
        EXPECT_EQ(read_error(pipe_csv({row({{"Neto", cell}})})),
                  "El valor \"" + std::string(cell) +
                      "\" de la columna \"Neto\" (línea 2 del archivo CSV) no es un número.")
            << cell;
    }
}

TEST(ReadInvoiceRecords, PipeCsvDetails) {
    // Quoted cells with "|", "'" and a line break; CRLF line ends; blank lines; the rightmost
    // of two equal names wins; cells past the header are ignored.
    std::string text = pipe_csv({row({{"Descripcion", "Tornillo 'x' | 2@línea"}})});
    // Each line end of the sheet becomes two CR LF pairs, which puts a blank line after the header
    // and after the row. The "@" stands for a break inside the quoted cell and becomes a single
    // pair, because a plain line feed there would have been doubled too.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += "\r\n\r\n";
        } else if (c == '@') {
            crlf += "\r\n";
        } else {
            crlf += c;
        }
    }
    // This guards the test's own input: the cell must really be quoted, with its quote marks
    // doubled and CR LF inside, or the checks below would prove nothing about quoting.
    ASSERT_NE(crlf.find("'Tornillo ''x'' | 2\r\nlínea'"), std::string::npos);
    InvoiceTable table = read_invoice_records_from_text(crlf);
    ASSERT_EQ(table.size(), 1u);
    // A text reader hands over every line end inside a quoted cell as "\n".
    EXPECT_EQ(table.find("1")->items[0].Descripcion, "Tornillo 'x' | 2\nlínea");

    std::vector<std::string> header = invoice_sheet::columns();
    // With the name repeated at the end of the header, the helper writes the same Neto value in
    // both places. The row must therefore end in "|12,50" plus the line feed, seven characters in
    // all.
    header.push_back("Neto");
    std::string twice = pipe_csv({row({})}, header);
    ASSERT_EQ(twice.substr(twice.size() - 7), "|12,50\n");
    // The last cell is swapped for 77 and two cells beyond the header are added. The first Neto
    // column still says 12,50, so reading 77.0 shows which column was used.
    twice = twice.substr(0, twice.size() - 7) + "|77|extra|cells\n";
    table = read_invoice_records_from_text(twice);
    EXPECT_EQ(table.find("1")->items[0].Importe, 77.0);
}

TEST(ReadInvoiceRecords, FailuresSayWhatAndWhere) {
    std::vector<std::string> without_neto = invoice_sheet::columns();
    // Position 25 must be the Neto column. If a column is added before it in the sheet helper,
    // this removes another one and the expected message no longer matches.
    without_neto.erase(without_neto.begin() + 25);

    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {pipe_csv({row({})}) + "si|2|\xFF\n",
         "El archivo CSV no está codificado en UTF-8 (línea 3)."},
        {pipe_csv({row({})}, without_neto), "Falta la columna \"Neto\" en el archivo CSV."},
        {pipe_csv({row({})}) + "si|2|20111111112\n",
         "La fila de la línea 3 del archivo CSV no tiene valor en la columna "
         "\"Denominacion Representado\"."},
        {pipe_csv({row({})}) + "\nsi\n",
         "La fila de la línea 4 del archivo CSV no tiene valor en la columna \"ID\"."},
        {pipe_csv({row({{"Tributos Base", ""}})}),
         "El valor \"\" de la columna \"Tributos Base\" (línea 2 del archivo CSV) no es un "
         "número."},
        {pipe_csv({row({{"Cantidad", "uno"}, {"IVA", "x"}})}),
         "El valor \"uno\" de la columna \"Cantidad\" (línea 2 del archivo CSV) no es un "
         "número."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.text), c.message) << c.text;
    }
}

// Any outcome is accepted for this noise except a crash, an exception other than common::Error, or
// a record without items. A record comes into being only together with its first item.
TEST(ReadInvoiceRecords, NoCrashOnArbitraryInput) {
    // Starting from the real header lets the random cells land in known columns, so the text can
    // get beyond the missing-column check.
    const std::string header = pipe_csv({});
    const char alphabet[] = {'|', '\'', '\n', '\r', 's', 'i', '1', ',', '.', ' ', '5', 'E'};
    unsigned seed = 7;
    for (int round = 0; round < 200; ++round) {
        std::string text = header;
        for (int i = 0; i < 400; ++i) {
            // A fixed starting value and unsigned arithmetic, which wraps by definition, give the
            // same 200 texts on each run, so a failure can be repeated. The index is taken from
            // the higher bits because the low bits of such a generator repeat after short cycles.
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % sizeof alphabet];
        }
        try {
            InvoiceTable table = read_invoice_records_from_text(text);
            for (const auto& [id, record] : table) {
                EXPECT_FALSE(record.items.empty());
            }
        } catch (const common::Error&) {
        }
    }
}

class ReadInvoiceRecordsFile : public test_support::InTempDir {};

// The names are relative and resolve inside the temporary folder, where the second one does not
// exist. The error has to repeat the name as the caller gave it.
TEST_F(ReadInvoiceRecordsFile, ReadsFileAndNamesUnreadableOne) {
    test_support::write_text("facturas.csv", pipe_csv({row({})}));
    EXPECT_EQ(facturador::read_invoice_records("facturas.csv").size(), 1u);
    try {
        facturador::read_invoice_records("no_existe.csv");
        FAIL() << "no error";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()), "No se pudo abrir el archivo CSV \"no_existe.csv\".");
    }
}

namespace {

// A record as the run would send it, or why it cannot be built.
std::string describe_record(const InvoiceRecord& record) {
    try {
        // The token, sign and testing flag are constants, so two descriptions differ only where
        // the records do. A record that cannot be built is described by its error, which lets
        // faulty invoices be compared as well.
        return common::json::write_compact(
            facturador::build_request_document(record, "t", "s", true));
    } catch (const common::Error& e) {
        return std::string("error: ") + e.what();
    }
}

// Everything a reading tells its observer, in order, as text; the invoices handed over by a
// streamed reading, by position.
class ReadingLog : public facturador::CompleteInvoiceObserver {
public:
    std::vector<std::string> events;
    std::vector<std::string> completed;
    std::vector<std::size_t> last_kept; // invoice of each "kept" event, for the order checks

    void fault(const facturador::ReadFault& f) override {
        // Each field of the fault goes into the text, so comparing two logs compares kind, line,
        // record, column and cell at once.
        events.push_back("fault " + std::to_string(static_cast<int>(f.kind)) + " line " +
                         std::to_string(f.line) + " record " + std::to_string(f.record) + " " +
                         std::string(f.column) + " [" + f.cell + "]");
    }
    // A row too short to reach Descripcion has no cell there and is logged as "-", which keeps it
    // apart from a row whose cell is empty.
    void kept_row(const facturador::KeptRow& k) override {
        events.push_back("kept line " + std::to_string(k.line) + " record " +
                         std::to_string(k.record) + " id [" + std::string(k.id) + "] invoice " +
                         std::to_string(k.invoice) + (k.first_of_invoice ? " first" : "") +
                         (k.faulty ? " faulty" : "") + " [" +
                         std::string(k.cell("Descripcion").value_or("-")) + "]");
        last_kept.push_back(k.invoice);
    }
    void invoice_complete(std::size_t invoice, const std::string& id,
                          InvoiceRecord&& record) override {
        events.push_back("complete " + std::to_string(invoice));
        // Completions share one list with the kept rows so that their relative order survives.
        // They are told apart by counting down from the largest size_t: invoice 1 is stored as
        // that maximum minus 1, far above any real position.
        last_kept.push_back(~std::size_t{0} - invoice);
        // Invoices can complete out of order, so the list grows to the position given. In the
        // interleaved sheet, invoices 2 and 3 are finished before invoice 1. A slot that is never
        // filled stays empty and shows up as a difference.
        if (completed.size() <= invoice) {
            completed.resize(invoice + 1);
        }
        completed[invoice] = id + " " + describe_record(record);
    }
};

} // namespace

// The streamed reading (the sheet check's) tells its observer exactly what the reading that
// keeps the whole table does, and hands over every invoice of that table, each right after
// its last kept row and never touched again.
TEST(ReadInvoiceRecordsStreamed, AgreesWithTheWholeTable) {
    std::vector<std::string> header = invoice_sheet::columns();
    // Both names must be present in the columns, since erasing the end iterator is undefined. With
    // Facturar and ID placed first, a short row such as "si|8" has an ID while "si" alone has
    // none.
    header.erase(std::find(header.begin(), header.end(), "ID"));
    header.erase(std::find(header.begin(), header.end(), "Facturar"));
    header.insert(header.begin(), {"Facturar", "ID"});
    // The kept rows belong to invoices 0, 1, 0, 2, 3 and 1, with IDs 7, 8, 9 and "7 " in that
    // order. The "07" row and the last "9" row are left out by their Facturar cell, so invoice 2
    // already completes at its first row.
    const std::string interleaved = pipe_csv(
        {
            row({{"ID", "7"}, {"Descripcion", "a"}}),
            row({{"ID", "8"}, {"Descripcion", "b"}}),
            row({{"ID", "07"}, {"Descripcion", "c"}, {"Facturar", "no"}}),
            row({{"ID", "7"}, {"Descripcion", "d"}, {"Neto", "doce"}}),
            row({{"ID", "9"}, {"Descripcion", "e"}, {"Alicuota IVA", "99"}}),
            row({{"ID", "7 "}, {"Descripcion", "f"}, {"Facturar", " SI "}}),
            row({{"ID", "8"}, {"Descripcion", "g\nsegunda línea"}}),
            row({{"ID", "9"}, {"Descripcion", "h"}, {"Facturar", "sí"}}),
        },
        header);
    std::string without_id = header[0];
    // Index 1 is the ID, so starting at 2 skips just that column and leaves the rest in order.
    for (std::size_t c = 2; c < header.size(); ++c) {
        without_id += "|" + header[c];
    }
    // Each text is one complete sheet. For the short rows, a row built with the same header is
    // appended after cutting off its header line, whose length is found in the first sheet because
    // both headers are identical.
    const struct {
        const char* name;
        std::string csv;
    } cases[] = {
        {"interleaved invoices, faults and rows left out", interleaved},
        {"short rows: one reaches its ID, one does not",
         interleaved + "si|8\nsi\n" +
             pipe_csv({row({{"ID", "8"}, {"Descripcion", "i"}})}, header)
                 .substr(interleaved.find('\n') + 1)},
        {"line ends CR LF and a byte order mark", "\xEF\xBB\xBF" +
                                                      [&] {
                                                          // The line feed inside the quoted cell is turned
                                                          // into CR LF too, so this also checks that both
                                                          // readings treat such a break alike.
                                                          std::string crlf;
                                                          for (char c : interleaved) {
                                                              crlf += c == '\n'
                                                                          ? std::string("\r\n")
                                                                          : std::string(1, c);
                                                          }
                                                          return crlf;
                                                      }()},
        {"no ID column", without_id + "\nsi|x\nsi|y\n"},
        {"no Facturar column", "ID|Descripcion\n1|a\n"},
        {"not UTF-8", interleaved + "si|\xFF\n"},
        {"header only", header[0] + "|" + header[1] + "\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingLog whole;
        InvoiceTable table = facturador::read_invoice_records_observed(c.csv, whole);
        ReadingLog streamed;
        const std::size_t invoices = facturador::read_invoice_records_streamed(c.csv, streamed);

        // The completion events have no counterpart in the reading of the whole table. They are
        // taken out here, and the remaining faults and kept rows must match in text and in order.
        std::vector<std::string> without_completion;
        for (const std::string& event : streamed.events) {
            if (event.rfind("complete ", 0) != 0) {
                without_completion.push_back(event);
            }
        }
        EXPECT_EQ(without_completion, whole.events);
        // This has to stop the test on a mismatch, because the count sizes the list and bounds the
        // indexes used below.
        ASSERT_EQ(invoices, table.size());
        std::vector<std::string> expected;
        for (auto& [id, record] : table) {
            expected.push_back(id + " " + describe_record(record));
        }
        EXPECT_EQ(streamed.completed, expected);
        // Each invoice is handed over once, right after a kept row of its own, and no kept
        // row of it comes later.
        std::vector<bool> done(invoices, false);
        const auto& order = streamed.last_kept;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // A value below the invoice count is a kept row. Anything else must be a completion
            // mark, which is decoded below by the same subtraction that made it.
            if (order[i] < invoices) {
                EXPECT_FALSE(done[order[i]]) << "a row of invoice " << order[i] << " after it";
                continue;
            }
            const std::size_t invoice = ~std::size_t{0} - order[i];
            ASSERT_LT(invoice, invoices);
            EXPECT_FALSE(done[invoice]) << "invoice " << invoice << " handed over twice";
            done[invoice] = true;
            // A completion cannot be the first event. Checking this also keeps the index i - 1
            // below valid.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(order[i - 1], invoice);
        }
        EXPECT_EQ(std::count(done.begin(), done.end(), true),
                  static_cast<std::ptrdiff_t>(invoices));
    }
    // The cases reach what they are about.
    ReadingLog log;
    // Four invoices come out because "07" is never kept and "7 " counts apart from "7".
    EXPECT_EQ(facturador::read_invoice_records_streamed(interleaved, log), 4u);
    // The fourth invoice has the ID "7 " with its own space, followed by the space that separates
    // ID and description, hence the two spaces.
    EXPECT_EQ(log.completed[3].substr(0, 3), "7  ");
    EXPECT_NE(std::find(log.events.begin(), log.events.end(), "complete 1"), log.events.end());
}
