// Tests of the preview's filter, counts, number display and widths.

#include "sheet/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sheet::Cell;
using sheet::SheetTable;

// Checks what the preview shows of a table: the Facturar filter, the counts, how numbers are
// written and how wide each column is. The filter changes the table in place and returns which
// rows it kept; the other functions only compute from the table they are given. Data tables hold
// optional texts, while summary tables hold typed values, and the type decides how each one is
// displayed.
const Cell M = std::nullopt;

TEST(NumberDisplay, TwoDecimalsWithPointGroupsAndDecimalComma) {
    struct Case {
        Cell in;
        const char* out;
    };
    // Rounding follows the binary value of the number: 2.675 is stored slightly below and gives
    // 2,67, while 0.135 is slightly above and gives 0,14. 0.125 is an exact tie and goes to the
    // even digit, 0,12. A negative value that rounds to zero keeps its sign. Text that is not a
    // plain number, "inf" and "12,50" among them, comes back unchanged.
    const Case cases[] = {
        {"1234.5", "1.234,50"},
        {"0.5", "0,50"},
        {"-1234.5", "-1.234,50"},
        {"2.675", "2,67"},
        {"0.125", "0,12"},
        {"0.135", "0,14"},
        {"-0.001", "-0,00"},
        {"1e3", "1.000,00"},
        {" 42 ", "42,00"},
        {"999999.995", "999.999,99"},
        {"999999.996", "1.000.000,00"},
        {"123", "123,00"},
        {"1234567890123", "1.234.567.890.123,00"},
        {"1.234,5", "1.234,5"},
        {"12,50", "12,50"},
        {"abc", "abc"},
        {"inf", "inf"},
        {"", ""},
        {M, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::format_number_with_separators(c.in), c.out)
            << "[" << c.in.value_or("<missing>") << "]";
    }
    EXPECT_EQ(sheet::format_number_with_separators(1234567.891), "1.234.567,89");
    EXPECT_EQ(sheet::format_number_with_separators(100.0), "100,00");
    EXPECT_EQ(sheet::format_number_with_separators(-1000.0), "-1.000,00");
}

TEST(FacturarFilter, KeepsRowsThatReadSiAndRewritesTheColumn) {
    // 10 rows, 3 kept.
    SheetTable t{{"ID", "Facturar"},
                 {{"1", "SI"},
                  {"2", "si"},
                  {"3", " Si\t"},
                  {"4", "s\xc3\xad"},
                  {"5", "yes"},
                  {"6", "1"},
                  {"7", M},
                  {"8", "no"},
                  {"9", "S I"},
                  {"10", "sii"}}};
    // Letter case and outer whitespace are ignored, but an accent or an inner blank makes another
    // word.
    const sheet::FacturarFilter f = sheet::apply_facturar_filter(t);
    EXPECT_TRUE(f.has_column);
    EXPECT_EQ(f.filtered, 7u);
    // These are positions in the table as it was before the filter, counted from 0.
    EXPECT_EQ(f.kept_rows, (std::vector<std::size_t>{0, 1, 2}));
    const SheetTable expected{{"ID", "Facturar"}, {{"1", "si"}, {"2", "si"}, {"3", "si"}}};
    EXPECT_EQ(t, expected);
}

TEST(FacturarFilter, WithoutTheColumnEveryRowStays) {
    SheetTable t{{"ID", "Neto"}, {{"1", "2"}, {"2", M}}};
    const SheetTable before = t;
    const sheet::FacturarFilter f = sheet::apply_facturar_filter(t);
    EXPECT_FALSE(f.has_column);
    EXPECT_EQ(f.filtered, 0u);
    // The list is empty although every row stays, so has_column must be looked at before the list
    // is used.
    EXPECT_TRUE(f.kept_rows.empty());
    EXPECT_EQ(t, before);
}

TEST(FacturarFilter, RepeatedColumnTheLastOneDecides) {
    // The first row says "SI" and then "no", so it goes; the second says " NO" and then " SI ", so
    // it stays. Both columns of the kept row are rewritten trimmed and in lower case, not just the
    // deciding one.
    SheetTable t{{"Facturar", "ID", "Facturar"}, {{"SI", "1", "no"}, {" NO", "2", " SI "}}};
    const sheet::FacturarFilter f = sheet::apply_facturar_filter(t);
    EXPECT_EQ(f.filtered, 1u);
    EXPECT_EQ(f.kept_rows, (std::vector<std::size_t>{1}));
    const SheetTable expected{{"Facturar", "ID", "Facturar"}, {{"no", "2", "si"}}};
    EXPECT_EQ(t, expected);
}

