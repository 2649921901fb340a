// Tests of quenfa-cli convertir.

#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_cli;

class CliConvertir : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};
    std::vector<invoice_sheet::Row> rows_ = {
        invoice_sheet::row({{"ID", "1"}, {"Descripcion", "Servicio 'mensual' | \"extra\""}}),
        invoice_sheet::row({{"ID", "2"}, {"Facturar", "no"}}),
    };

    void SetUp() override {
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
        test_support::write_invoice_workbook("libro.xlsx", rows_);
    }
};

TEST_F(CliConvertir, WritesThePipeCsvTheRunWouldRead) {
    test_support::CliResult r = run_cli({"convertir", "libro.xlsx"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text("temp_from_excel.csv"), invoice_sheet::pipe_csv(rows_));

    r = run_cli({"convertir", "libro.xlsx", "salida.csv"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_text("salida.csv"), invoice_sheet::pipe_csv(rows_));
}

TEST_F(CliConvertir, FailuresPrintTheReasonAndExitOne) {
    test_support::write_text(".env", "EXCEL_COLUMN_END=B2\n");
    test_support::CliResult r = run_cli({"convertir", "libro.xlsx"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error al procesar el archivo Excel: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists("temp_from_excel.csv"));

    r = run_cli({"convertir", "no-existe.xlsx"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error al procesar el archivo Excel: ", 0), 0u) << r.err;

    EXPECT_EQ(run_cli({"convertir"}).exit_code, 2);
    EXPECT_EQ(run_cli({"convertir", "a.xlsx", "b.csv", "c"}).exit_code, 2);
}

} // namespace
