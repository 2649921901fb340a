// Tests of the worksheet scanner against the expat oracle.

#include "common/error.h"
#include "sheet/detail/xlsx.h"
#include "tests/sheet/expat_oracle.h"
#include "tests/sheet/workbook_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <random>

namespace {

// The expected side of the comparisons. Expat's refusal of a document comes out as common::Error,
// which the callers rely on.
std::vector<std::string> expat_events(const std::string& xml) {
    sheet_test::CellRecorder r;
    sheet_test::scan_cells_expat(xml, r);
    return r.events;
}

// Feeds the text in pieces of `chunk` bytes, the last one shorter if need be. `chunk` must not be
// 0, or the loop would not advance. An empty text gives no feed at all, just finish().
std::vector<std::string> fast_events(const std::string& xml, std::size_t chunk) {
    sheet_test::CellRecorder r;
    sheet::FastCellScanner scanner(r);
    for (std::size_t off = 0; off < xml.size(); off += chunk) {
        scanner.feed(std::string_view(xml).substr(off, chunk));
    }
    // Must follow the last feed: only here can the scanner know that no more input comes and
    // refuse an unfinished document.
    scanner.finish();
    return r.events;
}

// Requires a document that expat accepts, since otherwise expat_events throws before anything is
// compared.
void expect_same_stream(const std::string& xml, const std::string& what) {
    std::vector<std::string> expected = expat_events(xml);
    // size() + 1 hands over the document in one piece and stays above 0 for an empty text. Size 1
    // cuts between every two bytes, and the others move the cuts to different places inside tags,
    // references and texts.
    for (std::size_t chunk : {xml.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{7}, std::size_t{64}, std::size_t{4099}}) {
        EXPECT_EQ(fast_events(xml, chunk), expected) << what << " in chunks of " << chunk;
    }
}

// There is no space at either end, so the texts around it must supply one before the next
// attribute.
const char* kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";

// Gathers forms that are easy to misread: a ">" inside a comment, single quotes, spaces around
// "=", CDATA, a processing instruction, rows and cells without a reference, a <v> inside an
// extension and a cell after </sheetData>.
const std::string kHandMade =
    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- a > comment -->\n<worksheet ") +
    kNs +
    " xmlns:x14ac=\"urn:x\"><dimension ref=\"A1:C3\"/><sheetViews><sheetView/></sheetViews>"
    "<sheetData>\n  <row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\">"
    "<c r=\"A1\" t=\"s\"><v>0</v></c><c r='B1' s = \"3\" t=\"inlineStr\"><is><t "
    "xml:space=\"preserve\">"
    " a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x42;&#xe9;&#x1F600;</t></is></c>"
    "<c r=\"C1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>ri</t></r><r><t>ch</t></r>"
    "<rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh><phoneticPr fontId=\"1\"/></is></c></row>\r\n"
    "<row r=\"2\"><c r=\"A2\"><f>SUM(B2:C2)</f><v>3</v></c><c r=\"B2\" t=\"str\"><f t=\"shared\" "
    "ref=\"B2:B3\" si=\"0\"/><v>l1\r\nl2\rl3&#13;</v></c><c r=\"C2\"/><c r=\"D2\" "
    "t=\"e\"><v>#N/A</v>"
    "</c></row><row><c><v><![CDATA[<x>&amp;]]>tail</v></c><c t=\"b\"><v>1</v><extLst><ext><v>no</v>"
    "</ext></extLst></c><?pi data?></row><row r=\"9\"/></sheetData><mergeCells count=\"1\">"
    "<mergeCell ref=\"A1:B1\"/></mergeCells><c r=\"Z9\"><v>outside sheetData</v></c></worksheet>\n";

TEST(CellScanner, HandMadeSheetMatchesExpat) {
    expect_same_stream(kHandMade, "hand-made sheet");
    // Agreement alone would miss a mistake made by both readers, so some events are also compared
    // with fixed texts.
    std::vector<std::string> events = expat_events(kHandMade);
    // The dimension, four rows and nine cells make 14. Z9 lies outside sheetData and must not add
    // another. ASSERT protects the indexing below.
    ASSERT_EQ(events.size(), 14u);
    EXPECT_EQ(events[0], "dimension A1:C3");
    // References are decoded to UTF-8: &#65; and &#x42; give AB, &#xe9; gives the bytes C3 A9 and
    // &#x1F600; gives F0 9F 98 80. The cell has no <v>, hence "v-".
    EXPECT_EQ(events[3],
              "cell r=B1 t=inlineStr s=3 v- is= a & b <c> \"d\" 'e' AB\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(events[4], "cell r=C1 t=inlineStr s= v- is=rich");
    // XML turns a literal CR LF or a lone CR into one LF, but a CR written as &#13; stays. So l1,
    // l2 and l3 are separated by LF and the text ends in CR.
    EXPECT_EQ(events[7], "cell r=B2 t=str s= v=l1\nl2\nl3\r is- f");
    EXPECT_EQ(events[9], "cell r=D2 t=e s= v=#N/A is-");
    EXPECT_EQ(events[10], "row ");
    // Inside CDATA &amp; is plain text and stays as written. The text after the section belongs to
    // the same value, so "tail" is joined to it.
    EXPECT_EQ(events[11], "cell r= t= s= v=<x>&amp;tail is-");
    // The value is 1: the <v> inside extLst is not the cell's own and its "no" must not be added.
    EXPECT_EQ(events[12], "cell r= t=b s= v=1 is-");
    EXPECT_EQ(events[13], "row 9");
}

// The worksheet part of a workbook written by libxlsxwriter.
std::string sheet_part(const std::string& xlsx) {
    int err = 0;
    std::unique_ptr<zip_t, sheet_test::ZipDiscard> z(zip_open(xlsx.c_str(), ZIP_RDONLY, &err));
    // ASSERT cannot be used in a function that returns a value, so the checks here report a
    // failure and go on.
    EXPECT_TRUE(z);
    zip_stat_t st;
    zip_stat(z.get(), "xl/worksheets/sheet1.xml", 0, &st);
    // st.size is the uncompressed size, so one read can fetch the whole part. The check on the
    // count below catches a short read.
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen(z.get(), "xl/worksheets/sheet1.xml", 0);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
    // The entry is closed by hand before the archive handle goes out of scope.
    zip_fclose(f);
    return out;
}

class CellScannerOnWorkbooks : public test_support::InTempDir {};

TEST_F(CellScannerOnWorkbooks, GeneratedSheetsMatchExpat) {
    std::mt19937 rng(42);
    // The literal is split before "0" because a hex escape takes all the hex digits that follow,
    // and \xac0 would be read as one escape. The result has 18 bytes, of which five belong to a
    // two-byte and a three-byte character.
    const std::string alphabet = "ab <>&\"'|\n\r\t\xc3\xb1\xe2\x82\xac"
                                 "0";
    for (int round = 0; round < 6; ++round) {
        // Odd rounds write inline strings (constant memory mode), even ones shared strings.
        lxw_workbook_options options = {};
        options.constant_memory = round % 2;
        std::unique_ptr<lxw_workbook, sheet_test::WorkbookClose> wb(
            workbook_new_opt("g.xlsx", &options));
        lxw_worksheet* ws = workbook_add_worksheet(wb.get(), nullptr);
        lxw_format* date = workbook_add_format(wb.get());
        format_set_num_format(date, "dd/mm/yyyy hh:mm");
        // Cells are written row by row, as constant memory mode requires: it writes out a row once
        // a later one begins and cannot go back to it.
        for (lxw_row_t r = 0; r < 60; ++r) {
            for (lxw_col_t c = 0; c < 12; ++c) {
                // Six of the seven draws write a cell and the last leaves a gap, so the references
                // are not all consecutive.
                switch (rng() % 7) {
                case 0: {
                    std::string s;
                    for (unsigned n = rng() % 12; n > 0; --n) {
                        std::size_t at = rng() % alphabet.size();
                        if (static_cast<unsigned char>(alphabet[at]) >= 0x80) {
                            // A draw can land in the middle of a character, and copying one byte
                            // would break the UTF-8. Index 14 holds \xe2 and yields its three
                            // bytes, while any other high byte, such as \x82 at 15, is replaced by
                            // the whole two-byte character.
                            s += at + 2 < alphabet.size() && alphabet[at] == '\xe2'
                                     ? alphabet.substr(at, 3)
                                     : std::string("\xc3\xb1");
                        } else {
                            s += alphabet[at];
                        }
                    }
                    worksheet_write_string(ws, r, c, s.c_str(), nullptr);
                    break;
                }
                case 1:
                    worksheet_write_number(ws, r, c, static_cast<double>(rng()) / 977.0, nullptr);
                    break;
                case 2:
                    worksheet_write_formula_num(ws, r, c, "=1+1", nullptr, 2);
                    break;
                case 3:
                    // The formula and its result both contain characters that must be escaped in
                    // the XML.
                    worksheet_write_formula_str(ws, r, c, "=\"a\"&\"<b>\"", nullptr, "a<b>");
                    break;
                case 4:
                    worksheet_write_boolean(ws, r, c, static_cast<int>(rng() % 2), nullptr);
                    break;
                case 5: {
                    lxw_datetime dt = {2024, 1 + static_cast<int>(rng() % 12), 1, 12, 30, 0};
                    worksheet_write_datetime(ws, r, c, &dt, date);
                    break;
                }
                default:
                    break;
                }
            }
        }
        // release() gives up ownership, so the deleter does not close the workbook a second time
        // and the result can be checked. The file is complete only after this call, so the sheet
        // is read afterwards.
        ASSERT_EQ(workbook_close(wb.release()), LXW_NO_ERROR);
        std::string xml = sheet_part("g.xlsx");
        expect_same_stream(xml, "generated sheet " + std::to_string(round));
        // About 617 of the 720 cells are drawn to be written, plus their rows. The low bound makes
        // sure that a nearly empty sheet does not pass as a comparison.
        EXPECT_GT(expat_events(xml).size(), 300u);
    }
}

TEST(CellScanner, ByteOrderMarkCutAcrossReads) {
    // The mark may arrive a byte or two at a time; the stream is the same however it is cut.
    const std::string xml = "\xEF\xBB\xBF" + kHandMade;
    const std::vector<std::string> expected = expat_events(xml);
    // The same 14 events as without the mark, which must not appear in the stream.
    ASSERT_EQ(expected.size(), 14u);
    // Cuts after one or two bytes of the mark, right after it, and after the first character of
    // the document.
    for (std::size_t first : {1, 2, 3, 4}) {
        sheet_test::CellRecorder r;
        sheet::FastCellScanner scanner(r);
        scanner.feed(std::string_view(xml).substr(0, first));
        scanner.feed(std::string_view(xml).substr(first));
        scanner.finish();
        EXPECT_EQ(r.events, expected) << "first read of " << first << " bytes";
    }
    expect_same_stream(xml, "sheet with byte order mark");
    // Part of a mark is not a mark: both readers refuse it, also when the document ends there.
    for (const std::string& bad : {std::string("\xEF\xBB") + kHandMade, std::string("\xEF"),
                                   std::string("\xEF\xBB\xBF\xEF\xBB\xBF<worksheet/>")}) {
        sheet_test::CellRecorder r;
        // The three texts are an incomplete mark before a document, a lone first byte, and a
        // doubled mark, whose second copy is content ahead of the root element.
        EXPECT_THROW(sheet_test::scan_cells_expat(bad, r), common::Error);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, bad.size()}) {
            EXPECT_THROW(fast_events(bad, chunk), common::Error) << chunk;
        }
    }
}

