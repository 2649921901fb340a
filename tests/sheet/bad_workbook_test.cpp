// Tests of damaged workbooks: each fault gives its reason.

#include "common/error.h"
#include "sheet/detail/xlsx.h"
#include "sheet/sheet.h"
#include "tests/sheet/workbook_fixtures.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

using sheet_test::Entry;
using sheet_test::Package;

// Fixture for the tests that turn a faulty workbook into an error message. The tests use bare file
// names such as bad.xlsx, so they rely on the base class giving them a working folder of their
// own.
class BadWorkbook : public test_support::InTempDir {
protected:
    // Members are initialized before the constructor body runs, so the guard is already in place
    // when the two settings are written.
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};
    BadWorkbook() {
        // Column A alone is the range most cases need, the same as the {1, 1} passed to
        // read_workbook further down. A test that needs column B must change EXCEL_COLUMN_END
        // itself.
        test_support::set_setting("EXCEL_COLUMN_START", "A");
        test_support::set_setting("EXCEL_COLUMN_END", "A");
    }

    // Converts `path`, expects the wrapped failure and no CSV left behind; returns the reason.
    static std::string reason(const std::string& path) {
        // The prefix is checked here once, so the cases list just the part of the message that
        // differs.
        const std::string prefix = "Error al procesar el archivo Excel: ";
        try {
            sheet::excel_to_csv_format(path);
        } catch (const common::Error& e) {
            // Only common::Error counts as a proper failure. Any other exception leaves this
            // function and fails the test.
            std::string message = e.what();
            // rfind with start 0 can match only at the front, so the result is 0 when the message
            // begins with the prefix and npos otherwise.
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            EXPECT_FALSE(std::filesystem::exists("temp_from_excel.csv"));
            // The check above does not stop the function, so a message shorter than the prefix can
            // get here. Without std::min, substr would then throw out_of_range and hide the real
            // message.
            return message.substr(std::min(prefix.size(), message.size()));
        }
        // FAIL() holds a bare return and does not compile in a function with a result. The empty
        // string returned next contains no expected reason, so the caller's check fails as well.
        ADD_FAILURE() << path << " was converted";
        return {};
    }
};

Package with_sheet(const std::string& sheet_data) {
    Package pkg;
    pkg.sheet_xml = sheet_test::worksheet(sheet_data);
    return pkg;
}

// Row 1 with an inline text, which needs no shared strings. Cases put it in front so that their
// fault falls in a data row and not in the header.
const std::string kHeader = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>";

