// Tests of the sales summaries.

#include "sheet/summaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using sheet::Cell;
using sheet::SheetTable;
using sheet::SummaryCell;
using sheet::SummaryTable;

// Checks the summary builders on small sheets made in memory, against results worked out by hand.
// A test makes its input with sheet_of, passes it to a builder and compares the returned
// SummaryTable, whole or cell by cell, with the expected one; show prints a table when the two
// differ. The first tests pin down how amounts, display texts and rounding behave, and the later
// ones meet those rules again in totals and names. M is a missing input cell, X a missing output
// cell, and T makes an output text. The tests share constants only, so their order does not
// matter.
const Cell M = std::nullopt;
// Not the same as T(""): a missing CUIT comes out as X, while an absent name column comes out as
// an empty text.
const SummaryCell X = std::monostate();

// Building the std::string here puts the text alternative in the cell, so T("") never equals X.
SummaryCell T(const char* text) {
    return std::string(text);
}

// A sheet of the given columns; each row lists its cells in column order.
SheetTable sheet_of(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) {
    // Nothing here checks the row widths, so each row must bring one cell per column.
    return SheetTable{std::move(columns), std::move(rows)};
}

std::string show(const SummaryTable& s) {
    std::string out;
    for (const auto& c : s.columns) {
        out += c + " | ";
    }
    out += "\n";
    for (const auto& row : s.rows) {
        for (const auto& cell : row) {
            // plain_value_text gives "" for a missing cell, so without this marker a missing cell
            // and an empty text would print alike.
            out += std::holds_alternative<std::monostate>(cell) ? "<missing>"
                                                                : sheet::plain_value_text(cell);
            out += " | ";
        }
        out += "\n";
    }
    return out;
}

// With both separators present, the later one is the decimal mark: "1.234,56" and "1,234.56" are
// both 1234.56. A single separator of either kind is a decimal mark too, so "1.234" is 1.234 and
// not a thousand. Several dots are dropped without looking at the group lengths, which turns
// "12.5.3" into 1253, but several commas alone make the text unreadable. Unreadable, missing,
// non-finite and overflowing input all give 0.
TEST(CoerceToFloat, ReadsBothDecimalConventions) {
    struct Case {
        Cell in;
        double out;
    };
    // The no-break space case is split into two literals because a hex escape takes in all the hex
    // digits after it: \xa0 followed directly by 7 would be read as one longer escape.
    const Case cases[] = {
        {"1.234,56", 1234.56},
        {"1,234.56", 1234.56},
        {"1.234.567", 1234567},
        {"1.234.567,89", 1234567.89},
        {"1,5", 1.5},
        {"1.234", 1.234},
        {"1,234", 1.234},
        {"1,234,567", 0},
        {"12.5.3", 1253},
        {"-1.234,5", -1234.5},
        {"1e3", 1000},
        {"  12 \t", 12},
        {"\xc2\xa0"
         "7,25\xe2\x80\x83",
         7.25},
        {".5", 0.5},
        {"5.", 5},
        {"+3", 3},
        {"", 0},
        {"   ", 0},
        {M, 0},
        {"abc", 0},
        {"$ 100", 0},
        {"100 ARS", 0},
        {"1_000", 0},
        {"inf", 0},
        {"nan", 0},
        {"1e999", 0},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ compares the doubles exactly, so the result must be the very double that the
        // literal denotes.
        EXPECT_EQ(sheet::_coerce_to_float(c.in), c.out) << "[" << c.in.value_or("<missing>") << "]";
    }
}