TEST(CellScanner, TextsCutAnywhereReadAlike) {
    // References and line ends cut by a chunk boundary, in cell texts and between cells.
    const std::string xml =
        std::string("<worksheet ") + kNs +
        "><sheetData>\r\n<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a&amp;b&#x1F600;c\r\nd\re&lt;"
        "&#233;&#x00000000041;&#0000066;" +
        std::string(5000, 'x') +
        "&quot;\r</v></c></row>\r\n  &#32;\r\n<row r=\"2\"><c r=\"A2\"><v>&#49;2</v></c></row>"
        "</sheetData></worksheet>";
    // After a CR at the end of a chunk, the next chunk decides whether an LF belongs to it. The
    // text also has a CR right before </v>, numeric references with leading zeros, which give A
    // and B, and a run of 5000 letters, longer than the largest fixed chunk.
    expect_same_stream(xml, "references and line ends");
    // Widths from 1 to 39 place the cuts at many different positions inside each reference.
    for (std::size_t chunk = 1; chunk < 40; ++chunk) {
        EXPECT_EQ(fast_events(xml, chunk), expat_events(xml)) << chunk;
    }
}

TEST(CellScanner, LongTextsAreHandedOnAsTheyArrive) {
    // 65 MiB of blanks between two rows, fed in the reader's 256 KiB chunks: the text is handed
    // on piece by piece, so the bound on one carried token (64 MiB) never applies and no byte
    // is read twice.
    std::string xml = std::string("<worksheet ") + kNs + "><sheetData><row r=\"1\"/>";
    // 68,157,443 blanks fill more than 260 chunks of 262,144 bytes. The blanks lie outside any
    // cell, so they must leave no event between the two rows.
    xml += std::string((std::size_t{65} << 20) + 3, ' ');
    xml += "<row r=\"2\"><c r=\"A2\"><v>5</v></c></row></sheetData></worksheet>";
    EXPECT_EQ(fast_events(xml, 256 * 1024),
              (std::vector<std::string>{"row 1", "row 2", "cell r=A2 t= s= v=5 is-"}));
}

