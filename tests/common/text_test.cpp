#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Configuraci\xC3\xB3n", true},
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xC3", false},                    // truncated
        {"\xC0\xAF", false},                // overlong "/"
        {"\xED\xA0\x80", false},            // surrogate
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"caf\xE9", false},                 // Latin-1
        {"\x80", false},                    // lone continuation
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