// The order of the two steps shows in "\xe2\x80\x8b Mar": the zero-width space is not trimmed and
// shields the blank behind it, and its later removal leaves " Mar". Removing first would give
// "Mar". Inside a text the ordinary blank stays, but a no-break space goes without a replacement
// and joins the words around it.
TEST(SanitizeDisplayText, TrimsThenRemovesUnprintableCharacters) {
    struct Case {
        Cell in;
        const char* out;
    };
    // "c\x7f" stands apart from "d" because d is a hex digit and would otherwise become part of
    // the escape.
    const Case cases[] = {
        {"ACME\xc2\xa0SA", "ACMESA"},        // no-break space (Zs)
        {"Ñandú SA\t", "Ñandú SA"},          // trailing tab trimmed
        {"  Cliente  Dos ", "Cliente  Dos"}, // inner blanks stay
        {"\xe2\x80\x8b Mar", " Mar"},        // zero-width space (Cf) removed after trim
        {"a\tb\nc\x7f"
         "d",
         "abcd"},                                                 // controls (Cc)
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "xyz"},                   // line and paragraph separators
        {"p\xee\x80\x80q", "pq"},                                 // private use (Co)
        {"u\xcd\xb8v", "uv"},                                     // unassigned U+0378 (Cn)
        {"e\xcc\x81 \xe2\x82\xac 5", "e\xcc\x81 \xe2\x82\xac 5"}, // marks and symbols stay
        {"\xe3\x80\x80"
         "Sur\xe2\x80\x83"
         "SA",
         "SurSA"}, // ideographic and em spaces
        {"", ""},
        {M, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::_sanitize_display_text(c.in), c.out)
            << "[" << c.in.value_or("<missing>") << "]";
    }
}

// The product with 100 is itself a rounded double, and that decides the near ties. 2.675 * 100
// gives exactly 267.5, which goes to the even 268 and so 2.68, while 1.005 * 100 falls just below
// 100.5 and gives 1.0. True ties go to the even cent: 12.5 becomes 12 and 37.5 becomes 38.
// Rounding the decimal text instead would change some of these results.
TEST(RoundCents, MultipliesRoundsHalfEvenAndDivides) {
    struct Case {
        double in;
        double out;
    };
    const Case cases[] = {
        {2.675, 2.68},   {1.005, 1.0},       {0.125, 0.12},
        {0.375, 0.38},   {1.115, 1.12},      {0.245, 0.24},
        {-2.675, -2.68}, {1150.75, 1150.75}, {1234567.891, 1234567.89},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::round_cents(c.in), c.out) << c.in;
    }
}

// Rows made for these columns list their cells in this order, with the invoice ID first and the
// amount last. Inserting a column here would shift the cells of every test that uses the list.
const std::vector<std::string> kColumns = {
    "ID",           "CUIT Representado", "Denominacion Representado",
    "Tipo de Cbte", "Doc Nro",           "Denominacion del receptor",
    "Neto"};

// The two lines of invoice 1 are not adjacent and use different decimal marks, so the grouping
// cannot rely on neighbouring rows.
TEST(Summaries, ClientWithTwoInvoices) {
    // Invoice 1 has two lines (0.6 + 0.5); the mean 1.115 rounds up to 1.12.
    SheetTable t =
        sheet_of(kColumns, {
                               {"1", "20111", "Empresa", "1", "30700", "Cliente", "0,6"},
                               {"2", "20111", "Empresa", "1", "30700", "Cliente", "1.13"},
                               {"1", "20111", "Empresa", "1", "30700", "Cliente", "0.5"},
                           });
    // The total is 0.6 + 1.13 + 0.5 = 2.23. The maximum 1.13 is invoice 2 and the minimum 1.1 is
    // invoice 1 as a whole, not its smaller line. The count is written 2LL because it must be held
    // as an integer; 2.0 would be another alternative of the cell and compare unequal.
    const SummaryTable expected{
        {"CUIT Representado", "Representado", "Cliente Doc Nro", "Cliente Denominación",
         "Total Ventas", "Facturas Únicas", "Factura Máxima", "Factura Mínima", "Factura Promedio"},
        {{T("20111"), T("Empresa"), T("30700"), T("Cliente"), 2.23, 2LL, 1.13, 1.1, 1.12}}};
    EXPECT_EQ(sheet::_build_client_summary(t), expected) << show(sheet::_build_client_summary(t));
}

