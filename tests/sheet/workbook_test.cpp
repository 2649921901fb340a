// Tests of the workbook reader and its conversion into the pipe CSV.

#include "common/error.h"
#include "sheet/detail/xlsx.h"
#include "sheet/sheet.h"
#include "tests/sheet/workbook_fixtures.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sheet::Cell;
using sheet::SheetTable;
using sheet_test::Book;
using sheet_test::Package;
using test_support::EnvGuard;
using test_support::read_text;

// Shared ground for the workbook tests. A test sets the column range through the two settings,
// writes a workbook under a relative name, then either converts it to the CSV or loads it as a
// table. The range has to be set before the conversion or load, because the settings are read at
// that moment and not when the workbook is written.
class Workbook : public test_support::InTempDir {
protected:
    // Both names must match those that range() and default_range() change.
    EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};

    // The texts go into the settings as they are, so a test can also pass padded, lower-case or
    // malformed columns such as " b " or "A1".
    void range(const char* start, const char* end) {
        test_support::set_setting("EXCEL_COLUMN_START", start);
        test_support::set_setting("EXCEL_COLUMN_END", end);
    }
    // Unset settings mean columns AL to BS, which is 38 to 71 counted from one, or 34 columns.
    void default_range() {
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
    }
    // Converts `path` and returns the pipe CSV written.
    std::string convert(const std::string& path) {
        // The output name is fixed, so a second conversion in one test overwrites the first CSV.
        // The check is an EXPECT because the ASSERT macros need a function that returns void.
        EXPECT_EQ(sheet::excel_to_csv_format(path), "temp_from_excel.csv");
        return read_text("temp_from_excel.csv");
    }
    // The message of the failed conversion; no CSV may be left behind.
    std::string conversion_error(const std::string& path) {
        // Only common::Error counts as a proper failure; another exception type leaves this method
        // and fails the test. A test that has already converted something must remove the CSV
        // first, or the existence check below trips over the old file.
        try {
            sheet::excel_to_csv_format(path);
        } catch (const common::Error& e) {
            EXPECT_FALSE(std::filesystem::exists("temp_from_excel.csv"));
            return e.what();
        }
        // Reached only when nothing was thrown. The empty text returned next also makes the
        // caller's search for a message fail.
        ADD_FAILURE() << "conversion of " << path << " did not fail";
        return {};
    }
};

// Stands for a missing cell in the expected tables. It is not the same as a cell that holds an
// empty text.
const Cell M = std::nullopt;

