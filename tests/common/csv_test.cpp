// Tests of the delimited-text reader and writer.

#include "common/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace csv = common::csv;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Checks that delimited text splits into the expected records and that written records split back
// into the same fields. read_all drains a reader into a table, and most reader tests and both
// round trips compare such tables. The writer tests otherwise compare exact text, since quoting
// too much would read back just as well. The default dialect separates with a pipe and quotes with
// an apostrophe.
Rows read_all(std::string_view text, csv::Dialect dialect = csv::kPipe) {
    csv::Reader reader(text, dialect);
    Rows rows;
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        rows.push_back(fields);
    }
    return rows;
}

} // namespace

TEST(PipeCsvReader, Records) {
    struct Case {
        const char* text;
        Rows rows;
    };
    // The cases fix the less obvious rules. Blank lines give no record, so a record with one empty
    // field has to be written as two quotes. A quote opens a quoted part only at the start of a
    // field: 'ab'cd reads as abcd, while ab'cd keeps its quote. A lone carriage return ends a
    // record, and an unclosed quote runs to the end of the text.
    const Case cases[] = {
        {"a|b|c\n1|2|3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"a|b\r\n1|2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"a|b\n1|2", {{"a", "b"}, {"1", "2"}}},
        {"\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}},
        {"''\n", {{""}}},
        {"a||\n", {{"a", "", ""}}},
        {"|\n", {{"", ""}}},
        {"'x|y'|z\n", {{"x|y", "z"}}},
        {"'line1\nline2'|z\n", {{"line1\nline2", "z"}}},
        {"'line1\r\nline2'|z\r\n", {{"line1\r\nline2", "z"}}},
        {"'it''s'|b\n", {{"it's", "b"}}},
        {"'ab'cd|e\n", {{"abcd", "e"}}},
        {"ab'cd|e\n", {{"ab'cd", "e"}}},
        {"a\"b|\"c\"\n", {{"a\"b", "\"c\""}}},
        {" a | b \n", {{" a ", " b "}}},
        {"'unterminated|x\ny", {{"unterminated|x\ny"}}},
        {"a\rb\n", {{"a"}, {"b"}}},
        {"", {}},
        {"\r\n\r\n", {}},
        {"'", {{""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.text), c.rows) << c.text;
    }
}

TEST(PipeCsvReader, OtherDialect) {
    EXPECT_EQ(read_all("a,\"b,c\",\"d\"\"e\"\n", csv::Dialect{',', '"'}),
              (Rows{{"a", "b,c", "d\"e"}}));
}

TEST(PipeCsvReader, LineWhereRecordBegan) {
    csv::Reader reader("h\n\n'a\nb'\r\nc\n\n\nd", csv::kPipe);
    std::vector<std::string> fields;
    std::vector<std::size_t> lines;
    while (reader.next(fields)) {
        lines.push_back(reader.line());
    }
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 3, 5, 8}));
}

TEST(PipeCsvReader, ArbitraryBytesReadBackAfterWriting) {
    // Whatever records the reader makes of arbitrary bytes, the writer writes them so that they
    // read back the same: nothing the reader can produce is lost or changed on the way out.
    unsigned seed = 12345;
    // The braces add no terminator, so sizeof is exactly 11 and the zero byte is one of the
    // characters drawn.
    const char alphabet[] = {'|', '\'', '\n', '\r', 'a', ' ', '\0', '\xC3', '\xEF', '\xBB', '\xBF'};
    for (int round = 0; round < 50; ++round) {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            // The fixed seed and the wrapping unsigned arithmetic give the same texts on each run.
            // The shift skips the low bits, which repeat quickly in this kind of generator.
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % sizeof alphabet];
        }
        const Rows rows = read_all(text);
        ASSERT_FALSE(rows.empty());
        std::string written;
        for (const auto& row : rows) {
            // The last argument is true just for the first record, the one place where a leading
            // byte order mark needs quotes.
            csv::append_record(
                written, row.size(), [&](std::size_t i) { return std::string_view(row[i]); },
                csv::kPipe, written.empty());
        }
        EXPECT_EQ(read_all(written), rows) << "round " << round;
    }
}

TEST(PipeCsvWriter, FirstFieldOpeningWithByteOrderMarkIsQuoted) {
    // Readers drop a mark at the start of a text; a name that begins with U+FEFF is quoted
    // there so that it keeps its mark. Anywhere else the mark is an ordinary character.
    std::string out;
    csv::append_record(out, {std::string("\xEF\xBB\xBFID"), std::string("\xEF\xBB\xBFNeto")});
    // The literal is split because a hex escape takes in every hex digit after it, and the 1 would
    // become part of \xBF.
    csv::append_record(out, {std::string("\xEF\xBB\xBF"
                                         "1"),
                             std::string("2")});
    EXPECT_EQ(out, "'\xEF\xBB\xBFID'|\xEF\xBB\xBFNeto\n\xEF\xBB\xBF"
                   "1|2\n");
    std::string single;
    csv::append_record(single, {std::string("\xEF\xBB\xBF")});
    EXPECT_EQ(single, "'\xEF\xBB\xBF'\n");
}

TEST(PipeCsvWriter, QuotesOnlyWhereNeeded) {
    std::string out;
    // The empty string and the missing value both come out as nothing between pipes, so a reader
    // cannot tell them apart.
    csv::append_record(out, {std::string("plain"), std::string("a|b"), std::string("it's"),
                             std::string("x\ny"), std::string("cr\r"), std::string(""),
                             std::nullopt, std::string(" blank "), std::string("q\"q")});
    EXPECT_EQ(out, "plain|'a|b'|'it''s'|'x\ny'|'cr\r'||| blank |q\"q\n");
}

TEST(PipeCsvWriter, LoneEmptyFieldIsTwoQuotes) {
    std::string out;
    // Without the quotes this record would be a blank line, which the reader skips. With two empty
    // fields the separator alone is enough.
    csv::append_record(out, {std::string("")});
    csv::append_record(out, {std::nullopt});
    csv::append_record(out, {std::string(""), std::string("")});
    EXPECT_EQ(out, "''\n''\n|\n");
}

TEST(PipeCsvWriter, ReadsBackWhatItWrote) {
    const std::vector<std::vector<std::optional<std::string>>> table = {
        {std::string("ID"), std::string("Descripcion"), std::string("Neto")},
        {std::string("1"), std::string("Tornillo 'largo' | x"), std::string("12,50")},
        {std::string("2"), std::string("dos\r\nlíneas"), std::string("")},
        {std::string("")},
    };
    std::string out;
    for (const auto& row : table) {
        csv::append_record(out, row);
    }
    Rows rows = read_all(out);
    ASSERT_EQ(rows.size(), table.size());
    for (std::size_t r = 0; r < table.size(); ++r) {
        // The sizes must match before the loop indexes both rows.
        ASSERT_EQ(rows[r].size(), table[r].size());
        for (std::size_t f = 0; f < table[r].size(); ++f) {
            // Each cell of the table holds a value, so the dereference is valid; a missing one
            // would have to be compared with an empty string.
            EXPECT_EQ(rows[r][f], *table[r][f]);
        }
    }
}