TEST(Summaries, InvoiceTotalsAddTheLinesOfOneInvoice) {
    SheetTable t = sheet_of(kColumns, {
                                          {"7", "20111", "E", "1", "1", "C", "100"},
                                          {"7", "20111", "E", "1", "1", "C", "50.5"},
                                          {"7", "20111", "E", "1", "1", "C", "1.000,25"},
                                          {"8", "20111", "E", "1", "1", "C", "9"},
                                      });
    // Invoice 7 adds up to 100 + 50.5 + 1000.25 = 1150.75, which is the maximum; the largest
    // single line, 1000.25, appears nowhere. With the 9 of invoice 8 the total is 1159.75.
    const SummaryTable expected{
        {"CUIT Representado", "Representado", "Total Ventas", "Factura Máxima", "Factura Mínima"},
        {{T("20111"), T("E"), 1159.75, 1150.75, 9.0}}};
    EXPECT_EQ(sheet::_build_summary_by_representado(t), expected);
}

TEST(Summaries, SumsAreCompensatedInRowOrder) {
    // Plain addition of 0.1 + 0.045 + 0.1 gives 0.24500000000000002, which rounds to 0.25;
    // the compensated sum is 0.245, and 24.5 rounds to the even 24.
    SheetTable one_invoice = sheet_of(kColumns, {
                                                    {"1", "20111", "E", "1", "1", "C", "0.1"},
                                                    {"1", "20111", "E", "1", "1", "C", "0.045"},
                                                    {"1", "20111", "E", "1", "1", "C", "0.1"},
                                                });
    // Column 2 of this summary is the sales total. Here the three amounts are lines that must be
    // added within one invoice.
    EXPECT_EQ(sheet::_build_summary_by_representado(one_invoice).rows.at(0).at(2),
              SummaryCell(0.24));
    // The same amounts now belong to three invoices, so the total must come out as 0.24 as well
    // when it spans several invoices instead of several lines.
    SheetTable three_invoices = sheet_of(kColumns, {
                                                       {"1", "20111", "E", "1", "1", "C", "0.1"},
                                                       {"2", "20111", "E", "1", "1", "C", "0.045"},
                                                       {"3", "20111", "E", "1", "1", "C", "0.1"},
                                                   });
    EXPECT_EQ(sheet::_build_summary_by_representado(three_invoices).rows.at(0).at(2),
              SummaryCell(0.24));
}

// An invoice is identified by its ID together with the group keys. Invoice 5 therefore counts as
// 10 under 20111 and as 30 under 20222, never as 40.
TEST(Summaries, InvoiceSplitAcrossTwoCuitsCountsOncePerCuit) {
    SheetTable t = sheet_of(kColumns, {
                                          {"5", "20111", "Uno", "1", "30", "Cli", "10"},
                                          {"5", "20222", "Dos", "1", "30", "Cli", "30"},
                                          {"6", "20111", "Uno", "1", "30", "Cli", "5"},
                                      });
    // The largest total comes first, so 20222 with 30 precedes 20111 with 10 + 5 = 15, although
    // 20111 opens the sheet.
    const SummaryTable by_rep{
        {"CUIT Representado", "Representado", "Total Ventas", "Factura Máxima", "Factura Mínima"},
        {{T("20222"), T("Dos"), 30.0, 30.0, 30.0}, {T("20111"), T("Uno"), 15.0, 10.0, 5.0}}};
    EXPECT_EQ(sheet::_build_summary_by_representado(t), by_rep);
    const SummaryTable clients = sheet::_build_client_summary(t);
    ASSERT_EQ(clients.rows.size(), 2u);
    // Cell 5 is the count of distinct invoices: 20222 has only invoice 5, and 20111 has 5 and 6.
    EXPECT_EQ(clients.rows[0][5], SummaryCell(1LL));
    EXPECT_EQ(clients.rows[1][5], SummaryCell(2LL));
}