TEST_F(Workbook, MixedSheetConvertsToExactPipeCsv) {
    // Column A and everything from J on stay outside, so values placed there must not show up in
    // the CSV.
    range("B", "I");
    Book book("mixed.xlsx");
    // The writer library counts rows and columns from zero: row 1, column 3 is cell D2.
    lxw_worksheet* ws = book.ws();
    lxw_format* date = book.num_format("dd/mm/yyyy");
    lxw_format* stamp = book.num_format("yyyy-mm-dd hh:mm:ss.000");
    lxw_format* percent = book.num_format("0%");
    lxw_format* clock = book.num_format("hh:mm");
    // Nine headers for A to I. "filler" lies before the range, and the repeated "Neto" must come
    // out twice under the same name.
    const char* header[] = {"filler", "ID",   "Descripcion", "Cantidad", "Fecha",
                            "Flag",   "Calc", "Neto",        "Neto"};
    for (int c = 0; c < 9; ++c) {
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), header[c], nullptr);
    }
    worksheet_write_number(ws, 1, 0, 1, nullptr);
    worksheet_write_string(ws, 1, 1, "1", nullptr);
    // The pipe and the apostrophe force quoting. The quote character is the apostrophe, so the
    // inner one is doubled while the double quotes pass unchanged.
    worksheet_write_string(ws, 1, 2, "It's \"big\" | x", nullptr);
    worksheet_write_number(ws, 1, 3, 21.0, nullptr);
    lxw_datetime d1 = {2024, 3, 1, 0, 0, 0};
    // The format shows only a date, yet the text expected is "2024-03-01 00:00:00": a date cell is
    // written with its time.
    worksheet_write_datetime(ws, 1, 4, &d1, date);
    worksheet_write_boolean(ws, 1, 5, 1, nullptr);
    // The last argument is the result stored beside the formula. The reader takes that stored 42,
    // so it must be given here; nothing computes D2*2.
    worksheet_write_formula_num(ws, 1, 6, "=D2*2", nullptr, 42);
    worksheet_write_number(ws, 1, 7, 10.5, nullptr);
    worksheet_write_number(ws, 1, 8, 1200.50, nullptr);
    worksheet_write_number(ws, 1, 25, 99, nullptr); // far right of the range

    worksheet_write_string(ws, 2, 1, "1", nullptr);
    // The word N/A in a data cell counts as missing, hence the empty second field of this row in
    // the CSV.
    worksheet_write_string(ws, 2, 2, "N/A", nullptr);
    // The percent format does not scale the value: the CSV gets the stored 0.21, not 21%.
    worksheet_write_number(ws, 2, 3, 0.21, percent);
    // The half second checks the fraction, which is written with six digits: 15.5 becomes
    // 15.500000.
    lxw_datetime d2 = {2024, 3, 1, 10, 30, 15.5};
    worksheet_write_datetime(ws, 2, 4, &d2, stamp);
    worksheet_write_boolean(ws, 2, 5, 0, nullptr);
    worksheet_write_formula_str(ws, 2, 6, "=\"a\"&\"b\"", nullptr, "ab");
    // Small and large numbers are treated differently: 0.00005 turns into 5e-05, while 1e16 in the
    // next cell is written out with its zeros.
    worksheet_write_number(ws, 2, 7, 0.00005, nullptr);
    worksheet_write_number(ws, 2, 8, 1e16, nullptr);

    // The 5 in column A is dropped but the row still counts, giving a line of seven pipes for
    // eight missing fields.
    worksheet_write_number(ws, 3, 0, 5, nullptr); // row empty within the range

    worksheet_write_string(ws, 4, 1, "2", nullptr);
    // A cell with a format and no value reads as missing, even though the format is a date.
    worksheet_write_blank(ws, 4, 2, date);
    worksheet_write_number(ws, 4, 3, -3, nullptr);
    // A value below one under a time format is a part of a day: 0.5 is noon and comes out as
    // 12:00:00 without a date.
    worksheet_write_number(ws, 4, 4, 0.5, clock);
    worksheet_write_string(ws, 4, 5, "", nullptr);

    // This makes row 6 the last used row, so the CSV must end with one more line of empty fields.
    worksheet_write_string(ws, 5, 0, "x", nullptr); // lowest value, outside the range
    book.close();

    const std::string csv = convert("mixed.xlsx");
    // The preview's table writes the same bytes as the streamed conversion.
    EXPECT_EQ(sheet::to_pipe_csv(
                  sheet::load_sheet_table("mixed.xlsx", sheet::column_range_from_settings())),
              csv);
    EXPECT_EQ(csv, "ID|Descripcion|Cantidad|Fecha|Flag|Calc|Neto|Neto\n"
                   "1|'It''s \"big\" | x'|21|2024-03-01 00:00:00|True|42|10.5|1200.5\n"
                   "1||0.21|2024-03-01 10:30:15.500000|False|ab|5e-05|10000000000000000\n"
                   "|||||||\n"
                   "2||-3|12:00:00||||\n"
                   "|||||||\n");
}