TEST(CellScanner, MalformedInputIsRejectedByBoth) {
    const std::string ok = std::string("<worksheet ") + kNs +
                           "><sheetData><row r=\"1\">"
                           "<c r=\"A1\" t=\"str\"><v>x</v></c></row></sheetData></worksheet>";
    // Each text breaks one or more XML rules, such as a missing root, crossed tags, a missing
    // space between attributes, a reference to character 0 or to a surrogate, or a reference
    // without its semicolon. The very long entity name must be refused although it begins with
    // "amp".
    const std::vector<std::string> cases = {
        "",
        "   ",
        "<worksheet>",
        "<worksheet></sheet>",
        "<worksheet><sheetData></worksheet></sheetData>",
        "text<worksheet/>",
        "<worksheet/>text",
        "<worksheet/><worksheet/>",
        "<worksheet a=1/>",
        "<worksheet a=\"1\"b=\"2\"/>",
        "<worksheet a=\"<\"/>",
        "<worksheet a/>",
        "<worksheet><c>&bogus;</c></worksheet>",
        "<worksheet><c>&#0;</c></worksheet>",
        "<worksheet><c>&#xD800;</c></worksheet>",
        "<worksheet><c>&amp</c></worksheet>",
        "<worksheet><c>&ampxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;</c></worksheet>",
        "<worksheet><c>a&</c></worksheet>",
        "<worksheet><![CDATA[x]]</worksheet>",
        "<!DOCTYPE w [<!ENTITY e \"x\">]><worksheet>&e;</worksheet>",
        "<worksheet></ worksheet>",
        "<worksheet><!-- open </worksheet>",
        "<worksheet><sheetData><row><c><v>\xff</v></c></row></sheetData></worksheet>",
    };
    for (const std::string& xml : cases) {
        sheet_test::CellRecorder r;
        EXPECT_THROW(sheet_test::scan_cells_expat(xml, r), common::Error) << "expat: " << xml;
        // Once in one piece and once byte by byte, since a fault may be noticed in different
        // places when the text arrives in parts.
        EXPECT_THROW(fast_events(xml, xml.size() + 1), common::Error) << "fast: " << xml;
        EXPECT_THROW(fast_events(xml, 1), common::Error) << "fast by bytes: " << xml;
    }
    // Every cut of a well-formed document is an unexpected end for both.
    ASSERT_NO_THROW(fast_events(ok, ok.size()));
    // This holds because `ok` ends exactly with </worksheet>. With a line end after it, the
    // longest cut would still be a complete document and would not throw.
    for (std::size_t cut = 0; cut < ok.size(); ++cut) {
        std::string part = ok.substr(0, cut);
        sheet_test::CellRecorder r;
        EXPECT_THROW(sheet_test::scan_cells_expat(part, r), common::Error) << part;
        EXPECT_THROW(fast_events(part, 5), common::Error) << part;
    }
}