// A missing ID acts as an ID of its own within a group; such rows are neither dropped nor counted
// one by one.
TEST(Summaries, RowsWithoutIdThatAgreeInTheKeysAreOneInvoice) {
    SheetTable t = sheet_of(kColumns, {
                                          {M, "20111", "E", "1", "30", "Cli", "10"},
                                          {M, "20111", "E", "1", "30", "Cli", "20"},
                                          {M, "20111", "E", "1", "31", "Otro", "4"},
                                          {"9", "20111", "E", "1", "30", "Cli", "1"},
                                      });
    // For client 30 the two rows without ID form one invoice of 10 + 20 = 30, next to invoice 9
    // with 1: two invoices, total 31, mean 15.5. The third row without ID belongs to client 31 and
    // stays a separate invoice of 4.
    const SummaryTable expected{
        {"CUIT Representado", "Representado", "Cliente Doc Nro", "Cliente Denominación",
         "Total Ventas", "Facturas Únicas", "Factura Máxima", "Factura Mínima", "Factura Promedio"},
        {{T("20111"), T("E"), T("30"), T("Cli"), 31.0, 2LL, 30.0, 1.0, 15.5},
         {T("20111"), T("E"), T("31"), T("Otro"), 4.0, 1LL, 4.0, 4.0, 4.0}}};
    EXPECT_EQ(sheet::_build_client_summary(t), expected) << show(sheet::_build_client_summary(t));
}

