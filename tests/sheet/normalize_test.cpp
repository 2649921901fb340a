// Tests of the sheet's normalisation: header names, repeated columns, rates and header cells.

#include "common/error.h"
#include "sheet/sheet.h"

#include <gtest/gtest.h>

namespace {

using sheet::Cell;
using sheet::SheetTable;

// Checks the normalisation steps one at a time on small tables held in memory: cleaning header
// names, marking repeated ones, recognising missing values, and filling the rate and header
// columns. The steps that take a table change it in place, so those tests build a table with make,
// run one step and compare the whole result. That way a change in a column the step should leave
// alone also fails the test.
TEST(StripLastNumericSuffix, CleansHeaderNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Outer whitespace goes first, Unicode blanks included, and then one final group of a point
    // and digits. Hence " x .1" becomes "x .1" and then "x ", whose blank stays, and "v1.2.3"
    // loses only ".3". A point without digits after it is kept.
    const Case cases[] = {
        {" ID ", "ID"},
        {"ID.1", "ID"},
        {"Neto.12", "Neto"},
        {"Alicuota 10.5", "Alicuota 10"},
        {"Total.", "Total."},
        {"a.b", "a.b"},
        {" x .1", "x "},
        {"1.5", "1"},
        {".7", ""},
        {"\xc2\xa0Neto\xe3\x80\x80", "Neto"},
        {"\tDoc Nro\n", "Doc Nro"},
        {"v1.2.3", "v1.2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet::_strip_last_numeric_suffix(c.in), c.out) << "input: [" << c.in << "]";
    }
}

TEST(MangleDuplicateNames, MarksRepeatsAsPandasDoes) {
    using V = std::vector<std::string>;
    EXPECT_EQ(sheet::mangle_duplicate_names(V{"Neto", "ID", "Neto", "Neto"}),
              (V{"Neto", "ID", "Neto.1", "Neto.2"}));
    // The second "a" would become "a.1", which is already taken, so it is marked once more as
    // "a.1.1".
    EXPECT_EQ(sheet::mangle_duplicate_names(V{"a", "a.1", "a"}), (V{"a", "a.1", "a.1.1"}));
    EXPECT_EQ(sheet::mangle_duplicate_names(V{"ID.1", "ID.1"}), (V{"ID.1", "ID.1.1"}));
}

TEST(MissingValueWords, ExactAndCaseSensitive) {
    for (const char* w :
         {"", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
          "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"}) {
        EXPECT_TRUE(sheet::is_missing_value_word(w)) << w;
    }
    // Near misses: a blank at either side or another letter case makes the word ordinary text.
    for (const char* w : {" NA", "na", "Null", "none", "N/A ", "0", "-", "#DIV/0!"}) {
        EXPECT_FALSE(sheet::is_missing_value_word(w)) << w;
    }
}

SheetTable make(std::vector<std::string> cols, std::vector<std::vector<Cell>> rows) {
    return SheetTable{std::move(cols), std::move(rows)};
}

const Cell M = std::nullopt;

TEST(NormalizeRates, OnlyMissingEmptyAndNoAplicaBecomeNA) {
    // The match is exact, so " No Aplica" and "no aplica" stay. Both columns of the repeated name
    // are changed, while Descripcion keeps its missing cell and its "No Aplica".
    SheetTable t =
        make({"Alicuota IVA", "Descripcion", "Alicuota IVA"},
             {{M, M, "No Aplica"}, {"", "No Aplica", " No Aplica"}, {"no aplica", "x", "21"}});
    sheet::_normalize_alicuota_iva(t);
    EXPECT_EQ(
        t, make({"Alicuota IVA", "Descripcion", "Alicuota IVA"},
                {{"N/A", M, "N/A"}, {"N/A", "No Aplica", " No Aplica"}, {"no aplica", "x", "21"}}));
}

TEST(FillHeaderColumns, CopiesFirstRowOfEachIdAndClearsRowsWithoutId) {
    // The first row of an ID rules even where its cell is missing: ID 7 opens without Doc Nro, so
    // the "123" of its second row is lost. "7 " with a blank is another ID. The row without ID
    // loses Doc Nro and Punto de Venta but keeps Descripcion and CUIT Representado.
    SheetTable t = make({"ID", "Doc Nro", "Descripcion", "Punto de Venta", "CUIT Representado"},
                        {{"7", M, "a", "1", "20"},
                         {"7", "123", "b", "2", "21"},
                         {"8", "9", "c", "3", "22"},
                         {M, "5", "d", "4", "23"},
                         {"8", "10", "e", M, "24"},
                         {"7 ", "11", "f", "6", "25"}});
    sheet::_fill_header_columns(t);
    EXPECT_EQ(t, make({"ID", "Doc Nro", "Descripcion", "Punto de Venta", "CUIT Representado"},
                      {{"7", M, "a", "1", "20"},
                       {"7", M, "b", "1", "21"},
                       {"8", "9", "c", "3", "22"},
                       {M, M, "d", M, "23"},
                       {"8", "9", "e", "3", "24"},
                       {"7 ", "11", "f", "6", "25"}}));
}

TEST(FillHeaderColumns, SkippedWithoutRowsIdOrHeaderColumns) {
    struct Case {
        SheetTable table;
    };
    const Case cases[] = {
        {make({"ID", "Doc Nro"}, {})},
        {make({"Doc Nro", "Concepto"}, {{"1", "2"}, {"3", "4"}})},
        {make({"ID", "Descripcion"}, {{"1", "a"}, {"1", "b"}})},
        // Two ID columns but nothing to fill: no failure.
        {make({"ID", "ID", "Neto"}, {{"1", "2", "3"}})},
    };
    for (const Case& c : cases) {
        // The step works in place, so it runs on a copy and the case keeps the table to compare
        // with.
        SheetTable t = c.table;
        sheet::_fill_header_columns(t);
        EXPECT_EQ(t, c.table);
    }
}

TEST(FillHeaderColumns, FailsWhenIdNamesTwoColumns) {
    // Concepto has to be filled here, and with two ID columns there is no single one to group the
    // rows by.
    SheetTable t = make({"ID", "Concepto", "ID"}, {{"1", "2", "3"}});
    EXPECT_THROW(sheet::_fill_header_columns(t), common::Error);
}

TEST(FillHeaderColumns, RepeatedHeaderColumnIsFilledColumnByColumn) {
    // Each of the two columns takes its own first row, so the missing cell of the second replaces
    // "c" instead of borrowing "a".
    SheetTable t = make({"ID", "Doc Nro", "Doc Nro"}, {{"1", "a", M}, {"1", "b", "c"}});
    sheet::_fill_header_columns(t);
    EXPECT_EQ(t, make({"ID", "Doc Nro", "Doc Nro"}, {{"1", "a", M}, {"1", "a", M}}));
}

TEST(CleanDataframeColumns, RenamesEveryColumnOnly) {
    // Cleaning can make names equal: " ID " and "ID.1" both end as "ID" and are not marked again.
    SheetTable t = make({" ID ", "ID.1", "Alicuota 10.5", "x."}, {{"a", "b", "c", "d"}});
    sheet::_clean_dataframe_columns(t);
    EXPECT_EQ(t, make({"ID", "ID", "Alicuota 10", "x."}, {{"a", "b", "c", "d"}}));
}

} // namespace
