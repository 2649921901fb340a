// Tests of quenfa-cli resumen.

#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using test_support::run_cli;
using test_support::write_text;

// Invoice 1 has two lines (0,6 and 0.5) and a client name with a trailing tab; invoice 3 is
// not marked; invoice 4 has no CUIT and no client document.
const char* const kSheet =
    "Facturar|ID|CUIT Representado|Denominacion Representado|Tipo de Cbte|Doc Nro|"
    "Denominacion del receptor|Neto\n"
    "si|1|20111|Empresa \xc3\x91"
    "and\xc3\xba|1|30700|Cliente\t|0,6\n"
    "si|2|20111|Empresa \xc3\x91"
    "and\xc3\xba|6|30700|Cliente|1.13\n"
    "SI|1|20111|Empresa \xc3\x91"
    "and\xc3\xba|1|30700|Cliente|0.5\n"
    "no|3|20222|Otra|1|30800|Otro|100\n"
    "si|4||Sin CUIT|1||Final|1.234,5\n";

// Runs quenfa-cli resumen on small sheets and compares its three summaries, as JSON and as text
// tables, with the full expected output. The amounts of the rows with the same ID are first added
// up into one invoice; totals, maximum, minimum and average are then taken over invoices, not
// rows. Both formats are checked on the same sheet, so their figures must agree. Other tests cover
// workbooks, sheets without amounts, notices with exit 1 and bad usage with exit 2. The fixture
// unsets the two column settings so that the developer's environment can't change which columns
// are read.
class CliResumen : public test_support::InTempDir {
protected:
    // Names the same two settings that SetUp unsets; a further setting has to be added in both
    // places.
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};

    void SetUp() override {
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
    }
};

