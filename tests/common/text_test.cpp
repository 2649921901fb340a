#include "common/text.h"

#include <gtest/gtest.h>

namespace {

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

TEST(Base64, EncodesEveryPaddingLength) {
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