TEST_F(BadWorkbook, EachFaultGivesItsReason) {
    // One damaged file and a fragment that its reason must contain. The match is by substring, so
    // a fragment may be as short as "DTD".
    struct Case {
        const char* name;
        std::vector<Entry> entries; // empty: the file holds `raw`
        std::string raw;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"not a zip",
                     {},
                     "ID|Neto\n1|2\n",
                     "no es un libro de Excel (.xlsx): no es un archivo ZIP"});
    // A file of zero bytes: both entries and raw are empty, and the loop below then writes the
    // empty raw text.
    cases.push_back({"empty file", {}, "", "no es un libro de Excel (.xlsx)"});
    cases.push_back(
        {"zip without workbook", {{"hola.txt", "hola"}}, "", "falta la parte xl/workbook.xml"});

    Package missing_sheet = with_sheet(kHeader);
    // The sheet is stored under another name, while the expected reason still names sheet1.xml,
    // the part the reader looks for.
    missing_sheet.sheet_entry = "xl/worksheets/otra.xml";
    cases.push_back({"missing sheet part", missing_sheet.entries(), "",
                     "falta la parte xl/worksheets/sheet1.xml en el libro"});

    Package no_rels = with_sheet(kHeader);
    auto no_rels_entries = no_rels.entries();
    // entries() gives a plain list, so a part can be dropped after the package is complete. The
    // rest of the workbook stays as it was.
    std::erase_if(no_rels_entries,
                  [](const Entry& e) { return e.name == "xl/_rels/workbook.xml.rels"; });
    cases.push_back({"missing workbook relationships", no_rels_entries, "",
                     "falta la parte xl/_rels/workbook.xml.rels"});

    Package bad_workbook = with_sheet(kHeader);
    auto bad_workbook_entries = bad_workbook.entries();
    for (Entry& e : bad_workbook_entries) {
        if (e.name == "xl/workbook.xml") {
            // The inner sheet element is not closed, so </sheets> meets an open <sheet> and the
            // XML is malformed.
            e.bytes = "<workbook><sheets><sheet r:id=\"rId9\"></sheets></workbook>";
        }
    }
    cases.push_back({"malformed workbook XML", bad_workbook_entries, "",
                     "el XML de la parte xl/workbook.xml del libro está mal formado"});

    Package bad_sst = with_sheet(kHeader);
    // </si> arrives while <t> is still open. The sheet itself has just an inline text, so this
    // also requires the shared strings to be checked when no cell refers to them.
    bad_sst.sst_xml = "<sst><si><t>a</si></sst>";
    cases.push_back({"malformed shared strings", bad_sst.entries(), "",
                     "el XML de la parte xl/sharedStrings.xml del libro está mal formado"});

    Package doctype = with_sheet(kHeader);
    // The entity is declared and used correctly, so the document type declaration is the fault
    // here. It must be refused, not expanded.
    doctype.sst_xml = "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a "
                      "\"aaaa\">]><sst><si><t>&a;</t></si></sst>";
    cases.push_back({"DTD in shared strings", doctype.entries(), "", "DTD"});

    // Faults that lie in the worksheet XML alone. The loop after the table wraps each one in an
    // otherwise complete package.
    struct SheetCase {
        const char* name;
        std::string xml;
        const char* reason;
    };
    // Several values sit just past a limit. XFE is column 24*676 + 6*26 + 5 = 16385, one more than
    // XFD, and row 1048577 is one more than 1048576. Columns must strictly increase within a row,
    // so a repeated A1 fails like an A1 after B1. These checks also cover cells outside the
    // configured range: B1 and XFE1 are not in column A.
    const SheetCase sheets[] = {
        {"unclosed cell", sheet_test::worksheet(kHeader + "<row r=\"2\"><c r=\"A2\"></row>"),
         "el XML de la hoja está mal formado: etiqueta de cierre que no corresponde"},
        {"truncated", sheet_test::worksheet(kHeader).substr(0, 200),
         "el XML de la hoja está mal formado: el documento termina de forma inesperada"},
        {"not XML", "esto no es XML",
         "el XML de la hoja está mal formado: texto fuera del elemento raíz"},
        {"empty part", "", "el XML de la hoja está mal formado: no hay elemento raíz"},
        {"unknown entity",
         sheet_test::worksheet(kHeader +
                               "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>&nbsp;</v></c></row>"),
         "entidad desconocida"},
        {"DTD", "<!DOCTYPE worksheet>" + sheet_test::worksheet(kHeader), "DTD"},
        {"attribute without quotes", sheet_test::worksheet("<row r=1></row>"),
         "valor de atributo sin comillas"},
        {"second root", sheet_test::worksheet(kHeader) + "<worksheet/>",
         "contenido después del elemento raíz"},
        {"cell before previous cell",
         sheet_test::worksheet(
             "<row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>2</v></c></row>"),
         "la celda A1 está fuera de orden"},
        {"repeated cell",
         sheet_test::worksheet(
             "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"A1\"><v>2</v></c></row>"),
         "la celda A1 está fuera de orden"},
        {"cell of another row",
         sheet_test::worksheet("<row r=\"1\"><c r=\"A2\"><v>1</v></c></row>"),
         "la celda A2 está fuera de orden (fila 1)"},
        {"rows out of order", sheet_test::worksheet(kHeader + "<row r=\"3\"/><row r=\"2\"/>"),
         "la fila 2 de la hoja aparece fuera de orden"},
        {"column beyond XFD",
         sheet_test::worksheet("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>"),
         "la celda XFE1 está fuera del rango de Excel"},
        {"row beyond Excel", sheet_test::worksheet("<row r=\"1048577\"/>"),
         "la fila 1048577 está fuera del rango de Excel"},
        {"bad reference", sheet_test::worksheet("<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>"),
         "la referencia de celda \"1A\" no es válida"},
        {"lower-case reference",
         sheet_test::worksheet("<row r=\"1\"><c r=\"a1\"><v>1</v></c></row>"),
         "la referencia de celda \"a1\" no es válida"},
        {"shared string out of range",
         sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>3</v></c></row>"),
         "la celda A1 remite a un texto compartido que no existe"},
        {"bad number",
         sheet_test::worksheet(kHeader + "<row r=\"2\"><c r=\"A2\"><v>1,5</v></c></row>"),
         "la celda A2 tiene un número no válido (1,5)"},
        {"bad truth value",
         sheet_test::worksheet(kHeader + "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>2</v></c></row>"),
         "la celda A2 tiene un valor lógico no válido"},
        {"bad ISO date",
         sheet_test::worksheet(kHeader +
                               "<row r=\"2\"><c r=\"A2\" t=\"d\"><v>2024-02-30</v></c></row>"),
         "la celda A2 tiene una fecha no válida"},
        {"unknown cell type",
         sheet_test::worksheet(kHeader + "<row r=\"2\"><c r=\"A2\" t=\"zz\"><v>1</v></c></row>"),
         "la celda A2 tiene un tipo desconocido (zz)"},
        {"invalid UTF-8",
         sheet_test::worksheet(kHeader +
                               "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>\xff</v></c></row>"),
         "el XML de la hoja no es UTF-8 válido"},
        {"too deep", sheet_test::worksheet([] {
             // 300 elements nested in one another and all closed again. The XML is well formed, so
             // depth is its one fault.
             std::string s;
             for (int i = 0; i < 300; ++i)
                 s += "<a>";
             for (int i = 0; i < 300; ++i)
                 s += "</a>";
             return s;
         }()),
         "el XML de la hoja anida demasiados elementos"},
    };
    for (const SheetCase& s : sheets) {
        Package pkg;
        pkg.sheet_xml = s.xml;
        // The table has one text, at index 0. The case "shared string out of range" depends on
        // this, since its cell asks for index 3.
        pkg.sst_xml = sheet_test::shared_strings({"<t>a</t>"});
        cases.push_back({s.name, pkg.entries(), "", s.reason});
    }

    for (const Case& c : cases) {
        // An empty list means raw content, so a ZIP archive with no entries cannot be expressed as
        // a case.
        if (c.entries.empty()) {
            test_support::write_text("bad.xlsx", c.raw);
        } else {
            sheet_test::write_zip("bad.xlsx", c.entries);
        }
        std::string r = reason("bad.xlsx");
        // EXPECT lets the remaining cases run after a mismatch, and the name in the output tells
        // which one failed.
        EXPECT_NE(r.find(c.reason), std::string::npos) << c.name << ": " << r;
    }
}