TEST(CellScanner, WhateverExpatAcceptsTheScannerReadsAlike) {
    // Random byte changes to a valid sheet: the scanner never crashes, and where expat reads
    // the document the scanner gives the same stream.
    std::mt19937 rng(3);
    // Includes CR, LF and brackets, so changes can also produce line ends, comments and CDATA
    // sections or break them.
    const std::string noise = "<>/=\"'&;#x01 \r\n!?[]-abcrtsv";
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string xml = kHandMade;
        // As the limit is drawn anew at each check, a round makes one to three changes. Two of
        // them may hit the same byte, and a change may write the character already there.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
            xml[rng() % xml.size()] = noise[rng() % noise.size()];
        }
        std::vector<std::string> expected;
        bool expat_ok = true;
        try {
            expected = expat_events(xml);
        } catch (const common::Error&) {
            expat_ok = false;
        }
        std::vector<std::string> got;
        bool fast_ok = true;
        try {
            // Random chunks of 1 to 97 bytes, so the place of the cuts varies along with the
            // damage.
            got = fast_events(xml, 1 + rng() % 97);
        } catch (const common::Error&) {
            fast_ok = false;
        }
        // The comparison runs one way. Where expat refuses the text the scanner may accept or
        // refuse it, but an exception other than common::Error still fails the test.
        if (expat_ok) {
            ++accepted;
            EXPECT_TRUE(fast_ok) << xml;
            EXPECT_EQ(got, expected) << xml;
        }
    }
    // Without enough accepted documents the comparison above would hardly ever run, and the test
    // could pass without showing anything.
    EXPECT_GT(accepted, 100);
}

} // namespace