TEST(LastColumn, IsTheRightmostColumnOfThatName) {
    const SheetTable table{{"ID", "Neto", "X", "Neto", "ID"}, {}};
    EXPECT_EQ(table.last_column("Neto"), 3u);
    EXPECT_EQ(table.last_column("ID"), 4u);
    EXPECT_EQ(table.last_column("X"), 2u);
    EXPECT_EQ(table.last_column("neto"), std::nullopt);
    EXPECT_EQ(SheetTable{}.last_column("ID"), std::nullopt);
}

TEST(PreviewCounts, CountsRowsColumnsAndDistinctTexts) {
    // Missing cells are not counted as a value: the IDs are 1, 2 and 3, and the types 1 and 6. A
    // repeated name counts once for each column, which makes four.
    const SheetTable t{{"ID", "Tipo de Cbte", "Neto", "Neto"},
                       {{"1", "1", "a", "b"},
                        {"1", "6", "a", "b"},
                        {"2", M, "a", "b"},
                        {M, "6", "a", "b"},
                        {"3", "1", "a", "b"}}};
    const sheet::PreviewCounts c = sheet::count_preview(t);
    EXPECT_EQ(c.rows, 5u);
    EXPECT_EQ(c.columns, 4u);
    EXPECT_EQ(c.unique_ids, 3u);
    EXPECT_EQ(c.unique_cbte_types, 2u);

    // A column that does not exist gives no count at all, which differs from a count of 0.
    const sheet::PreviewCounts without = sheet::count_preview(SheetTable{{"Neto"}, {{"1"}}});
    EXPECT_FALSE(without.unique_ids.has_value());
    EXPECT_FALSE(without.unique_cbte_types.has_value());
}

TEST(ColumnWidths, EightPixelsPerCharacterUpToTheCap) {
    const std::string forty(40, 'x');
    // The width is 8 pixels for each character of the longest text, name included, and at most
    // 200: forty characters would need 320.
    const SheetTable t{{"Descripcion", "ID", "Ñandú", "Vacía"},
                       {{forty, "1", "ññññññ", M}, {"a", "22", M, M}}};
    EXPECT_EQ(sheet::data_column_width(t, 0), 200); // 40 characters
    EXPECT_EQ(sheet::data_column_width(t, 1), 16);  // the name "ID" is the longest
    EXPECT_EQ(sheet::data_column_width(t, 2), 48);  // six characters, not twelve bytes
    EXPECT_EQ(sheet::data_column_width(t, 3), 40);  // "Vacía" (5) beats missing (3)
    const SheetTable tiny{{"A"}, {{M}}};
    EXPECT_EQ(sheet::data_column_width(tiny, 0), 24); // a missing cell counts 3

    // Summary columns follow the same rule with a higher cap of 250.
    sheet::SummaryTable s{{"Cliente Denominación", "Total Ventas", "Facturas Únicas", "CUIT"},
                          {{std::string(40, 'y'), 1234.5, 3LL, std::monostate()},
                           {std::string("z"), 2.0, 12LL, std::monostate()}}};
    EXPECT_EQ(sheet::summary_column_width(s, 0), 250); // 40 characters
    EXPECT_EQ(sheet::summary_column_width(s, 1), 96);  // "Total Ventas" (12) beats 1234.5
    EXPECT_EQ(sheet::summary_column_width(s, 2), 120); // "Facturas Únicas" is 15 characters
    EXPECT_EQ(sheet::summary_column_width(s, 3), 32);  // "CUIT" (4) beats missing (3)
    s.rows[1][1] = 123456789012.25;                    // "123456789012.25": 15 characters
    EXPECT_EQ(sheet::summary_column_width(s, 1), 120);
}

TEST(SummaryDisplay, AmountsFormattedCountsAsDigits) {
    // The type of the value picks the format: a double is an amount with two decimals, an integer
    // is a bare count. A missing value shows as nothing, although it counts as 3 characters for
    // the width.
    const sheet::SummaryTable s{{"CUIT Representado", "Total Ventas", "Facturas Únicas"},
                                {{std::monostate(), 1234567.891, 12LL}}};
    EXPECT_EQ(sheet::summary_display_text(s, 0, 0), "");
    EXPECT_EQ(sheet::summary_display_text(s, 0, 1), "1.234.567,89");
    EXPECT_EQ(sheet::summary_display_text(s, 0, 2), "12");
}

} // namespace