TEST_F(BadWorkbook, MissingFileAndFolder) {
    EXPECT_NE(reason("no_existe.xlsx").find("no existe el archivo no_existe.xlsx"),
              std::string::npos);
    // The folder has the .xlsx extension, so a check of the name alone would not catch it.
    std::filesystem::create_directory("carpeta.xlsx");
    EXPECT_NE(reason("carpeta.xlsx").find("es una carpeta"), std::string::npos);
}

TEST_F(BadWorkbook, CorruptDeflateStreamIsReported) {
    // Incompressible-enough sheet so that the damaged bytes fall inside its deflate stream.
    std::mt19937 rng(7);
    std::string rows = kHeader;
    // Rows 2 to 2999 with random numbers keep the compressed stream much longer than the 260 bytes
    // reached below.
    for (int r = 2; r < 3000; ++r) {
        rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
                std::to_string(rng()) + "</v></c></row>";
    }
    Package pkg = with_sheet(rows);
    sheet_test::write_zip("ok.xlsx", pkg.entries());
    std::string bytes = test_support::read_text("ok.xlsx");
    // In a ZIP file the local header, which ends with the name and an optional extra field, comes
    // right before the compressed data. The central directory repeats the name near the end, so
    // the first match is the one wanted.
    std::size_t at = bytes.find("xl/worksheets/sheet1.xml");
    // This must stop the test: npos + 200 wraps round to 199, and the loop would then damage some
    // other part of the file.
    ASSERT_NE(at, std::string::npos);
    // The name takes 24 bytes, so an offset of 200 is well past the header. The entry can still be
    // found by name, and the fault shows up only when it is decompressed.
    for (std::size_t i = at + 200; i < at + 260; ++i) {
        // XOR with a nonzero constant changes every byte it touches, whatever its value was.
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    }
    test_support::write_text("bad.xlsx", bytes);
    std::string r = reason("bad.xlsx");
    EXPECT_NE(r.find("la parte xl/worksheets/sheet1.xml del libro no se pudo descomprimir"),
              std::string::npos)
        << r;
}

