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

} // namespace
