// Tests of the pipe CSV read into a sheet table and written back.

#include "common/error.h"
#include "sheet/sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sheet::Cell;
using sheet::SheetTable;

// Checks the pipe CSV in both directions: writing a table, reading text or a file into one, and
// loading, which reads and then normalises. Fields are separated by "|" and quoted with a single
// quote, which is doubled inside a quoted field. Tests that touch files run in a temporary
// directory, and several write a table and load it again to prove that nothing changes on the way.
// The last ones cover how rows hold their texts and how a file is read block by block.
const Cell M = std::nullopt;

TEST(PipeCsvWriter, QuotesOnlyWhereNeeded) {
    // The separator, a single quote, "\n" or "\r" forces quotes; double quotes and outer blanks do
    // not. A lone quote becomes four: the opening one, the doubled one and the closing one. A
    // missing cell and an empty text are both written as nothing, so the file cannot tell them
    // apart.
    SheetTable t{{"ID", "Descripcion", "Neto"},
                 {{"1", "It's", "10.5"},
                  {"2", "dice \"hola\"", M},
                  {"3", "a|b", " 7 "},
                  {"4", "línea\nnueva", "x\ry"},
                  {M, M, M},
                  {"5", "'", ""}}};
    EXPECT_EQ(sheet::to_pipe_csv(t), "ID|Descripcion|Neto\n"
                                     "1|'It''s'|10.5\n"
                                     "2|dice \"hola\"|\n"
                                     "3|'a|b'| 7 \n"
                                     "4|'línea\nnueva'|'x\ry'\n"
                                     "||\n"
                                     "5|''''|\n");
}

TEST(PipeCsvWriter, SingleColumnMissingCellIsTwoQuotes) {
    // With one column a missing cell would leave a blank line, which the reader skips, and the row
    // would be lost. Two quotes keep the line, and they read back as missing.
    SheetTable t{{"Neto"}, {{"1"}, {M}, {"2"}}};
    EXPECT_EQ(sheet::to_pipe_csv(t), "Neto\n1\n''\n2\n");
    EXPECT_EQ(sheet::to_pipe_csv(SheetTable{}), "");
}

class PipeCsvFile : public test_support::InTempDir {};

TEST_F(PipeCsvFile, WriteReplacesFileAndReadsBack) {
    // The old file is longer than the new contents, so any part of it left behind would show in
    // the comparison.
    test_support::write_text("out.csv", std::string(1000, 'x'));
    SheetTable t{{"ID", "Descripcion"}, {{"1", "O'Brien | Cía"}, {"2", "a\r\nb"}}};
    sheet::write_pipe_csv(t, "out.csv");
    EXPECT_EQ(test_support::read_text("out.csv"),
              "ID|Descripcion\n1|'O''Brien | Cía'\n2|'a\r\nb'\n");
    EXPECT_EQ(sheet::load_sheet_table("out.csv", std::nullopt), t);
}

TEST_F(PipeCsvFile, FirstNameOpeningWithByteOrderMarkSurvives) {
    // U+FEFF opening the first name is quoted, or a reader would take it for the file's own
    // mark and drop it; in any other place it is written as it is.
    const std::string bom = "\xEF\xBB\xBF";
    SheetTable t{{bom + "ID", bom + "Neto"}, {{bom + "1", "2"}}};
    EXPECT_EQ(sheet::to_pipe_csv(t), "'" + bom + "ID'|" + bom + "Neto\n" + bom + "1|2\n");
    sheet::write_pipe_csv(t, "bom.csv");
    EXPECT_EQ(sheet::load_sheet_table("bom.csv", std::nullopt), t);
    // The file's own mark still goes.
    test_support::write_text("marked.csv", bom + "ID|Neto\n1|2\n");
    EXPECT_EQ(sheet::load_sheet_table("marked.csv", std::nullopt),
              (SheetTable{{"ID", "Neto"}, {{"1", "2"}}}));
}