TEST_F(BadWorkbook, InflatedSizeAndCellCountAreBounded) {
    // 64 MiB of blanks inside the root compress to a few kilobytes.
    std::string xml = sheet_test::worksheet(kHeader);
    // The blanks go before the <sheetData> tag, where whitespace is allowed, so size is the only
    // thing wrong. The tag must appear in exactly this form, or find returns npos and insert
    // throws.
    xml.insert(xml.find("<sheetData>"), std::string(std::size_t{64} << 20, ' '));
    Package bomb;
    bomb.sheet_xml = xml;
    sheet_test::write_zip("bomb.xlsx", bomb.entries());
    sheet::ReadLimits limits;
    // 16 MiB is a quarter of the blanks alone. The "16 MB" in the expected message comes from this
    // value, so change both together.
    limits.sheet_xml = std::size_t{16} << 20;
    try {
        sheet::read_workbook("bomb.xlsx", {1, 1}, limits);
        ADD_FAILURE() << "bomb was read";
    } catch (const common::Error& e) {
        // read_workbook is called directly, without the wrapper, so the message has no prefix and
        // is compared whole.
        EXPECT_STREQ(e.what(), "la parte xl/worksheets/sheet1.xml del libro supera el tamaño "
                               "máximo admitido (16 MB descomprimidos)");
    }

    Package sst = with_sheet(kHeader);
    sst.sst_xml =
        sheet_test::shared_strings({"<t>" + std::string(std::size_t{2} << 20, 'a') + "</t>"});
    sheet_test::write_zip("sst.xlsx", sst.entries());
    // Resetting the limits drops the 16 MiB bound, so each part of this test tightens one limit
    // alone.
    limits = {};
    // The single text of 2 MiB is twice this bound.
    limits.shared_strings = std::size_t{1} << 20;
    EXPECT_THROW(sheet::read_workbook("sst.xlsx", {1, 1}, limits), common::Error);

    // One value at the bottom of the sheet would need a million rows of the range.
    sheet_test::write_zip(
        "tall.xlsx",
        with_sheet(kHeader + "<row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row>").entries());
    limits = {};
    // The sheet stores two cells, yet its last row is 1048576. The bound must therefore apply to
    // the rows the table would span, not to the cells present in the XML.
    limits.table_cells = 1000;
    try {
        sheet::read_workbook("tall.xlsx", {1, 1}, limits);
        ADD_FAILURE() << "tall sheet was read";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(),
                     "la hoja tiene demasiadas celdas en el rango de columnas (más de 1000)");
    }
    // Within the default bounds the same sheet loads: 1,048,575 rows of one column.
    sheet::CompactTable t = sheet::read_workbook("tall.xlsx", {1, 1});
    // Row 1 is the header and does not count: 1048576 - 1 = 1048575. The empty rows in between do
    // count.
    EXPECT_EQ(t.row_count, 1048575u);
}

} // namespace

