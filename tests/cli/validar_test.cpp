// Tests of quenfa-cli validar.

#include "common/fs.h"
#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <time.h>

#include <ctime>

namespace {

using test_support::run_cli;

// Today as DD/MM/YYYY: the command checks invoice dates against the local date.
std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // DD/MM/YYYY takes 10 characters and the terminator, which fits in 16.
    char text[16];
    std::strftime(text, sizeof text, "%d/%m/%Y", &local);
    return text;
}

class CliValidar : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};

    void SetUp() override {
        // run_cli hands this process's environment to the command, so values set where the tests
        // run would otherwise reach it.
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
    }

    // Invoice "1" (lines 2 and 3) with a quantity of 0 on its second row; invoice "2" (line 4).
    std::vector<invoice_sheet::Row> rows_ = {
        row({{"ID", "1"}}),
        row({{"ID", "1"}, {"Cantidad", "0"}}),
        row({{"ID", "2"}}),
    };

    // A row dated today, with a buyer's CUIT whose check digit is right.
    static invoice_sheet::Row row(invoice_sheet::Row overrides) {
        invoice_sheet::Row r =
            invoice_sheet::row({{"Fecha del comprobante", today()}, {"Doc Nro", "30712345671"}});
        // Overrides are applied last, so they replace a default under the same key, the date and
        // the CUIT included.
        for (const auto& [key, value] : overrides) {
            r[key] = value;
        }
        return r;
    }
};

TEST_F(CliValidar, PrintsTheProblemsByRowThenTheCount) {
    // The check digit comes from a weighted sum of the first ten digits: here 142, which leaves 10
    // when divided by 11, and 11 - 10 = 1. The final 8 is therefore wrong. Both rows of invoice 1
    // get the same number, and the problem is still expected once, at the invoice's first row.
    rows_[0]["Doc Nro"] = rows_[1]["Doc Nro"] = "30712345678";
    common::fs::write_file_atomic("planilla.csv", invoice_sheet::pipe_csv(rows_));
    test_support::CliResult r = run_cli({"validar", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Fila  Severidad    ID  Columna   Mensaje\n"
              "2     error        1   Doc Nro   El CUIT del receptor (Doc Tipo 80) \"30712345678\" "
              "tiene el dígito verificador equivocado (con esos primeros diez dígitos "
              "terminaría en 1): revise el número.\n"
              "3     advertencia  1   Cantidad  La cantidad es 0 en una línea con importes.\n"
              "1 error, 1 advertencia (2 facturas en 3 filas para facturar).\n");
}

TEST_F(CliValidar, JsonListsTheProblemsInTheIndentedLayout) {
    rows_.push_back(row({{"ID", "3"}}));
    rows_.back().erase("Neto");
    common::fs::write_file_atomic("planilla.csv", invoice_sheet::pipe_csv(rows_));
    test_support::CliResult r = run_cli({"validar", "--json", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The order follows the rows and not the severity: the warning at row 3 comes before the error
    // at row 5.
    EXPECT_EQ(r.out, "[\n"
                     "    {\n"
                     "        \"severidad\": \"advertencia\",\n"
                     "        \"id\": \"1\",\n"
                     "        \"fila\": 3,\n"
                     "        \"columna\": \"Cantidad\",\n"
                     "        \"mensaje\": \"La cantidad es 0 en una línea con importes.\"\n"
                     "    },\n"
                     "    {\n"
                     "        \"severidad\": \"error\",\n"
                     "        \"id\": \"3\",\n"
                     "        \"fila\": 5,\n"
                     "        \"columna\": \"Neto\",\n"
                     "        \"mensaje\": \"La celda está vacía y debe tener un número: escriba "
                     "0 si no corresponde.\"\n"
                     "    }\n"
                     "]\n");
}

TEST_F(CliValidar, WarningsAloneExitZeroAndACleanSheetPrintsOnlyTheCount) {
    common::fs::write_file_atomic("planilla.csv", invoice_sheet::pipe_csv(rows_));
    test_support::CliResult r = run_cli({"validar", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The quantity of 0 was the only problem in the default rows, so this leaves a sheet with
    // none.
    rows_[1]["Cantidad"] = "1";
    common::fs::write_file_atomic("planilla.csv", invoice_sheet::pipe_csv(rows_));
    r = run_cli({"validar", "planilla.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "0 errores, 0 advertencias (2 facturas en 3 filas para facturar).\n");
    // The option is accepted after the file name as well as before it, and with no problems the
    // output is still a JSON array.
    r = run_cli({"validar", "planilla.csv", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CliValidar, AWorkbookInAnyLetterCaseIsConvertedFirst) {
    // In delimited text this row spans two physical lines. Counting those would move the third
    // data row from 4 to 5, which the check on row 4 below would catch.
    rows_[0]["Descripcion"] = "dos\nlíneas";
    rows_[0]["Doc Nro"] = rows_[1]["Doc Nro"] = "30712345678";
    rows_[2]["Alicuota IVA"] = "21";
    test_support::write_invoice_workbook("libro.XLSX", rows_);
    test_support::CliResult r = run_cli({"validar", "libro.XLSX", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Rows keep the workbook's numbers although a cell holds a line break.
    EXPECT_NE(r.out.find("\"fila\": 4,\n        \"columna\": \"Alicuota IVA\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"fila\": 2,\n        \"columna\": \"Doc Nro\""), std::string::npos)
        << r.out;
}

TEST_F(CliValidar, BadUsageExitsTwoAndUnreadableSheetsOne) {
    // No sheet, two sheets, an unknown option, and an option without a sheet. None of the named
    // files is created, so the usage text has to come before any attempt to open one.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"validar"},
                                               {"validar", "a.csv", "b.csv"},
                                               {"validar", "--xml", "a.csv"},
                                               {"validar", "--json"}}) {
        test_support::CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Uso: quenfa-cli validar PLANILLA [--json]"), std::string::npos);
    }
    test_support::CliResult r = run_cli({"validar", "no-existe.csv"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No se pudo abrir el archivo CSV \"no-existe.csv\".\n");

    // The extension selects the workbook route while the content is plain text, so the conversion
    // itself has to fail.
    common::fs::write_file_atomic("roto.xlsx", "no es un libro");
    r = run_cli({"validar", "roto.xlsx"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // detail after it free.
    EXPECT_EQ(r.err.rfind("Error al procesar el archivo Excel: ", 0), 0u) << r.err;
}

} // namespace