// The conversion writes rows straight into its own buffer: each case's texts, one per row,
// must come out quoted exactly as the general pipe CSV writer quotes them, also across the
// buffer's flushes (long texts of quotes grow each row to twice its size).
TEST_F(Workbook, ConversionQuotesFieldsAsThePipeCsvWriter) {
    // 30000 apostrophes double to 60000, and two enclosing quotes, the pipe and the line end make
    // 60004 bytes per row. A hundred rows come to about 6 million bytes. The text stays below
    // Excel's limit of 32767 characters per cell.
    const std::string quotes(30000, '\'');
    const struct {
        const char* name;
        int columns;
        // An empty text stands for a missing cell, which is built by leaving column B unwritten in
        // that row.
        std::vector<std::string> texts; // row by row, in the last column
        std::string expected;           // empty: only compared with the general writer
    } cases[] = {
        {"plain and blanks", 2, {"a b", " x ", "say \"hi\""}, "A|B\n|a b\n| x \n|say \"hi\"\n"},
        {"special bytes",
         2,
         {"a|b", "it's", "l1\nl2", "cr\rx", "''"},
         "A|B\n|'a|b'\n|'it''s'\n|'l1\nl2'\n|'cr\rx'\n|''''''\n"},
        {"one column, missing cells", 1, {"x", "", "y|"}, "B\nx\n''\n'y|'\n"},
        {"rows past the buffer", 2, std::vector<std::string>(100, quotes), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With one column the range is B..B, so the texts are the only field and a missing one is
        // written as '' instead of a blank line. With two columns A is empty in the data rows,
        // which is why those expected lines begin with a pipe.
        range(c.columns == 1 ? "B" : "A", "B");
        Book book("quotes.xlsx");
        worksheet_write_string(book.ws(), 0, 0, "A", nullptr);
        worksheet_write_string(book.ws(), 0, 1, "B", nullptr);
        for (std::size_t r = 0; r < c.texts.size(); ++r) {
            // Row 0 holds the header, so text r goes one row further down.
            const auto row = static_cast<lxw_row_t>(r + 1);
            if (c.texts[r].empty()) {
                // The only case with an empty text uses the range B..B, so this number lies
                // outside it and adds nothing to the CSV.
                worksheet_write_number(book.ws(), row, 0, 1, nullptr); // keeps the row
            } else {
                worksheet_write_string(book.ws(), row, 1, c.texts[r].c_str(), nullptr);
            }
        }
        book.close();
        const std::string csv = convert("quotes.xlsx");
        // Compares the two ways to the same bytes: the conversion straight from the file, and the
        // table loaded first and written by the general writer.
        EXPECT_EQ(sheet::to_pipe_csv(
                      sheet::load_sheet_table("quotes.xlsx", sheet::column_range_from_settings())),
                  csv);
        if (!c.expected.empty()) {
            EXPECT_EQ(csv, c.expected);
        } else {
            // A bound on the size proves that the case really is large. Five times 2^20 is 5242880
            // bytes, below the roughly 6 million expected; the content was already compared above.
            EXPECT_GT(csv.size(), std::size_t{5} << 20);
        }
    }
}

TEST_F(Workbook, DefaultRangeKeepsRepeatedNetoAndNamesEmptyHeaders) {
    default_range();
    Book book("neto.xlsx");
    worksheet_write_string(book.ws(), 0, 0, "Otra", nullptr);
    worksheet_write_string(book.ws(), 0, 37, "Neto", nullptr);   // AL
    worksheet_write_string(book.ws(), 0, 52, "Neto", nullptr);   // BA
    // The last column of the default range. The name is trimmed and loses its ".1" ending, so "
    // ID.1 " becomes "ID". Without a value this far right the range would not fit the sheet.
    worksheet_write_string(book.ws(), 0, 70, " ID.1 ", nullptr); // BS
    worksheet_write_number(book.ws(), 1, 37, 1, nullptr);
    worksheet_write_number(book.ws(), 1, 52, 2, nullptr);
    book.close();

    std::string expected_header = "Neto";
    // Starts at 38 because position 37, column AL, is the "Neto" already in the text. Headers left
    // empty are named after their position in the sheet counted from zero, not in the range, so AM
    // is "Unnamed: 38".
    for (int c = 38; c <= 70; ++c) {
        expected_header += "|";
        expected_header += c == 52 ? "Neto" : c == 70 ? "ID" : "Unnamed: " + std::to_string(c);
    }
    // 34 columns need 33 pipes: 15 between AL (37) and BA (52), then 18 from BA to BS (70).
    std::string expected_row = "1" + std::string(15, '|') + "2" + std::string(18, '|');
    EXPECT_EQ(convert("neto.xlsx"), expected_header + "\n" + expected_row + "\n");
}

TEST_F(Workbook, HeaderOnlySheetGivesHeaderLineAndNoRows) {
    range("A", "C");
    Book book("header.xlsx");
    worksheet_write_string(book.ws(), 0, 0, "ID", nullptr);
    worksheet_write_string(book.ws(), 0, 1, "Descripcion", nullptr);
    worksheet_write_string(book.ws(), 0, 2, "Neto", nullptr);
    book.close();
    EXPECT_EQ(convert("header.xlsx"), "ID|Descripcion|Neto\n");
    SheetTable t = sheet::load_sheet_table("header.xlsx", sheet::column_range_from_settings());
    EXPECT_EQ(t.columns, (std::vector<std::string>{"ID", "Descripcion", "Neto"}));
    // empty() is true here although three columns are known, so a caller cannot use it to tell a
    // header-only sheet from a blank one.
    EXPECT_TRUE(t.rows.empty());
    EXPECT_TRUE(t.empty()); // nothing to preview: "El archivo no contiene datos."
}

TEST_F(Workbook, EmptyWorksheetGivesEmptyTable) {
    range("A", "C");
    Book book("empty.xlsx");
    // The writer library ignores an empty text without a format, so the sheet ends up with no
    // cells at all.
    worksheet_write_string(book.ws(), 3, 3, "", nullptr);
    book.close();
    // A blank sheet is not reported as too narrow for the range A to C: it loads as an empty table
    // and converts to an empty file.
    EXPECT_TRUE(sheet::load_sheet_table("empty.xlsx", sheet::column_range_from_settings()).empty());
    EXPECT_EQ(convert("empty.xlsx"), "");
}

TEST_F(Workbook, UsedWidthDecidesWhetherTheRangeFits) {
    default_range();
    struct Case {
        const char* name;
        // Raw XML put after AL5. It decides how far right the sheet is used, and with that whether
        // the range AL to BS fits.
        std::string extra_cell; // one more cell of row 5
        bool loads;
    };
    // Numbers, booleans and error values widen the used area, even when the error itself reads as
    // missing. Empty texts and a formula without a stored result do not. A value in BR, column 70,
    // is one short of BS, column 71.
    const Case cases[] = {
        {"rightmost value in BR", "<c r=\"BR5\"><v>1</v></c>", false},
        {"value in BS", "<c r=\"BS5\"><v>1</v></c>", true},
        {"value far right", "<c r=\"CZ5\" t=\"b\"><v>0</v></c>", true},
        {"empty shared text in BS", "<c r=\"BS5\" t=\"s\"><v>1</v></c>", false},
        {"empty inline text in BS", "<c r=\"BS5\" t=\"inlineStr\"><is><t></t></is></c>", false},
        {"formula without result in BS", "<c r=\"BS5\"><f>1+1</f></c>", false},
        {"error value in BS", "<c r=\"BS5\" t=\"e\"><v>#REF!</v></c>", true},
    };
    for (const Case& c : cases) {
        Package pkg;
        // Cells refer to shared texts by position from zero: 0 is the header "ID" and 1 is the
        // empty text used by one of the cases.
        pkg.sst_xml = sheet_test::shared_strings({"<t>ID</t>", "<t></t>"});
        pkg.sheet_xml = sheet_test::worksheet("<row r=\"1\"><c r=\"AL1\" t=\"s\"><v>0</v></c></row>"
                                              "<row r=\"5\"><c r=\"AL5\"><v>7</v></c>" +
                                              c.extra_cell + "</row>");
        sheet_test::write_package("w.xlsx", pkg);
        if (c.loads) {
            // Declared outside the macro, since the assignment runs in a block of its own and the
            // checks below still need the table.
            SheetTable t;
            ASSERT_NO_THROW(
                t = sheet::load_sheet_table("w.xlsx", sheet::column_range_from_settings()))
                << c.name;
            EXPECT_EQ(t.columns.size(), 34u) << c.name;
            // Rows 2 to 4 are absent from the XML but are filled in as missing, so row 5 is the
            // fourth data row, at index 3.
            ASSERT_EQ(t.rows.size(), 4u) << c.name;
            EXPECT_EQ(t.rows[3][0], Cell("7")) << c.name;
            EXPECT_EQ(t.rows[0][0], M) << c.name;
        } else {
            std::string message = conversion_error("w.xlsx");
            EXPECT_NE(message.find("la columna final del rango (BS)"), std::string::npos)
                << c.name << ": " << message;
        }
    }
}

// Each case is cell A2 under the header "x" in A1, read with the range A..A.
TEST_F(Workbook, CellKindsGiveTheirTexts) {
    range("A", "A");
    struct Case {
        // Comes in three shapes: content only, starting with "<"; content with the tag's closing
        // bracket, starting with ">"; or attributes followed by that bracket and the content. The
        // loop below completes the tag to suit.
        std::string cell;
        Cell expected;
    };
    // Time is rounded to microseconds, which can carry into the date. 0.99999999999 of a day is
    // 0.864 microseconds short of midnight and gives 23:59:59.999999; 0.999999999999 is under 0.1
    // short, rounds up to a full day and becomes 1900-01-01. Serials 59 and 60 both give 28
    // February. Negative serials and style numbers beyond the list stay plain numbers.
    const std::vector<Case> cases = {
        {"<v>21</v>", "21"},
        {"<v>21.0</v>", "21"},
        {"<v>10.5</v>", "10.5"},
        {"<v>1200.50</v>", "1200.5"},
        {"<v>0.1</v>", "0.1"},
        {"<v>5E-05</v>", "5e-05"},
        {"<v>0.0001</v>", "0.0001"},
        {"<v>1.5e-7</v>", "1.5e-07"},
        {"<v>1E+16</v>", "10000000000000000"},
        {"<v>-3</v>", "-3"},
        {"<v>-0</v>", "0"},
        {"<v>20123456789</v>", "20123456789"},
        {"<v>123456789012345678</v>", "123456789012345680"},
        {"<v>1e22</v>", "10000000000000000000000"},
        {"<v></v>", M},
        {"s=\"1\"><v>45352</v>", "2024-03-01 00:00:00"},
        {"s=\"2\"><v>45352.5</v>", "2024-03-01 12:00:00"},
        {"s=\"3\"><v>0.5</v>", "12:00:00"},
        {"s=\"3\"><v>0.75001157407407</v>", "18:00:01"},
        {"s=\"4\"><v>45352</v>", "45352"},
        {"s=\"5\"><v>1.5</v>", "1.5"},
        {"s=\"6\"><v>45352.00000578704</v>", "2024-03-01 00:00:00.500000"},
        {"s=\"7\"><v>2</v>", "2"},
        {"s=\"8\"><v>0.21</v>", "0.21"},
        {"s=\"9\"><v>45352.25</v>", "2024-03-01 06:00:00"},
        {"s=\"10\"><v>45352</v>", "2024-03-01 00:00:00"},
        {"s=\"1\"><v>1</v>", "1900-01-01 00:00:00"},
        {"s=\"1\"><v>59</v>", "1900-02-28 00:00:00"},
        {"s=\"1\"><v>60</v>", "1900-02-28 00:00:00"}, // Excel's 29 February 1900
        {"s=\"1\"><v>61</v>", "1900-03-01 00:00:00"},
        {"s=\"1\"><v>0.99999999999</v>", "23:59:59.999999"},
        {"s=\"1\"><v>0.999999999999</v>", "1900-01-01 00:00:00"},
        {"s=\"1\"><v>-1</v>", "-1"},
        {"s=\"99\"><v>45352</v>", "45352"},
        {"t=\"b\"><v>1</v>", "True"},
        {"t=\"b\"><v>0</v>", "False"},
        {"t=\"e\"><v>#DIV/0!</v>", M},
        {"t=\"e\"><f>1/0</f><v>#DIV/0!</v>", M},
        {"t=\"str\"><f>A1</f><v>hola</v>", "hola"},
        {"><f>A1</f>", M},
        {"t=\"str\"><f>A1</f><v></v>", M},
        {"t=\"str\"><f>A1</f><v>NULL</v>", M},
        {"t=\"inlineStr\"><is><t xml:space=\"preserve\"> a </t></is>", " a "},
        {"t=\"inlineStr\"><is><r><t>ab</t></r><r><rPr><b/></rPr><t>cd</t></r>"
         "<rPh sb=\"0\" eb=\"1\"><t>fon</t></rPh></is>",
         "abcd"},
        {"t=\"inlineStr\"><is><t>N/A</t></is>", M},
        {"t=\"s\"><v>0</v>", "x & y"},
        {"t=\"s\"><v>1</v>", "Texto rico"},
        {"t=\"s\"><v>2</v>", M},
        {"t=\"s\"><v>3</v>", M},
        {"t=\"s\"><v>4</v>", "a\nb"},
        {"t=\"d\"><v>2024-03-01T10:00:00Z</v>", "2024-03-01 10:00:00"},
        {"t=\"d\"><v>2024-03-01</v>", "2024-03-01 00:00:00"},
        {"t=\"d\"><v>2024-03-01T10:00:00.25</v>", "2024-03-01 10:00:00.250000"},
        {"t=\"d\"><v>10:15:00</v>", "10:15:00"},
        {"t=\"str\"><v>l1&#13;&#10;l2 &lt;&amp;&gt;</v>", "l1\r\nl2 <&>"},
        {"t=\"str\"><v><![CDATA[<b>&amp;]]></v>", "<b>&amp;"},
        {"t=\"inlineStr\"><is><t>a_x000D_b</t></is>", "a\rb"},
        {"t=\"s\"><v>6</v>", "_x000D_ yA"},
    };
    Package pkg;
    // Position 5 is the header "x" and must stay there. The text "fon" is a reading aid and is
    // left out of the rich text. A raw CR LF inside XML is read as LF, whereas the character
    // references in the cases keep both. In the last entry the decoded "_x000D_" must not be
    // decoded a second time.
    pkg.sst_xml = sheet_test::shared_strings(
        {"<t>x &amp; y</t>",
         "<r><t>Texto</t></r><r><t xml:space=\"preserve\"> rico</t></r><rPh><t>fon</t></rPh>",
         "<t/>", "<t>NA</t>", "<t>a\r\nb</t>", "<t>x</t>", "<t>_x005F_x000D_ y_x0041_</t>"});
    // A cell's s value is a position in the second list: s="3" picks 165, the elapsed time format.
    // The letter d does not make a date when it is part of a colour as in [Red], inside quotes, or
    // after a backslash, so s="4", "5" and "7" stay numbers.
    pkg.styles_xml = sheet_test::styles({{164, "dd/mm/yyyy;@"},
                                         {165, "[h]:mm:ss"},
                                         {166, "[Red]0.00"},
                                         {167, "0.0&quot; d&quot;"},
                                         {168, "\\d0"},
                                         {169, "[$-409]mmmm d, yyyy"}},
                                        {0, 14, 164, 165, 166, 167, 22, 168, 9, 47, 169});
    for (const Case& c : cases) {
        std::string cell = "<c r=\"A2\" " + c.cell + "</c>";
        // Without attributes the opening tag may still need its bracket: "<v>21</v>" gets one
        // added, while "><f>A1</f>" brings its own.
        if (c.cell.starts_with("<") || c.cell.starts_with(">")) {
            cell =
                "<c r=\"A2\"" + std::string(c.cell.starts_with(">") ? "" : ">") + c.cell + "</c>";
        }
        pkg.sheet_xml = sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>"
                                              "<row r=\"2\">" +
                                              cell + "</row>");
        sheet_test::write_package("k.xlsx", pkg);
        SheetTable t;
        ASSERT_NO_THROW(t = sheet::load_sheet_table("k.xlsx", sheet::column_range_from_settings()))
            << cell;
        ASSERT_EQ(t.columns, std::vector<std::string>{"x"}) << cell;
        // A present value must give exactly one row; an expected missing value leaves two outcomes
        // open.
        if (c.expected) {
            ASSERT_EQ(t.rows.size(), 1u) << cell;
            EXPECT_EQ(t.rows[0][0], c.expected) << cell;
        } else {
            // A lone missing cell in the last row leaves no used row behind.
            EXPECT_TRUE(t.rows.empty() || t.rows[0][0] == M) << cell;
        }
    }
}

