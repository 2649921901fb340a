// Tests of the text helpers of common/text.

#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Runs the text helpers over tables of byte strings: UTF-8 checks and decoding, character counts,
// Base64, trimming, excerpts, the byte order mark and line ends. The helpers work on their
// arguments alone, so the tests need no setup and no order. Validation and decoding are tested
// apart but must agree on what is malformed: cut, overlong and surrogate sequences and values
// above U+10FFFF. Special bytes are mostly written as hex escapes, so the tables show exactly what
// is passed.
TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Configuraci\xC3\xB3n", true},
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xC3", false},             // truncated
        {"\xC0\xAF", false},         // overlong "/"
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"caf\xE9", false},          // Latin-1
        {"\x80", false},             // lone continuation
    };
    for (const auto& [bytes, ok] : cases) {
        EXPECT_EQ(common::text::is_valid_utf8(bytes), ok) << bytes;
    }
}

TEST(CodePoints, CountsCharactersNotBytes) {
    // The literal for "Peña" is split because a hex escape swallows all hex digits after it, and
    // the final "a" is one. Its five bytes count as four characters.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"ID", 2},
        {"Pe\xC3\xB1"
         "a",
         4},
        {"\xE2\x82\xAC 1", 3},
        {"\xF0\x9F\x98\x80", 1},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(common::text::code_points(text), count) << text;
    }
}

TEST(Base64, EncodesEveryPaddingLength) {
    // One leftover byte gives two padding signs and two give one. The bytes FB FF split into 62,
    // 63 and 60, which are "+", "/" and "8" in the standard alphabet.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::text::base64_encode(in), out);
    }
}

TEST(Trim, RemovesAsciiBlanksOnly) {
    EXPECT_EQ(common::text::trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(common::text::trim("   "), "");
    EXPECT_EQ(common::text::to_lower_ascii("SI Yes"), "si yes");
}

} // namespace

namespace {

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEnds) {
    // The blanks here take up to three bytes and must be removed whole, since a partial cut would
    // leave malformed text.
    const std::pair<std::string, std::string> cases[] = {
        {" \t si \r\n", "si"},
        {"\xc2\xa0si\xe3\x80\x80", "si"},       // no-break space, ideographic space
        {"\xe2\x80\x83 ID \xe2\x80\xaf", "ID"}, // em space, narrow no-break space
        {"s\xc2\xa0i", "s\xc2\xa0i"},           // inner blanks stay
        {"\xc2\xad"
         "si",
         "\xc2\xad"
         "si"}, // soft hyphen is not white space
        {"\xe2\x80\x8b"
         "si",
         "\xe2\x80\x8b"
         "si"}, // nor is the zero-width space
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::text::trim_unicode(in), out) << in;
    }
}

} // namespace

namespace {

TEST(Utf8, SequenceLengthAndDecoding) {
    struct Case {
        std::string bytes;
        std::size_t length; // of the sequence at 0
        char32_t cp;
    };
    // A length of 0 means there is no valid sequence at that position, which covers empty input
    // too. The first ñ row has an extra "x" to show that bytes after the sequence are not counted.
    const Case cases[] = {
        {"a", 1, U'a'},
        {"\xC3\xB1x", 2, U'\u00F1'},
        {"\xE2\x82\xAC", 3, U'\u20AC'},
        {"\xEF\xBB\xBF", 3, U'\uFEFF'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"\xC3", 0, 0},             // cut
        {"\xE2\x82", 0, 0},         // cut
        {"\xC1\xBF", 0, 0},         // overlong
        {"\xE0\x9F\xBF", 0, 0},     // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
        {"\xED\xA0\x80", 0, 0},     // surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // above U+10FFFF
        {"\x80", 0, 0},
        {"\xFF", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::text::utf8_sequence_length(c.bytes, 0), c.length) << c.bytes;
        std::size_t pos = 0;
        std::optional<char32_t> cp = common::text::decode_utf8(c.bytes, pos);
        EXPECT_EQ(cp.has_value(), c.length > 0) << c.bytes;
        // On success the position moves past the sequence; on failure it stays where it was. A
        // loop over damaged text therefore has to step over the bad byte itself, or it never ends.
        EXPECT_EQ(pos, c.length) << c.bytes;
        if (cp) {
            EXPECT_EQ(*cp, c.cp) << c.bytes;
        }
    }
    // Every code point survives the trip through append_utf8 and back.
    for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000',
                        U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string bytes;
        common::text::append_utf8(bytes, cp);
        std::size_t pos = 0;
        EXPECT_EQ(common::text::decode_utf8(bytes, pos), cp);
        EXPECT_EQ(pos, bytes.size());
        // The ASCII text puts the sequence after more than sixteen plain bytes, so a check that
        // skips ASCII in blocks must still look at what follows.
        EXPECT_TRUE(common::text::is_valid_utf8("ascii run of sixteen" + bytes + "bytes and more"));
    }
    EXPECT_FALSE(common::text::is_valid_utf8("sixteen bytes of ascii\xC3"));
}

TEST(Excerpt, CutsLongTextsOnCharacterBoundaries) {
    // The limit counts characters, not bytes, and the dots come on top of it. A text of exactly
    // the limit stays whole.
    const std::pair<std::pair<std::string, std::size_t>, std::string> cases[] = {
        {{"abcdef", 3}, "abc..."},
        {{"abc", 3}, "abc"},
        {{"", 3}, ""},
        {{"\xC3\xB1\xC3\xB1\xC3\xB1", 2}, "\xC3\xB1\xC3\xB1..."},
        {{"\xF0\x9F\x98\x80z", 1}, "\xF0\x9F\x98\x80..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::text::excerpt(in.first, in.second), out) << in.first;
    }
    // Without a second argument the limit is 200 characters.
    EXPECT_EQ(common::text::excerpt(std::string(5000, '7')), std::string(200, '7') + "...");
}

TEST(ByteOrderMark, StrippedOnlyAtTheStart) {
    EXPECT_EQ(common::text::strip_bom("\xEF\xBB\xBFID|Neto"), "ID|Neto");
    EXPECT_EQ(common::text::strip_bom("ID\xEF\xBB\xBF"), "ID\xEF\xBB\xBF");
    EXPECT_EQ(common::text::strip_bom("\xEF\xBB"), "\xEF\xBB");
    // Only one mark is removed, so a second one stays as part of the text.
    EXPECT_EQ(common::text::strip_bom("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
}

TEST(LineEnds, EveryLineEndBecomesLineFeed) {
    // A carriage return with its line feed is one line end. "\r\r\n\n" therefore holds three: a
    // lone return, a pair and a lone feed.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"\r\r\n\n", "\n\n\n"},
        {"no breaks", "no breaks"},
        {"ends\r", "ends\n"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(common::text::normalize_line_ends(in), out);
    }
}

} // namespace