TEST_F(CliResumen, JsonHoldsTheThreeSummaries) {
    // Invoice 1 is 0,6 + 0.5 = 1.1 and invoice 2 is 1.13, so the company's total is 2.23, its
    // maximum 1.13 and its minimum 1.1. Comma and point both serve as decimal mark, and 1.234,5 is
    // read as 1234.5.
    write_text("ventas.csv", kSheet);
    const test_support::CliResult r = run_cli({"resumen", "ventas.csv", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The order of the groups is part of the check: the one without CUIT leads the first and third
    // summaries but closes the second. A missing CUIT is null, while a missing client document is
    // an empty string. "Cliente" with and without the tab is one client with 2 invoices, whose
    // average 2.23 / 2 = 1.115 appears as 1.12.
    EXPECT_EQ(r.out, R"({
    "Resumen por Representado": [
        {
            "CUIT Representado": null,
            "Representado": "Sin CUIT",
            "Total Ventas": 1234.5,
            "Factura Máxima": 1234.5,
            "Factura Mínima": 1234.5
        },
        {
            "CUIT Representado": "20111",
            "Representado": "Empresa Ñandú",
            "Total Ventas": 2.23,
            "Factura Máxima": 1.13,
            "Factura Mínima": 1.1
        }
    ],
    "Resumen por Representado y Tipo de Comprobante": [
        {
            "CUIT Representado": "20111",
            "Representado": "Empresa Ñandú",
            "Tipo de Comprobante": "6",
            "Total Ventas": 1.13,
            "Factura Máxima": 1.13,
            "Factura Mínima": 1.13
        },
        {
            "CUIT Representado": "20111",
            "Representado": "Empresa Ñandú",
            "Tipo de Comprobante": "1",
            "Total Ventas": 1.1,
            "Factura Máxima": 1.1,
            "Factura Mínima": 1.1
        },
        {
            "CUIT Representado": null,
            "Representado": "Sin CUIT",
            "Tipo de Comprobante": "1",
            "Total Ventas": 1234.5,
            "Factura Máxima": 1234.5,
            "Factura Mínima": 1234.5
        }
    ],
    "Resumen por Cliente": [
        {
            "CUIT Representado": null,
            "Representado": "Sin CUIT",
            "Cliente Doc Nro": "",
            "Cliente Denominación": "Final",
            "Total Ventas": 1234.5,
            "Facturas Únicas": 1,
            "Factura Máxima": 1234.5,
            "Factura Mínima": 1234.5,
            "Factura Promedio": 1234.5
        },
        {
            "CUIT Representado": "20111",
            "Representado": "Empresa Ñandú",
            "Cliente Doc Nro": "30700",
            "Cliente Denominación": "Cliente",
            "Total Ventas": 2.23,
            "Facturas Únicas": 2,
            "Factura Máxima": 1.13,
            "Factura Mínima": 1.1,
            "Factura Promedio": 1.12
        }
    ]
}
)");
}

TEST_F(CliResumen, TextShowsCountsAndAlignedTables) {
    write_text("ventas.csv", kSheet);
    const test_support::CliResult r = run_cli({"resumen", "ventas.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Four of the five rows are marked, with "si" or "SI", and they hold three invoices (1, 2 and
    // 4) and two types (1 and 6). Amounts have a point for thousands, a comma and two decimals, so
    // 1234.5 prints as 1.234,50. The columns line up by characters, not bytes: "Ñandú" has two
    // letters of two bytes each in UTF-8. A missing CUIT is left blank.
    EXPECT_EQ(r.out,
              "Archivo: ventas.csv\n"
              "Se filtraron 1 registros sin 'Facturar' = SI\n"
              "Total registros: 4\n"
              "Columnas: 8\n"
              "Facturas únicas: 3\n"
              "Tipos de Cbte: 2\n"
              "\n"
              "Resumen por Representado\n"
              "CUIT Representado  Representado   Total Ventas  Factura Máxima  Factura Mínima\n"
              "                   Sin CUIT           1.234,50        1.234,50        1.234,50\n"
              "20111              Empresa Ñandú          2,23            1,13            1,10\n"
              "\n"
              "Resumen por Representado y Tipo de Comprobante\n"
              "CUIT Representado  Representado   Tipo de Comprobante  Total Ventas  "
              "Factura Máxima  Factura Mínima\n"
              "20111              Empresa Ñandú  6                            1,13            "
              "1,13            1,13\n"
              "20111              Empresa Ñandú  1                            1,10            "
              "1,10            1,10\n"
              "                   Sin CUIT       1                        1.234,50        "
              "1.234,50        1.234,50\n"
              "\n"
              "Resumen por Cliente\n"
              "CUIT Representado  Representado   Cliente Doc Nro  Cliente Denominación  "
              "Total Ventas  Facturas Únicas  Factura Máxima  Factura Mínima  Factura Promedio\n"
              "                   Sin CUIT                        Final                     "
              "1.234,50                1        1.234,50        1.234,50          1.234,50\n"
              "20111              Empresa Ñandú  30700            Cliente                       "
              "2,23                2            1,13            1,10              1,12\n");
}

TEST_F(CliResumen, WorkbookInAnyLetterCaseAndEmptySummaries) {
    // The upper-case extension must still be recognised as a workbook. Invoice 2 isn't marked, so
    // just the 10 of invoice 1 counts.
    test_support::write_invoice_workbook("LIBRO.XLSX",
                                         {invoice_sheet::row({{"ID", "1"}, {"Neto", "10"}}),
                                          invoice_sheet::row({{"ID", "2"}, {"Facturar", "no"}})});
    test_support::CliResult r = run_cli({"resumen", "--json", "LIBRO.XLSX"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A whole amount keeps its decimal in the JSON: 10.0, not 10.
    EXPECT_NE(r.out.find("\"Total Ventas\": 10.0"), std::string::npos) << r.out;

    // This sheet has neither amounts nor a Facturar column. That isn't an error: the command exits
    // 0, with empty lists in JSON and a sentence in place of each table in text.
    write_text("sin_montos.csv", "ID|CUIT Representado\n1|20111\n");
    r = run_cli({"resumen", "--json", "sin_montos.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n"
                     "    \"Resumen por Representado\": [],\n"
                     "    \"Resumen por Representado y Tipo de Comprobante\": [],\n"
                     "    \"Resumen por Cliente\": []\n"
                     "}\n");
    r = run_cli({"resumen", "sin_montos.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Resumen por Cliente\n"
                         "No hay datos suficientes para generar este resumen\n"),
              std::string::npos)
        << r.out;
}

TEST_F(CliResumen, NoticesGoToStandardErrorWithExitOne) {
    struct Case {
        const char* csv; // nullptr: no file
        const char* err_prefix;
    };
    // A file that can't be loaded is an error; a sheet with just its header and one whose rows are
    // all filtered out get warnings of their own. The exit code is 1 in all three.
    const Case cases[] = {
        {nullptr, "Error: Error al cargar datos para previsualización:\n"},
        {"ID|Facturar\n", "Advertencia: El archivo no contiene datos.\n"},
        {"ID|Facturar\n1|no\n", "Advertencia: No hay registros con 'Facturar' = SI.\n"},
    };
    for (const Case& c : cases) {
        // Removes the sheet of the round before, so a case with nullptr finds no file wherever it
        // stands in the list. Removing a file that doesn't exist is no error.
        std::filesystem::remove("hoja.csv");
        if (c.csv != nullptr) {
            write_text("hoja.csv", c.csv);
        }
        const test_support::CliResult r = run_cli({"resumen", "hoja.csv"});
        EXPECT_EQ(r.exit_code, 1) << c.err_prefix;
        EXPECT_EQ(r.out, "");
        // Compares the beginning only, which leaves room for the cause that may follow the first
        // line of the load error.
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    }
}

TEST_F(CliResumen, BadUsageExitsTwo) {
    // A readable sheet with data, so exit 2 can come from the arguments alone; a missing file
    // would give 1.
    write_text("hoja.csv", "ID|Neto\n1|2\n");
    // No file, two files, a repeated option, an unknown one and an empty file name are all bad
    // usage. The empty name is refused as an argument, not reported as a file that failed to load.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"resumen"},
                                               {"resumen", "--json"},
                                               {"resumen", "hoja.csv", "otra.csv"},
                                               {"resumen", "hoja.csv", "--json", "--json"},
                                               {"resumen", "hoja.csv", "--csv"},
                                               {"resumen", ""}}) {
        const test_support::CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