TEST(XString, EscapesDecode) {
    struct Case {
        const char* in;
        // No value means that there was nothing to decode, which differs from decoding to an empty
        // text.
        std::optional<std::string> out;
    };
    // Hex digits count in either case. Two surrogate halves in a row combine into one character of
    // four UTF-8 bytes, but a lone half stays as typed. So do a wrong number of digits, letters
    // that are not hex, and the zero character.
    const Case cases[] = {
        {"plain", std::nullopt},
        {"a_x000D_b", "a\rb"},
        {"_x005F_x000D_", "_x000D_"},
        {"_x00e9__x00E9_", "\xc3\xa9\xc3\xa9"},
        {"_xD83D__xDE00_", "\xf0\x9f\x98\x80"},
        {"_xD83D_ alone", std::nullopt},
        {"_x12_ _x12345_ _xZZZZ_ _x0000_", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::unescape_xstring(c.in), c.out) << c.in;
    }
}

TEST_F(Workbook, Date1904System) {
    range("A", "A");
    Package pkg;
    // Moves day zero to 1904-01-01, so serial 1 is 2 January. The same day has a serial 1462 lower
    // than in the 1900 system: 2024-03-01 is 43890 here and 45352 there. A value below one is
    // still a bare time.
    pkg.date1904 = true;
    pkg.styles_xml = sheet_test::styles({}, {0, 14});
    pkg.sheet_xml =
        sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
                              "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>1</v></c></row>"
                              "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>43890</v></c></row>"
                              "<row r=\"4\"><c r=\"A4\" s=\"1\"><v>0.25</v></c></row>");
    sheet_test::write_package("d.xlsx", pkg);
    SheetTable t = sheet::load_sheet_table("d.xlsx", sheet::column_range_from_settings());
    EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{
                          {"1904-01-02 00:00:00"}, {"2024-03-01 00:00:00"}, {"06:00:00"}}));
}