// The position of a column in the sheet does not matter, only the rank of its name. In the second
// case the columns hold 1, 2 and 3, and the total 3 shows that Importe was read although it stands
// last.
TEST(Summaries, AmountColumnIsTheFirstPresentOfNetoImporteGravadoTotal) {
    struct Case {
        std::vector<std::string> amount_columns;
        double total; // summed over the chosen column; the row holds 1, 2, 3, 4 in them
    };
    const Case cases[] = {
        {{"Total", "Neto"}, 2},
        {{"Total", "Importe Neto Gravado", "Importe"}, 3},
        {{"Total", "Importe Neto Gravado"}, 2},
        {{"Total"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> columns = {"ID", "CUIT Representado", "Tipo de Cbte"};
        std::vector<Cell> row = {"1", "20111", "1"};
        for (std::size_t i = 0; i < c.amount_columns.size(); ++i) {
            columns.push_back(c.amount_columns[i]);
            // Each amount column holds its own 1-based position, so the total tells which column
            // was chosen.
            row.push_back(std::to_string(i + 1));
        }
        const SheetTable t = sheet_of(columns, {row});
        EXPECT_EQ(sheet::_build_summary_by_representado(t).rows.at(0).at(2), SummaryCell(c.total))
            << c.amount_columns.front();
    }

    // "Importe Total" contains two of the accepted names but is none of them, so it does not count
    // as an amount column and all three summaries are empty.
    const SheetTable no_amount = sheet_of(
        {"ID", "CUIT Representado", "Tipo de Cbte", "Importe Total"}, {{"1", "2", "1", "5"}});
    EXPECT_TRUE(sheet::_build_summary_by_representado(no_amount).empty());
    EXPECT_TRUE(sheet::_build_summary_by_representado_and_type(no_amount).empty());
    EXPECT_TRUE(sheet::_build_client_summary(no_amount).empty());
}

// The voucher type is needed only by the summary that groups by it, whereas a sheet without ID or
// CUIT leaves all three empty.
TEST(Summaries, MissingRequiredColumnsGiveEmptySummaries) {
    const SheetTable no_type = sheet_of({"ID", "CUIT Representado", "Neto"}, {{"1", "20111", "5"}});
    EXPECT_TRUE(sheet::_build_summary_by_representado_and_type(no_type).empty());
    EXPECT_FALSE(sheet::_build_summary_by_representado(no_type).empty());
    EXPECT_FALSE(sheet::_build_client_summary(no_type).empty());

    for (const char* dropped : {"ID", "CUIT Representado"}) {
        std::vector<std::string> columns;
        std::vector<Cell> row;
        for (const char* name : {"ID", "CUIT Representado", "Tipo de Cbte", "Neto"}) {
            // The std::string makes this a comparison of text; two const char* operands would
            // compare addresses.
            if (std::string(name) != dropped) {
                columns.push_back(name);
                // "1" is valid for any of the four columns, so the dropped one is the only reason
                // for an empty result.
                row.push_back("1");
            }
        }
        const SheetTable t = sheet_of(columns, {row});
        EXPECT_TRUE(sheet::_build_summary_by_representado(t).empty()) << dropped;
        EXPECT_TRUE(sheet::_build_summary_by_representado_and_type(t).empty()) << dropped;
        EXPECT_TRUE(sheet::_build_client_summary(t).empty()) << dropped;
    }
    // A sheet with every column but no rows also counts as empty, as does one without columns.
    EXPECT_TRUE(sheet::_build_client_summary(sheet_of(kColumns, {})).empty());
    EXPECT_TRUE(sheet::_build_client_summary(SheetTable{}).empty());
}

TEST(Summaries, AbsentNameColumnsGiveEmptyDisplayTexts) {
    const SheetTable t = sheet_of({"ID", "CUIT Representado", "Neto"},
                                  {{"1", "20111", "5"}, {"2", "20111", "7"}, {"3", "20222", "1"}});
    // The three text columns are still present in the output, holding "" and not X. For 20111 the
    // invoices 5 and 7 give a total of 12 and a mean of 6.
    const SummaryTable expected{{"CUIT Representado", "Representado", "Cliente Doc Nro",
                                 "Cliente Denominación", "Total Ventas", "Facturas Únicas",
                                 "Factura Máxima", "Factura Mínima", "Factura Promedio"},
                                {{T("20111"), T(""), T(""), T(""), 12.0, 2LL, 7.0, 5.0, 6.0},
                                 {T("20222"), T(""), T(""), T(""), 1.0, 1LL, 1.0, 1.0, 1.0}}};
    EXPECT_EQ(sheet::_build_client_summary(t), expected);
}

TEST(Summaries, ByTypeOrdersCuitAscendingMissingLastThenLargestTotal) {
    SheetTable t = sheet_of(kColumns, {
                                          {"1", M, "Sin CUIT", "1", "1", "C", "1000"},
                                          {"2", "20222", "B", "1", "1", "C", "5"},
                                          {"3", "20222", "B", "6", "1", "C", "50"},
                                          {"4", "20111", "A", "11", "1", "C", "7"},
                                          {"5", "20111", "A", "1", "1", "C", "7"},
                                          {"6", "20111", "A\xc2\xa0", "1", "1", "C", "1"},
                                      });
    // The CUIT decides first, so the missing one stays last in spite of its total of 1000. Within
    // 20222, type 6 with 50 precedes type 1 with 5. Within 20111, type 1 leads with 7 + 1 = 8
    // against 7, which also depends on the name "A" with a no-break space joining the plain "A".
    const SummaryTable expected{{"CUIT Representado", "Representado", "Tipo de Comprobante",
                                 "Total Ventas", "Factura Máxima", "Factura Mínima"},
                                {
                                    {T("20111"), T("A"), T("1"), 8.0, 7.0, 1.0},
                                    {T("20111"), T("A"), T("11"), 7.0, 7.0, 7.0},
                                    {T("20222"), T("B"), T("6"), 50.0, 50.0, 50.0},
                                    {T("20222"), T("B"), T("1"), 5.0, 5.0, 5.0},
                                    {X, T("Sin CUIT"), T("1"), 1000.0, 1000.0, 1000.0},
                                }};
    EXPECT_EQ(sheet::_build_summary_by_representado_and_type(t), expected)
        << show(sheet::_build_summary_by_representado_and_type(t));
    // By total alone, the missing CUIT comes first.
    const SummaryTable by_rep = sheet::_build_summary_by_representado(t);
    EXPECT_EQ(by_rep.rows.at(0).at(0), X);
}

TEST(Summaries, DisplayTextsJoinGroupsAndCuitIsKeptAsRead) {
    // "ACME SA" with a no-break space is shown as ACMESA and groups with the plain ACMESA;
    // the CUIT is compared untrimmed, so " 20111" is its own group.
    SheetTable t = sheet_of(kColumns, {
                                          {"1", "20111", "ACME\xc2\xa0SA", "1", "1", "C", "1"},
                                          {"2", "20111", "ACMESA\t", "1", "1", "C", "2"},
                                          {"3", " 20111", "ACMESA", "1", "1", "C", "4"},
                                      });
    // Both rows show the same name and differ only in the CUIT. The one with the leading blank has
    // 4 and precedes 1 + 2 = 3.
    const SummaryTable expected{
        {"CUIT Representado", "Representado", "Total Ventas", "Factura Máxima", "Factura Mínima"},
        {{T(" 20111"), T("ACMESA"), 4.0, 4.0, 4.0}, {T("20111"), T("ACMESA"), 3.0, 2.0, 1.0}}};
    EXPECT_EQ(sheet::_build_summary_by_representado(t), expected);
}

// Rows with equal totals stay in the order of their groups, which is ascending CUIT with the
// missing one last, and not in sheet order: 20333 comes first in the sheet but follows 20111 here.
// Sorting by total must therefore keep the order of equals.
TEST(Summaries, EqualTotalsKeepGroupOrder) {
    SheetTable t = sheet_of(kColumns, {
                                          {"1", "20333", "C", "1", "1", "C", "5"},
                                          {"2", "20111", "A", "1", "1", "C", "5"},
                                          {"3", "20222", "B", "1", "1", "C", "9"},
                                          {"4", M, "Z", "1", "1", "C", "5"},
                                      });
    const SummaryTable s = sheet::_build_summary_by_representado(t);
    ASSERT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.rows[0][0], T("20222"));
    EXPECT_EQ(s.rows[1][0], T("20111"));
    EXPECT_EQ(s.rows[2][0], T("20333"));
    EXPECT_EQ(s.rows[3][0], X);
}

// The left columns hold values that would show at once if they were read: IDs x and y would make
// two invoices, the CUIT would be 99999 and the total 200. The right ones give one invoice of 3 +
// 4 = 7.
TEST(Summaries, RepeatedColumnNameReadsTheLastColumn) {
    const SheetTable t = sheet_of(
        {"Neto", "ID", "CUIT Representado", "Tipo de Cbte", "ID", "CUIT Representado", "Neto"},
        {{"100", "x", "99999", "1", "1", "20111", "3"},
         {"100", "y", "99999", "1", "1", "20111", "4"}});
    const SummaryTable s = sheet::_build_client_summary(t);
    ASSERT_EQ(s.rows.size(), 1u) << show(s);
    EXPECT_EQ(s.rows[0][0], T("20111"));
    EXPECT_EQ(s.rows[0][4], SummaryCell(7.0));
    EXPECT_EQ(s.rows[0][5], SummaryCell(1LL));
    EXPECT_EQ(sheet::_build_summary_by_representado_and_type(t).rows.size(), 1u);
}

// Five keys with 8000 values each make 8000^5, about 3.3e19 combinations, more than the 1.8e19 of
// 64 bits. With 4000 rows it would be about 1e18, which fits, and the test would no longer reach
// the key-by-key comparison.
TEST(Summaries, ManyDistinctKeysStillGroupAndSort) {
    // 8000 rows with a distinct CUIT, name, document, client and ID each: too many key
    // combinations for one 64-bit sort key, so the keys are compared one by one.
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 8000; ++i) {
        // Starting at 100000 gives every number six digits, so the text order of the CUITs is also
        // their numeric order.
        const std::string n = std::to_string(100000 + i);
        rows.push_back({n, "20" + n, "E" + n, "1", "30" + n, "C" + n, std::to_string(i % 7)});
    }
    // Row i = 3 already holds these keys with the amount 3 % 7 = 3. This line comes last, far from
    // its partner.
    rows.push_back({"100003", "20100003", "E100003", "1", "30100003", "C100003", "0.5"});
    const SummaryTable s = sheet::_build_client_summary(sheet_of(kColumns, rows));
    ASSERT_EQ(s.rows.size(), 8000u);
    // Totals 6 first (i % 7 == 6), in ascending CUIT order among equals.
    EXPECT_EQ(s.rows[0][0], T("20100006"));
    EXPECT_EQ(s.rows[0][4], SummaryCell(6.0));
    EXPECT_EQ(s.rows[1][0], T("20100013"));
    // The extra line joined invoice 100003: 3 + 0.5.
    const auto joined = std::find_if(s.rows.begin(), s.rows.end(),
                                     [](const auto& row) { return row[0] == T("20100003"); });
    ASSERT_NE(joined, s.rows.end());
    EXPECT_EQ((*joined)[4], SummaryCell(3.5));
    EXPECT_EQ((*joined)[5], SummaryCell(1LL));
    EXPECT_EQ(s.rows.back()[4], SummaryCell(0.0));
}

