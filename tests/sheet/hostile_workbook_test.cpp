// Tests of workbooks built to exhaust memory or time, and of the messages that quote a sheet.

#include "common/error.h"
#include "sheet/detail/compact_table.h"
#include "sheet/detail/xlsx.h"
#include "sheet/sheet.h"
#include "tests/sheet/workbook_fixtures.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// Workbooks built to exhaust memory or time through one cell, and the messages that quote a
// cell. Every fixture is small once compressed; the texts are built here, never kept in the tree.

namespace {

using sheet_test::Package;

const std::string kHeader = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>";

// `count` pieces of `piece`, each followed by `separator`.
std::string pieces(const std::string& piece, std::size_t count, const std::string& separator) {
    std::string out;
    out.reserve(count * (piece.size() + separator.size()));
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
        out += separator;
    }
    return out;
}

class HostileWorkbook : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"EXCEL_COLUMN_START", "EXCEL_COLUMN_END"};
    HostileWorkbook() {
        test_support::set_setting("EXCEL_COLUMN_START", "A");
        test_support::set_setting("EXCEL_COLUMN_END", "A");
    }

    // The reason of the failed conversion of `pkg`, without the common prefix.
    static std::string reason(const Package& pkg) {
        sheet_test::write_package("h.xlsx", pkg);
        const std::string prefix = "Error al procesar el archivo Excel: ";
        try {
            sheet::excel_to_csv_format("h.xlsx");
        } catch (const common::Error& e) {
            std::string message = e.what();
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message.substr(0, 300);
            return message.substr(std::min(prefix.size(), message.size()));
        }
        ADD_FAILURE() << "converted";
        return {};
    }
};

TEST_F(HostileWorkbook, CellTextIsCappedHoweverItArrives) {
    // 1,100 pieces of 1,000 digits: 1.1 MB of text in one cell, just past the cap.
    const std::string digits(1000, '7');
    struct Case {
        const char* name;
        std::string cell_xml;
        std::string sst_item; // shared string item, when the cell refers to one
        const char* reason;
    };
    const std::string too_long = "el texto de la celda A2 supera el largo máximo admitido (1 MB)";
    const Case cases[] = {
        {"number split by empty elements",
         "<c r=\"A2\"><v>" + pieces(digits, 1100, "<x/>") + "</v></c>", "", too_long.c_str()},
        {"number split by comments",
         "<c r=\"A2\"><v>" + pieces(digits, 1100, "<!---->") + "</v></c>", "", too_long.c_str()},
        {"formula text split by CDATA sections",
         "<c r=\"A2\" t=\"str\"><v>" + pieces("<![CDATA[" + digits + "]]>", 1100, "") + "</v></c>",
         "", too_long.c_str()},
        {"inline string in rich text runs",
         "<c r=\"A2\" t=\"inlineStr\"><is>" + pieces("<r><t>" + digits + "</t></r>", 1100, "") +
             "</is></c>",
         "", too_long.c_str()},
        {"cell without reference", "<c><v>" + pieces(digits, 1100, "<x/>") + "</v></c>", "",
         "el texto de una celda supera el largo máximo admitido (1 MB)"},
        {"shared string in rich text runs", "<c r=\"A2\" t=\"s\"><v>0</v></c>",
         pieces("<r><t>" + digits + "</t></r>", 1100, ""),
         "la parte xl/sharedStrings.xml del libro: el texto compartido número 1 supera el largo "
         "máximo admitido (1 MB)"},
    };
    for (const Case& c : cases) {
        Package pkg;
        pkg.sheet_xml = sheet_test::worksheet(kHeader + "<row r=\"2\">" + c.cell_xml + "</row>");
        pkg.sst_xml = sheet_test::shared_strings({c.sst_item.empty() ? "<t>a</t>" : c.sst_item});
        EXPECT_EQ(reason(pkg), c.reason) << c.name;
        EXPECT_FALSE(std::filesystem::exists("temp_from_excel.csv")) << c.name;
    }
}

TEST_F(HostileWorkbook, TextsOfExactlyTheCapAreRead) {
    // 1 MiB in pieces, as an inline string and as a shared string: both are kept whole.
    const std::string piece(1024, 'a');
    const std::string text = pieces(piece, 1024, "");
    Package pkg;
    pkg.sheet_xml =
        sheet_test::worksheet(kHeader + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is>" +
                              pieces("<r><t>" + piece + "</t></r>", 1024, "") +
                              "</is></c></row><row r=\"3\"><c r=\"A3\" t=\"s\"><v>0</v></c></row>");
    pkg.sst_xml = sheet_test::shared_strings({pieces("<r><t>" + piece + "</t></r>", 1024, "")});
    sheet_test::write_package("cap.xlsx", pkg);
    sheet::SheetTable t = sheet::load_sheet_table("cap.xlsx", sheet::column_range_from_settings());
    EXPECT_EQ(t, (sheet::SheetTable{{"x"}, {{text}, {text}}}));
}

TEST_F(HostileWorkbook, MessagesQuoteAtMost200Characters) {
    const std::string many(5000, '9');
    const std::string quoted = std::string(200, '9') + "...";
    struct Case {
        const char* name;
        std::string sheet_data;
        std::string reason;
    };
    const Case cases[] = {
        {"number", kHeader + "<row r=\"2\"><c r=\"A2\"><v>1," + many + "</v></c></row>",
         "la celda A2 tiene un número no válido (1," + std::string(198, '9') + "...)"},
        // The row part of the reference is what is wrong, and what is quoted.
        {"cell reference", "<row r=\"1\"><c r=\"A" + many + "\"><v>1</v></c></row>",
         "la referencia de celda \"" + quoted + "\" no es válida"},
        {"row number", "<row r=\"" + many + "\"/>",
         "la referencia de celda \"" + quoted + "\" no es válida"},
        {"cell type", kHeader + "<row r=\"2\"><c r=\"A2\" t=\"" + many + "\"><v>1</v></c></row>",
         "la celda A2 tiene un tipo desconocido (" + quoted + ")"},
        {"column beyond Excel",
         "<row r=\"1\"><c r=\"" + std::string(5000, 'Z') + "1\"><v>1</v></c></row>",
         "la celda " + std::string(200, 'Z') + "... está fuera del rango de Excel"},
    };
    for (const Case& c : cases) {
        Package pkg;
        pkg.sheet_xml = sheet_test::worksheet(c.sheet_data);
        EXPECT_EQ(reason(pkg), c.reason) << c.name;
    }
}

TEST(TextArena, TextsUpToABlockAreKeptExactly) {
    sheet::TextArena arena;
    const std::size_t block = sheet::TextArena::kBlockSize;
    const std::string full(block, 'f');
    const std::string almost(block - 1, 'a');
    const auto a = arena.add("x");
    const auto b = arena.add(full); // exactly one block: its length must not wrap to 0
    const auto c = arena.add("");   // after a full block
    const auto d = arena.add(almost);
    const auto e = arena.add("z"); // fills the block of `almost` exactly
    const auto f = arena.add("");  // again after a full block
    const auto g = arena.add("tail");
    EXPECT_EQ(arena.view(a), "x");
    EXPECT_EQ(arena.view(b), full);
    EXPECT_EQ(sheet::TextArena::length(b), block);
    EXPECT_EQ(arena.view(c), "");
    EXPECT_EQ(arena.view(d), almost);
    EXPECT_EQ(arena.view(e), "z");
    EXPECT_EQ(arena.view(f), "");
    EXPECT_EQ(arena.view(g), "tail");
    EXPECT_THROW(arena.add(std::string(block + 1, 'x')), common::Error);
}

} // namespace