TEST_F(Workbook, CellsAndRowsWithoutReferenceFollowThePreviousOne) {
    range("A", "C");
    Package pkg;
    // An explicit reference moves the position and what follows counts on from it. The second row
    // has no number and is row 2; row 4 leaves row 3 as a gap; the row after it is row 5. In row 4
    // the cell after B4 lands in C4.
    pkg.sheet_xml = sheet_test::worksheet(
        "<row><c t=\"inlineStr\"><is><t>a</t></is></c><c t=\"inlineStr\"><is><t>b</t></is></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><t>c</t></is></c></row>"
        "<row><c><v>1</v></c><c r=\"C2\"><v>3</v></c></row>"
        "<row r=\"4\"><c r=\"B4\"><v>5</v></c><c><v>6</v></c></row>"
        "<row><c r=\"A5\"><v>7</v></c></row>");
    sheet_test::write_package("n.xlsx", pkg);
    SheetTable t = sheet::load_sheet_table("n.xlsx", sheet::column_range_from_settings());
    EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.rows, (std::vector<std::vector<Cell>>{
                          {"1", M, "3"}, {M, M, M}, {M, "5", "6"}, {"7", M, M}}));
}

TEST_F(Workbook, PackageVariants) {
    range("A", "A");
    struct Case {
        const char* name;
        Package pkg;
    };
    std::vector<Case> cases;
    // The variants are copies of this one and change only how the package is laid out or encoded,
    // so one expected table serves for the whole list.
    Package base;
    base.sheet_xml =
        sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
                              "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>");
    cases.push_back({"plain", base});
    Package chart = base;
    // The first tab is then not a worksheet, and the reader must go on to the first one that has
    // cells.
    chart.chart_first = true;
    cases.push_back({"chart sheet first in tab order", chart});
    Package absolute = base;
    // A leading slash counts from the root of the package, not from the folder of the workbook
    // part.
    absolute.sheet_target = "/xl/worksheets/sheet1.xml";
    cases.push_back({"absolute target", absolute});
    Package dotted = base;
    // Resolved from the xl folder, "../xl/data/hoja.xml" leads to "xl/data/hoja.xml". The entry
    // name below has to be exactly that result, or the target would point to nothing.
    dotted.sheet_target = "../xl/data/hoja.xml";
    dotted.sheet_entry = "xl/data/hoja.xml";
    cases.push_back({"relative target with ..", dotted});
    Package prefixed = base;
    // The same sheet with its elements under the prefix x, plus a comment: names must be matched
    // without regard to the prefix.
    prefixed.sheet_xml =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<!-- comment --><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is>"
        "<x:t>x</x:t></x:is></x:c></x:row><x:row r=\"2\"><x:c r=\"A2\"><x:v>1</x:v></x:c>"
        "</x:row></x:sheetData></x:worksheet>";
    cases.push_back({"prefixed elements", prefixed});
    Package bom = base;
    bom.sheet_xml = "\xef\xbb\xbf" + base.sheet_xml;
    cases.push_back({"byte order mark", bom});
    for (const Case& c : cases) {
        sheet_test::write_package("p.xlsx", c.pkg);
        SheetTable t;
        ASSERT_NO_THROW(t = sheet::load_sheet_table("p.xlsx", sheet::column_range_from_settings()))
            << c.name;
        EXPECT_EQ(t, (SheetTable{{"x"}, {{"1"}}})) << c.name;
    }
}