// The first table mixes joined names, missing cells and an unreadable amount; the second lacks the
// type column, so just one of its summaries is empty; the third has no CUIT, so all are.
TEST(Summaries, BuiltTogetherEqualsEachBuilder) {
    const std::vector<SheetTable> tables = {
        sheet_of(kColumns, {{"1", "20111", "ACME\xc2\xa0SA", "1", "30", "Cli", "0,6"},
                            {"2", M, "Otra", "6", M, "Otro", "1.13"},
                            {"1", "20111", "ACMESA", "1", "30", "Cli", "0.5"},
                            {M, "20222", M, M, "31", "Cli", "abc"}}),
        sheet_of({"ID", "CUIT Representado", "Total"}, {{"1", "2", "5"}}),
        sheet_of({"ID", "Neto"}, {{"1", "5"}}),
    };
    for (const SheetTable& t : tables) {
        const sheet::Summaries all = sheet::build_summaries(t);
        EXPECT_EQ(all.by_representado, sheet::_build_summary_by_representado(t));
        EXPECT_EQ(all.by_representado_and_type, sheet::_build_summary_by_representado_and_type(t));
        EXPECT_EQ(all.by_client, sheet::_build_client_summary(t));
    }
    // Makes sure the comparisons above were not between empty tables. The two ACMESA rows join,
    // and the rows with a missing CUIT or the amount "abc" still form groups, which makes three.
    EXPECT_EQ(sheet::build_summaries(tables[0]).by_client.rows.size(), 3u);
}