TEST(PipeCsvReader, ReadsCells) {
    struct Case {
        const char* name;
        std::string text;
        SheetTable expected;
    };
    // Blank lines are skipped even before the header, and a last line without a line break still
    // counts. Short rows are completed with missing cells. Words for missing values match exactly,
    // so " NA" stays text, while an empty field is missing even when quoted. An unnamed column
    // takes its position counted from 0, as in "Unnamed: 3" for the fourth.
    const std::vector<Case> cases = {
        {"plain", "ID|Neto\n1|2\n", {{"ID", "Neto"}, {{"1", "2"}}}},
        {"CRLF and blank lines",
         "\r\nID|Neto\r\n\r\n1|2\r\n\n3|4",
         {{"ID", "Neto"}, {{"1", "2"}, {"3", "4"}}}},
        {"fewer fields", "a|b|c\n1\n1|2\n", {{"a", "b", "c"}, {{"1", M, M}, {"1", "2", M}}}},
        {"missing words and empty fields",
         "a|b|c|d\nNA|n/a| NA|''\n",
         {{"a", "b", "c", "d"}, {{M, M, " NA", M}}}},
        {"quoted separator, newline and quote",
         "a|b\n'x|y'|'l1\nl2 ''q'''\n",
         {{"a", "b"}, {{"x|y", "l1\nl2 'q'"}}}},
        {"unnamed and repeated names",
         "|ID|ID||Neto|Neto\n1|2|3|4|5|6\n",
         {{"Unnamed: 0", "ID", "ID.1", "Unnamed: 3", "Neto", "Neto.1"},
          {{"1", "2", "3", "4", "5", "6"}}}},
        {"byte order mark",
         "\xef\xbb\xbf"
         "ID\n1\n",
         {{"ID"}, {{"1"}}}},
        {"header only", "ID|Neto\n", {{"ID", "Neto"}, {}}},
        {"empty text", "", {}},
        {"blanks kept", " a | b \n x | y \n", {{" a ", " b "}, {{" x ", " y "}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::read_pipe_csv(c.text), c.expected) << c.name;
    }
}

TEST(SheetTableEmpty, NoRowsOrNoColumns) {
    struct Case {
        const char* name;
        SheetTable table;
        bool empty;
    };
    // A table counts as empty when it lacks rows, whatever its header; a row whose only cell is
    // missing is still a row.
    const Case cases[] = {
        {"nothing", {}, true},
        {"header only", {{"ID", "Neto"}, {}}, true},
        {"one missing cell", {{"ID"}, {{M}}}, false},
        {"one row", {{"ID", "Neto"}, {{"1", "2"}}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.table.empty(), c.empty) << c.name;
    }
}

TEST(PipeCsvReader, RejectsLongLinesAndInvalidUtf8) {
    struct Case {
        std::string text;
        const char* reason;
    };
    // The number in the message is the line of the file, blank lines included: in the second case
    // the blank line is 3, so the long one is 4. In the last case the byte 0xC3 announces a second
    // byte that 0x28 cannot be.
    const Case cases[] = {
        {"a|b\n1|2|3\n", "la línea 2 tiene 3 campos y el encabezado 2"},
        {"a|b\n1|2\n\n1|2|3|4\n", "la línea 4 tiene 4 campos y el encabezado 2"},
        {"a|b\n1\xff|2\n", "el archivo no es texto UTF-8 válido"},
        {"a|b\n\xc3\x28|2\n", "el archivo no es texto UTF-8 válido"},
    };
    for (const Case& c : cases) {
        try {
            sheet::read_pipe_csv(c.text);
            ADD_FAILURE() << c.text;
        } catch (const common::Error& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
}

TEST_F(PipeCsvFile, LoadNormalisesLikeTheWorkbook) {
    // Every step shows here. The names lose their blanks and ".5", and "N/A" under Descripcion
    // reads as missing. In the rate column the missing cells and "No Aplica" become the text
    // "N/A". Doc Nro "30" is lost because the first row of ID 7 has none, and "31" because its row
    // has no ID.
    test_support::write_text("in.csv",
                             " ID |Doc Nro|Alicuota IVA|Alicuota 10.5|Total.|Descripcion\n"
                             "7||No Aplica|1|2|N/A\n"
                             "7|30|NA|1|2|ok\n"
                             "|31||1|2|x\n");
    SheetTable t = sheet::load_sheet_table("in.csv", std::nullopt);
    EXPECT_EQ(t,
              (SheetTable{{"ID", "Doc Nro", "Alicuota IVA", "Alicuota 10", "Total.", "Descripcion"},
                          {{"7", M, "N/A", "1", "2", M},
                           {"7", M, "N/A", "1", "2", "ok"},
                           {M, M, "N/A", "1", "2", "x"}}}));

    // Cleaning turns "ID.1" into a second "ID", and Concepto needs filling, so the load fails
    // instead of choosing one of them.
    test_support::write_text("dup.csv", "ID|ID.1|Concepto\n1|2|3\n");
    EXPECT_THROW(sheet::load_sheet_table("dup.csv", std::nullopt), common::Error);
    EXPECT_THROW(sheet::load_sheet_table("no_existe.csv", std::nullopt), common::Error);
}

// The rows are held as handles into blocks of text: texts of any length (a pipe CSV cell has
// no bound, unlike a workbook's), cells sharing one text, rows moved and cut, and copies.
TEST(SheetRows, HoldTextsOfAnyLengthAndCopyByContents) {
    const std::size_t block = sheet::TextArena::kBlockSize;
    // TextArena::add refuses a text of more than kBlockSize bytes, yet a table must hold one. The
    // text of exactly one block is the longest that add accepts.
    const std::string longer(block + 10, 'L');
    const std::string whole(block, 'B');
    const std::string csv = "ID|Descripcion|Neto\n1|" + longer + "|5\n2|" + whole + "|\n3|x|N/A\n";
    SheetTable t = sheet::read_pipe_csv(csv);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0], (std::vector<Cell>{"1", longer, "5"}));
    EXPECT_EQ(t.rows[1], (std::vector<Cell>{"2", whole, M}));
    EXPECT_EQ(t.rows[2], (std::vector<Cell>{"3", "x", M}));
    // The four characters cut off are "N/A" and its line break; the missing cell is written as
    // nothing, leaving "3|x|".
    EXPECT_EQ(sheet::to_pipe_csv(t), csv.substr(0, csv.size() - 4) + "\n"); // N/A is missing

    SheetTable copy = t;
    EXPECT_EQ(copy, t);
    copy.rows.set(0, 1, "corto");
    // The cell shares the "5" of row 0 by its handle. The order matters: copy_row then overwrites
    // row 0, "corto" included, and the shared text must survive that.
    copy.rows.set_ref(1, 2, copy.rows.ref(0, 2));
    copy.rows.copy_row(0, 2);
    copy.rows.truncate(2);
    EXPECT_EQ(copy.rows, (std::vector<std::vector<Cell>>{{"3", "x", M}, {"2", whole, "5"}}));
    EXPECT_NE(copy, t);
    EXPECT_EQ(t.rows[0][1], Cell(longer)); // the original keeps its texts
    EXPECT_EQ(t.rows.size(), 3u);
}

// A pipe CSV file is read in blocks: whatever falls on the border of two blocks (a quoted
// line break, a doubled quote, "\r\n", a character of several bytes, the byte order mark,
// blank lines, a record longer than a block) reads exactly as the same bytes held whole, for
// every place of the border.
TEST_F(PipeCsvFile, ReadInBlocksLikeTheWholeText) {
    // The lone "\r" after the emoji's row ends a record just as "\n" does. The quote opened in the
    // last record never closes, so it swallows the next line too, which gives five rows and not
    // six.
    const std::string text = "\xEF\xBB\xBFID|Descripcion|Neto\r\n"
                             "1|'a\nb|c'|1\r\n"
                             "1|'x''y'|N/A\n"
                             "\n\r\n"
                             "2|ñÑ\xF0\x9F\x98\x80|3\r"
                             "2|" +
                             std::string(70, 'p') +
                             "|4\n"
                             "3|'sin cerrar\n|5\n";
    test_support::write_text("in.csv", text);
    const SheetTable whole = sheet::read_pipe_csv(text);
    ASSERT_EQ(whole.rows.size(), 5u);
    // A block of 1 byte puts a border after every byte, and one of text.size() + 1 takes the whole
    // file at once.
    for (std::size_t block = 1; block <= text.size() + 1; ++block) {
        EXPECT_TRUE(sheet::_read_pipe_csv_file("in.csv", block) == whole) << block;
    }
    // The bytes read whole by the caller load as the file does, normalisation included.
    EXPECT_TRUE(sheet::load_pipe_csv_text(text) == sheet::load_sheet_table("in.csv", std::nullopt));
    // The names of the text above have no suffix to lose, so this one proves that both ways of
    // loading do normalise: "Neto.1" becomes "Neto".
    const std::string suffixed = "ID|Neto.1\n1|2\n";
    test_support::write_text("suffixed.csv", suffixed);
    const SheetTable loaded = sheet::load_pipe_csv_text(suffixed);
    EXPECT_TRUE(loaded == sheet::load_sheet_table("suffixed.csv", std::nullopt));
    EXPECT_EQ(loaded.columns, (std::vector<std::string>{"ID", "Neto"}));

    // Failures name the same line; text that is not UTF-8 anywhere fails before any line.
    const std::string overlong = "ID|Descripcion|Neto\n1|'a\nb'|1\n\n\n7|8|9|10\n";
    test_support::write_text("long.csv", overlong);
    const std::string long_line = "la línea 6 tiene 4 campos y el encabezado 3";
    EXPECT_THROW(
        {
            try {
                sheet::read_pipe_csv(overlong);
            } catch (const common::Error& e) {
                EXPECT_EQ(std::string(e.what()), long_line);
                // Thrown again so that EXPECT_THROW sees the exception after its message has been
                // compared.
                throw;
            }
        },
        common::Error);
    // The bad byte comes after the overlong line. Its error must still win, so with small blocks
    // the line's failure cannot be reported until the rest of the file has been checked.
    test_support::write_text("bad.csv", overlong + "9|\xC3|1\n");
    // Both files are shorter than 64 bytes, so the last size reads each in one block and the other
    // two split them.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        try {
            sheet::_read_pipe_csv_file("long.csv", block);
            ADD_FAILURE() << "an overlong line was read";
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()), long_line) << block;
        }
        try {
            sheet::_read_pipe_csv_file("bad.csv", block);
            ADD_FAILURE() << "text that is not UTF-8 was read";
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()), "el archivo no es texto UTF-8 válido") << block;
        }
    }
}

} // namespace