TEST_F(Workbook, HeaderCellsMustBeTexts) {
    range("A", "B");
    struct Case {
        const char* header_cell;
        const char* reason;
    };
    // The message gives the cell and the kind of value found. 45352 is called a date only because
    // style 1 is a date format; an unstyled 21 is called a number.
    const Case cases[] = {
        {"<c r=\"B1\"><v>21</v></c>", "el encabezado B1 es un número (21)"},
        {"<c r=\"B1\" s=\"1\"><v>45352</v></c>", "el encabezado B1 es una fecha"},
        {"<c r=\"B1\" t=\"b\"><v>1</v></c>", "el encabezado B1 es un valor lógico (True)"},
    };
    for (const Case& c : cases) {
        Package pkg;
        pkg.styles_xml = sheet_test::styles({}, {0, 14});
        pkg.sheet_xml = sheet_test::worksheet(
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>ID</t></is></c>" +
            std::string(c.header_cell) + "</row>");
        sheet_test::write_package("h.xlsx", pkg);
        std::string message = conversion_error("h.xlsx");
        // Position zero means that the message starts with this text. What follows the reason is
        // left open.
        EXPECT_EQ(message.find(std::string("Error al procesar el archivo Excel: ") + c.reason), 0u)
            << message;
    }
}

TEST_F(Workbook, HeaderErrorValueAndMissingWordStayAsNames) {
    range("A", "C");
    Package pkg;
    // In a header the error value and the word NA stay as names, while in a data cell both read as
    // missing. A header of a single space is trimmed to an empty name and does not become
    // "Unnamed: 2", which is kept for headers with no text at all.
    pkg.sheet_xml =
        sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"e\"><v>#N/A</v></c>"
                              "<c r=\"B1\" t=\"inlineStr\"><is><t>NA</t></is></c>"
                              "<c r=\"C1\" t=\"inlineStr\"><is><t> </t></is></c></row>");
    sheet_test::write_package("h.xlsx", pkg);
    EXPECT_EQ(sheet::load_sheet_table("h.xlsx", sheet::column_range_from_settings()).columns,
              (std::vector<std::string>{"#N/A", "NA", ""}));
}