// A whole double keeps its ".0", which tells an amount of 2.0 from an integer count, and small
// values switch to an exponent.
TEST(SummaryCells, PlainValueTexts) {
    EXPECT_EQ(sheet::plain_value_text(SummaryCell(1234.5)), "1234.5");
    EXPECT_EQ(sheet::plain_value_text(SummaryCell(2.0)), "2.0");
    EXPECT_EQ(sheet::plain_value_text(SummaryCell(0.00001)), "1e-05");
    EXPECT_EQ(sheet::plain_value_text(SummaryCell(12LL)), "12");
    EXPECT_EQ(sheet::plain_value_text(T("Ñandú")), "Ñandú");
    EXPECT_EQ(sheet::plain_value_text(X), "");
}

} // namespace

// Letting go of the columns the summaries do not read changes none of them, whatever the
// columns: repeated names (the rightmost is read), other columns between, a missing amount
// or key column.
TEST(KeepSummaryColumns, SummariesStayTheSame) {
    // Three of the twelve columns are not read by any summary: Otro, Facturar and x. ID appears
    // twice with different values below, so losing or swapping either copy would show.
    const std::vector<std::string> all = {"Otro",
                                          "ID",
                                          "CUIT Representado",
                                          "Neto",
                                          "Facturar",
                                          "Denominacion Representado",
                                          "ID",
                                          "Tipo de Cbte",
                                          "Doc Nro",
                                          "Total",
                                          "Denominacion del receptor",
                                          "x"};
    // Where Neto and Total are both filled in, they differ, so falling back to Total when Neto is
    // dropped changes the sums.
    const std::vector<std::vector<Cell>> rows = {
        {"a", "1", "20111111112", "10.5", "si", "Ñandú", "9", "1", "30712345671", "7", "Cli", M},
        {"b", "1", "20111111112", "1.234,5", "si", "Ñandú", "9", "1", "30712345671", M, "Cli", "z"},
        {M, "2", M, "abc", "si", M, "8", "6", M, "3", M, M},
        {"c", "3", "27222222223", "-4", "si", "Otra", "8", "6", "20111111112", "5", "Dos", M},
    };
    struct Case {
        const char* name;
        std::vector<std::string> drop; // columns left out of the sheet
        std::size_t kept;              // columns kept
    };
    // All twelve columns minus the three unread ones leave 9, which includes both ID columns and
    // also Total, although Neto takes precedence over it. Dropping "ID" removes both copies and
    // leaves 7. The last case leaves just the unread columns, so none is kept.
    const Case cases[] = {
        {"every column", {}, 9},
        {"no Neto: the next amount column", {"Neto"}, 8},
        {"no amount column", {"Neto", "Total"}, 7},
        {"no ID", {"ID"}, 7},
        {"only columns nobody reads",
         {"ID", "CUIT Representado", "Neto", "Total", "Doc Nro", "Tipo de Cbte",
          "Denominacion Representado", "Denominacion del receptor"},
         0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> columns;
        // The rows exist before any column is copied, so the row count stays at four even if no
        // column is left.
        std::vector<std::vector<Cell>> cells(rows.size());
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (std::find(c.drop.begin(), c.drop.end(), all[k]) != c.drop.end()) {
                continue;
            }
            columns.push_back(all[k]);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                cells[r].push_back(rows[r][k]);
            }
        }
        const SheetTable whole = sheet_of(columns, cells);
        // The columns are removed in place, so the work is done on a copy and the full sheet
        // remains for comparison.
        SheetTable kept = whole;
        sheet::keep_summary_columns(kept);
        EXPECT_EQ(kept.columns.size(), c.kept) << c.name;
        EXPECT_EQ(kept.rows.size(), whole.rows.size()) << c.name;
        const sheet::Summaries before = sheet::build_summaries(whole);
        const sheet::Summaries after = sheet::build_summaries(kept);
        // The texts come first because they are readable on failure; the direct comparison below
        // also notices a change of cell type that prints the same.
        EXPECT_EQ(show(after.by_representado), show(before.by_representado)) << c.name;
        EXPECT_EQ(show(after.by_representado_and_type), show(before.by_representado_and_type))
            << c.name;
        EXPECT_EQ(show(after.by_client), show(before.by_client)) << c.name;
        EXPECT_TRUE(after.by_client == before.by_client) << c.name;
    }
    // The cells move with their columns.
    SheetTable table = sheet_of(all, rows);
    sheet::keep_summary_columns(table);
    EXPECT_EQ(table.columns,
              (std::vector<std::string>{"ID", "CUIT Representado", "Neto",
                                        "Denominacion Representado", "ID", "Tipo de Cbte",
                                        "Doc Nro", "Total", "Denominacion del receptor"}));
    // Neto moves from index 3 to 2 because Otro is gone, and the second ID from 6 to 4 because
    // Facturar is gone too. The missing CUIT must stay missing.
    EXPECT_EQ(table.rows[1][2], Cell("1.234,5"));
    EXPECT_EQ(table.rows[3][4], Cell("8"));
    EXPECT_EQ(table.rows[2][1], M);
    EXPECT_FALSE(sheet::build_summaries(table).by_client.empty());
}
