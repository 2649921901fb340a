// Tests of the encodings of common/text (Latin-1, iconv and the repair of a result file's bytes).

#include "common/error.h"
#include "common/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using common::text::latin1_to_utf8;
using common::text::repair_encoding;
using common::text::to_utf8;
using common::text::utf8_else_latin1;
using common::text::utf8_whole_length;

TEST(EncodingRepair, Utf8StaysByteForByte) {
    for (std::string bytes : {std::string("{\"a\": \"Pe\xC3\xB1"
                                          "a\"}"),
                              std::string("\xEF\xBB\xBF{\"a\": 1}"), std::string(""),
                              std::string("\xF0\x9F\x9A\x80")}) {
        EXPECT_EQ(repair_encoding(bytes, "cp1252"), bytes);
    }
}

TEST(EncodingRepair, OtherBytesAreDecodedWithTheFallbackEncoding) {
    struct Case {
        std::string bytes;
        std::string encoding;
        std::string utf8;
    } cases[] = {
        {"Pe\xF1"
         "a \x80",
         "cp1252",
         "Pe\xC3\xB1"
         "a \xE2\x82\xAC"},
        // Bytes Windows-1252 does not define become U+FFFD; the others still decode.
        {"\x81\xF1\x8D\x8F\x90\x9D\x93", "cp1252",
         "\xEF\xBF\xBD\xC3\xB1\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x9C"},
        {"\x81\xF1", "latin-1", "\xC2\x81\xC3\xB1"},
        {"\x81\xF1", "latin_1", "\xC2\x81\xC3\xB1"},
        {"\xA4", "iso8859_15", "\xE2\x82\xAC"},
        {"\xA4", "ISO-8859-1", "\xC2\xA4"},
        // Overlong and surrogate forms are not UTF-8: the fallback reads them.
        {"\xC0\xAF", "cp1252", "\xC3\x80\xC2\xAF"},
        {"\xED\xA0\x80", "cp1252", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        // UTF-8 as the fallback replaces what does not decode.
        {"a\xFF"
         "b",
         "utf_8",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repair_encoding(c.bytes, c.encoding), c.utf8) << c.encoding;
    }
}

TEST(EncodingRepair, AnUnknownEncodingIsAnErrorThatNamesIt) {
    for (std::string name : {"klingon", "", "UTF-8//IGNORE"}) {
        try {
            to_utf8("\xF1", name);
            ADD_FAILURE() << "no error for '" << name << "'";
        } catch (const common::Error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("\"" + name + "\"")) << name;
        }
    }
}

TEST(Latin1, EveryByteIsTheCharacterWithTheSameCode) {
    EXPECT_EQ(latin1_to_utf8(""), "");
    EXPECT_EQ(latin1_to_utf8("Pe\xF1"
                             "a"),
              "Pe\xC3\xB1"
              "a");
    EXPECT_EQ(latin1_to_utf8("\x80\x93\xFF"), "\xC2\x80\xC2\x93\xC3\xBF");
}

TEST(Utf8ElseLatin1, KeepsEveryUtf8SequenceAndReadsEveryOtherByteAsLatin1) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        // Valid UTF-8 unchanged, a byte order mark and a 4-byte sequence included.
        {"\xEF\xBB\xBFLuc\xC3\xAD"
         "a \xF0\x9F\x93\x84",
         "\xEF\xBB\xBFLuc\xC3\xAD"
         "a \xF0\x9F\x93\x84"},
        // Latin-1 as latin1_to_utf8 gives it.
        {"Luc\xED"
         "a \x93\xFF",
         "Luc\xC3\xAD"
         "a \xC2\x93\xC3\xBF"},
        // A UTF-8 text with a stray byte keeps its UTF-8 part (it used to read all as Latin-1).
        {"Luc\xC3\xAD"
         "a \xFF",
         "Luc\xC3\xAD"
         "a \xC3\xBF"},
        // Overlong forms, surrogates and cut sequences are bytes, not characters.
        {"\xC0\xAF\xED\xA0\x80\xE2\x82",
         "\xC3\x80\xC2\xAF\xC3\xAD\xC2\xA0\xC2\x80\xC3\xA2\xC2\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_else_latin1(c.bytes), c.text) << c.bytes;
        EXPECT_TRUE(common::text::is_valid_utf8(utf8_else_latin1(c.bytes)));
    }
}

TEST(Utf8WholeLength, LeavesOutOnlyASequenceCutAtTheEnd) {
    const struct {
        std::string bytes;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"Luc", 3},
        {"Luc\xC3", 3},
        {"Luc\xC3\xAD", 5},
        {"\xE2\x82", 0},
        {"a\xE2\x82\xAC", 4},
        {"a\xF0\x9F\x93", 1},
        {"a\xF0\x9F\x93\x84", 5},
        // The limits on a second byte: E0 A0 and ED 9F begin sequences, E0 80 and ED A0 do not.
        {"a\xE0\xA0", 1},
        {"a\xE0\x80", 3},
        {"a\xED\x9F", 1},
        {"a\xED\xA0", 3},
        {"a\xF4\x8F", 1},
        {"a\xF4\x90", 3},
        // Bytes that begin no sequence are not cut characters.
        {"ab\xFF", 3},
        {"ab\xC0", 3},
        {"ab\xAD", 3},
        {"Luc\xED"
         "a",
         5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_whole_length(c.bytes), c.length) << c.bytes;
    }
}

} // namespace