TEST_F(Workbook, RangeSettings) {
    Package pkg;
    pkg.sheet_xml =
        sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                              "<c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c>"
                              "<c r=\"C1\" t=\"inlineStr\"><is><t>c</t></is></c></row>");
    // Written once for the whole list, since only the settings change between cases.
    sheet_test::write_package("r.xlsx", pkg);
    struct Case {
        const char* start;
        const char* end;
        std::vector<std::string> columns; // empty: fails
        const char* reason;
    };
    // Blanks around the letters and lower case are accepted; digits and signs are not. D lies
    // beyond the three used columns. Twelve Z give a column number far above 32 bits and must
    // still end in the ordinary message about the range.
    const Case cases[] = {
        {" b ", "\tc\n", {"b", "c"}, ""},
        {"a", "a", {"a"}, ""},
        {"A1", "C", {}, "el ajuste EXCEL_COLUMN_START debe tener solo letras"},
        {"A", "C-", {}, "el ajuste EXCEL_COLUMN_END debe tener solo letras"},
        {"C", "A", {}, "la columna inicial C está después de la columna final A"},
        {"A", "D", {}, "la columna final del rango (D)"},
        {"A", "ZZZZZZZZZZZZ", {}, "la columna final del rango"},
    };
    for (const Case& c : cases) {
        range(c.start, c.end);
        if (!c.columns.empty()) {
            EXPECT_EQ(
                sheet::load_sheet_table("r.xlsx", sheet::column_range_from_settings()).columns,
                c.columns)
                << c.start;
        } else {
            // This also checks that no CSV exists, which holds because the successful cases only
            // load the table and write no file.
            std::string message = conversion_error("r.xlsx");
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
    // Settings that are blank or empty count as not set and give the default range.
    range("  ", "");
    EXPECT_EQ(sheet::column_range_from_settings(), (sheet::ColumnRange{38, 71}));
}

// The file conversion takes the range its caller read; the settings are not read again.
TEST_F(Workbook, FileConversionUsesTheRangeItIsGiven) {
    Package pkg;
    pkg.sheet_xml =
        sheet_test::worksheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c>"
                              "<c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c></row>");
    sheet_test::write_package("r.xlsx", pkg);
    // A start of "1" is not a valid column, so the conversion below would fail if it looked at the
    // settings.
    range("1", "B");
    // Column numbers count from one and both ends belong to the range: {2, 2} is column B alone.
    sheet::excel_to_csv_file("r.xlsx", "out.csv", sheet::ColumnRange{2, 2});
    EXPECT_EQ(read_text("out.csv"), "b\n");
    try {
        sheet::conversion_column_range();
        ADD_FAILURE() << "a bad range setting was accepted";
    } catch (const common::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error al procesar el archivo Excel: el ajuste EXCEL_COLUMN_START debe tener "
                  "solo letras de columna (por ejemplo AL), no \"1\"");
    }
}