namespace {

TEST_F(BadWorkbook, DamagedSheetsFailCleanly) {
    // Random byte changes to a sheet with every cell kind: each read either succeeds or fails
    // with a reason, never anything else.
    const std::string good = sheet_test::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is>"
        "</c></row><row r=\"2\"><c r=\"A2\" s=\"1\"><v>45352.5</v></c><c r=\"B2\" t=\"b\"><v>1</v>"
        "</c><c r=\"C2\" t=\"e\"><v>#N/A</v></c><c r=\"D2\" t=\"str\"><f>A1</f><v>x_x000D_</v></c>"
        "<c r=\"E2\" t=\"d\"><v>2024-03-01T10:00:00</v></c></row><row><c><v>1e-7</v></c></row>");
    // A fixed seed gives the same 400 damaged sheets on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(11);
    // Mostly characters with a meaning in XML, references or numbers, so that a change is likely
    // to reach the parser's special cases.
    const std::string noise = "<>/=\"'&;#x0123456789 ABZrstv_:.-e";
    int loaded = 0;
    for (int round = 0; round < 400; ++round) {
        Package pkg;
        // Two texts, so a shared string index changed from 0 to 1 is still valid while a larger
        // digit is out of range.
        pkg.sst_xml = sheet_test::shared_strings({"<t>a</t>", "<t></t>"});
        pkg.styles_xml = sheet_test::styles({}, {0, 14});
        pkg.sheet_xml = good;
        // The limit is drawn again at each check. One change is certain, a second follows in about
        // two of three rounds and a third in about two of nine.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
            pkg.sheet_xml[rng() % pkg.sheet_xml.size()] = noise[rng() % noise.size()];
        }
        sheet_test::write_package("m.xlsx", pkg);
        // Only common::Error is caught, so any other exception ends the test as a failure.
        try {
            sheet::CompactTable t = sheet::read_workbook("m.xlsx", {1, 2});
            ++loaded;
        } catch (const common::Error& e) {
            EXPECT_GT(std::string(e.what()).size(), 10u);
        }
    }
    // If nearly every sheet were refused, the loop would say little about sheets that still load
    // after a change.
    EXPECT_GT(loaded, 20);
}

} // namespace

namespace {

// A sheet large enough to need many chunks and event batches.
std::string big_sheet(int rows, const std::string& fault_row_xml, int fault_at) {
    std::string xml = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>";
    for (int r = 2; r <= rows; ++r) {
        // The fault goes in just before row fault_at. Rows start at 2, so a fault_at of 0 adds
        // nothing and gives an intact sheet.
        if (r == fault_at) {
            xml += fault_row_xml;
        }
        std::string n = std::to_string(r);
        xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
               "\" t=\"inlineStr\"><is><t>texto " + n + "</t></is></c></row>";
    }
    return sheet_test::worksheet(xml);
}

TEST_F(BadWorkbook, FaultsEarlyOrLateInALargeSheet) {
    struct Case {
        const char* name;
        std::string xml;
        const char* reason;
    };
    // Row 3 is put before row 10 or row 99990, after higher rows have been read. A row with a
    // five-digit number takes 110 bytes, so the 90,000 such rows alone fill 9.9 million bytes and
    // the cut at 2,500,000 falls among the rows.
    const Case cases[] = {
        {"row out of order near the start", big_sheet(100000, "<row r=\"3\"/>", 10),
         "la fila 3 de la hoja aparece fuera de orden"},
        {"row out of order near the end", big_sheet(100000, "<row r=\"3\"/>", 99990),
         "la fila 3 de la hoja aparece fuera de orden"},
        {"malformed near the end", big_sheet(100000, "<row></c>", 99990),
         "etiqueta de cierre que no corresponde"},
        {"truncated", big_sheet(100000, "", 0).substr(0, 2500000),
         "el documento termina de forma inesperada"},
    };
    for (const Case& c : cases) {
        Package pkg;
        pkg.sheet_xml = c.xml;
        sheet_test::write_package("big.xlsx", pkg);
        std::string r = reason("big.xlsx");
        EXPECT_NE(r.find(c.reason), std::string::npos) << c.name << ": " << r;
    }
    Package ok;
    // An intact sheet after the four failures: an earlier error must not affect a later read in
    // the same process.
    ok.sheet_xml = big_sheet(100000, "", 0);
    sheet_test::write_package("big.xlsx", ok);
    // Must come before column_range_from_settings(), which would otherwise give the single column
    // A set by the fixture.
    test_support::set_setting("EXCEL_COLUMN_END", "B");
    sheet::SheetTable t = sheet::load_sheet_table("big.xlsx", sheet::column_range_from_settings());
    // 100000 rows less the header. ASSERT is needed because the next check reads index 99998, the
    // last one.
    ASSERT_EQ(t.rows.size(), 99999u);
    EXPECT_EQ(t.rows[99998], (std::vector<sheet::Cell>{"100000", "texto 100000"}));
}

} // namespace