TEST_F(Workbook, HeaderFillAndRatesApplyToWorkbooks) {
    range("A", "E");
    Book book("f.xlsx");
    const char* header[] = {"ID", "Doc Nro", "Alicuota IVA", "Descripcion", "ID.1"};
    // Writes only four of the five names. Column E has no header and is called "Unnamed: 4"; the
    // "z" further down makes the sheet reach that far. The fifth name is for the second workbook.
    for (int c = 0; c < 4; ++c) {
        worksheet_write_string(book.ws(), 0, static_cast<lxw_col_t>(c), header[c], nullptr);
    }
    worksheet_write_string(book.ws(), 1, 0, "7", nullptr);
    // In the rate column both "No Aplica" and "NA" end up as N/A. In the description column, N/A
    // is simply missing.
    worksheet_write_string(book.ws(), 1, 2, "No Aplica", nullptr);
    worksheet_write_string(book.ws(), 1, 3, "N/A", nullptr);
    worksheet_write_string(book.ws(), 2, 0, "7", nullptr);
    worksheet_write_number(book.ws(), 2, 1, 20123456789, nullptr);
    worksheet_write_string(book.ws(), 2, 2, "NA", nullptr);
    worksheet_write_string(book.ws(), 2, 3, "x", nullptr);
    worksheet_write_number(book.ws(), 3, 1, 5, nullptr);
    worksheet_write_string(book.ws(), 3, 2, "21", nullptr);
    worksheet_write_string(book.ws(), 3, 4, "z", nullptr);
    book.close();
    const std::string csv = convert("f.xlsx");
    // Doc Nro is expected empty in the three rows even though two of its cells hold numbers, while
    // rates, descriptions and the last column keep their own values.
    EXPECT_EQ(csv, "ID|Doc Nro|Alicuota IVA|Descripcion|Unnamed: 4\n"
                   "7||N/A||\n"
                   "7||N/A|x|\n"
                   "||21||z\n");
    SheetTable t = sheet::load_sheet_table("f.xlsx", sheet::column_range_from_settings());
    EXPECT_EQ(t.rows[1], (std::vector<Cell>{"7", M, "N/A", "x", M}));
    // The preview's load normalises exactly as the conversion does.
    EXPECT_EQ(sheet::to_pipe_csv(t), csv);

    // A typed "ID.1" next to "ID" becomes a second ID column: the fill cannot group rows.
    Book book2("g.xlsx");
    for (int c = 0; c < 5; ++c) {
        worksheet_write_string(book2.ws(), 0, static_cast<lxw_col_t>(c), header[c], nullptr);
    }
    worksheet_write_string(book2.ws(), 1, 0, "7", nullptr);
    book2.close();
    // The first conversion left its CSV behind, and conversion_error() insists that none exists.
    std::filesystem::remove("temp_from_excel.csv");
    std::string message = conversion_error("g.xlsx");
    EXPECT_NE(message.find("la columna ID aparece 2 veces"), std::string::npos) << message;
    // The load has to refuse the workbook for the same reason, so that a preview never shows a
    // table the conversion would reject.
    try {
        sheet::load_sheet_table("g.xlsx", sheet::column_range_from_settings());
        ADD_FAILURE() << "the load of g.xlsx did not fail";
    } catch (const common::Error& e) {
        EXPECT_NE(std::string(e.what()).find("la columna ID aparece 2 veces"), std::string::npos)
            << e.what();
    }
}

TEST_F(Workbook, ConvertReplacesExistingFile) {
    range("A", "A");
    // The old text is longer than the new "a" line, so writing over it without cutting the file
    // would leave a visible tail.
    test_support::write_text("temp_from_excel.csv", "viejo contenido muy largo\n");
    Book book("a.xlsx");
    worksheet_write_string(book.ws(), 0, 0, "a", nullptr);
    book.close();
    EXPECT_EQ(convert("a.xlsx"), "a\n");
}

TEST_F(Workbook, HeaderOpeningWithByteOrderMarkSurvivesTheCsv) {
    range("A", "B");
    const std::string bom = "\xEF\xBB\xBF";
    Package pkg;
    pkg.sheet_xml = sheet_test::worksheet(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + bom +
        "ID</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Neto</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row>");
    sheet_test::write_package("bom.xlsx", pkg);
    const std::string csv = convert("bom.xlsx");
    // Unquoted, the mark would be the first bytes of the file and could be taken for an encoding
    // mark instead of part of the name. The quotes put an apostrophe in front of it.
    EXPECT_EQ(csv, "'" + bom + "ID'|Neto\n1|2\n");
    // Reading the CSV back must return the name with the mark still in it.
    EXPECT_EQ(sheet::read_pipe_csv(csv), (SheetTable{{bom + "ID", "Neto"}, {{"1", "2"}}}));
}

} // namespace
