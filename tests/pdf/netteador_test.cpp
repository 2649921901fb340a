// Tests of the subtotal rewriter.

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "pdf/netteador/netteador.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using pdf::netteador::process_file;
using test_support::read_text;
using test_support::write_text;

// Tests name their files relatively ("r.json"), and one counts the entries of ".", so they depend
// on the base fixture giving each test an empty working directory of its own.
class Rewriter : public test_support::InTempDir {};

// A result file whose invoice detail holds `detail_members` (compact JSON members).
std::string result_with_detail(const std::string& detail_members) {
    // The members are spliced between the braces of FeDetReq, so pass a comma-separated list
    // without outer braces. The result stays on one line, which lets a test tell an untouched file
    // from a rewritten one by layout alone.
    return R"({"Request": {"FeCAEReq": {"FeCabReq": {"CantReg": 1}, "FeDetReq": {)" +
           detail_members + R"(}}}, "CAE": "74123456789012"})";
}

// The text after `"key": ` on the first line that holds it, without a trailing comma.
std::string written_value(const std::string& text, const std::string& key) {
    // The opening quote makes the whole key match, and the space after the colon is that of the
    // indented layout. Compact text such as "key":1 therefore gives "<absent>".
    std::string marker = "\"" + key + "\": ";
    auto at = text.find(marker);
    if (at == std::string::npos) {
        return "<absent>";
    }
    // The value runs to the end of its line, which suits scalars because the indented layout puts
    // one member on each line. With several items only the first item's value is seen.
    auto start = at + marker.size();
    auto end = text.find('\n', start);
    // When no newline follows, npos is passed as the length and substr takes the rest of the text.
    std::string value = text.substr(start, end == std::string::npos ? end : end - start);
    if (!value.empty() && value.back() == ',') {
        value.pop_back();
    }
    return value;
}

std::vector<std::string> detail_keys(const std::string& text) {
    // Each find is dereferenced without a check, so the text must hold Request, FeCAEReq and
    // FeDetReq as nested objects. The keys come back in the order as_object yields them, which the
    // placement test compares with the order in the file.
    common::json::Value doc = common::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] :
         doc.find("Request")->find("FeCAEReq")->find("FeDetReq")->as_object()) {
        keys.push_back(key);
    }
    return keys;
}

TEST_F(Rewriter, WritesSubtotalsInTheIndentedLayoutAndASecondRewriteChangesNothing) {
    // The input mixes what a rewrite must replace with what it must keep. The old Subsubtotal of 1
    // and Subtotal of 0 are stale; the items give 0.1 + 0.2 = 0.3 and 21.5 + 100 = 121.5, so the
    // new sum is 121.8.
    write_text("r.json",
               R"({"Request": {"FeCAEReq": {"FeDetReq": {"Subsubtotal": 1, "ImpTotal": 121.00, )"
               R"("Items": [{"IVA": 0.1, "Importe": 0.2, "Descripcion": "Caf\u00e9 \"ñ\"\t/"}, )"
               R"("texto", {"IVA": "21,5", "Subtotal": 0, "Importe": " 100 "}], "Nota": "x"}}}, )"
               R"("Numero": 12345678901234567890, "Exp": 1E2, "Vacio": {}, "Lista": [], )"
               R"("Chico": 0.00001})");
    // An existing Subtotal keeps its place while a new one goes last in its item. Numbers with a
    // fraction or exponent are written as doubles (121.00 as 121.0, 1E2 as 100.0), but a long
    // integer keeps all its digits and amounts given as strings stay strings.
    const std::string expected = R"({
    "Request": {
        "FeCAEReq": {
            "FeDetReq": {
                "ImpTotal": 121.0,
                "Subsubtotal": 121.8,
                "Items": [
                    {
                        "IVA": 0.1,
                        "Importe": 0.2,
                        "Descripcion": "Café \"ñ\"\t/",
                        "Subtotal": 0.3
                    },
                    "texto",
                    {
                        "IVA": "21,5",
                        "Subtotal": 121.5,
                        "Importe": " 100 "
                    }
                ],
                "Nota": "x"
            }
        }
    },
    "Numero": 12345678901234567890,
    "Exp": 100.0,
    "Vacio": {},
    "Lista": [],
    "Chico": 1e-05
})";
    // The result counts the elements of Items that are objects: two here, since "texto" is passed
    // over.
    EXPECT_EQ(process_file("r.json", "cp1252"), 2);
    EXPECT_EQ(read_text("r.json"), expected);
    // The result file carries the credentials of its request: it stays owner-only.
    EXPECT_EQ(test_support::file_mode("r.json"), 0600u);

    // The count is again 2 although nothing changes, so it reports items handled, not items
    // altered. Equal text also shows that the earlier subtotals are not added into the new ones.
    EXPECT_EQ(process_file("r.json", "cp1252"), 2);
    EXPECT_EQ(read_text("r.json"), expected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                            std::filesystem::directory_iterator()),
              1); // no temporary file left beside it
}

TEST_F(Rewriter, AddsAmountsAsExactDecimals) {
    // Strings are trimmed, Unicode spaces included, and a single comma is read as the decimal
    // point. Text with both separators is no number and counts as 0, so "1.234,56" plus 1 gives
    // 1.0. Null, booleans, arrays, missing members and amounts nested deeper count as 0 too.
    struct Case {
        const char* item;
        // Subtotals are compared as written text, because the digits matter: 0.1 + 0.2 in binary
        // doubles would print as 0.30000000000000004, not 0.3.
        const char* subtotal;
        const char* sum = nullptr; // Subsubtotal, when it differs from the one subtotal
    } cases[] = {
        {R"("IVA": 21.0, "Importe": 100.0)", "121.0"},
        {R"("IVA": 21, "Importe": 100)", "121.0"},
        {R"("IVA": 0.1, "Importe": 0.2)", "0.3"},
        {R"("IVA": "21,5", "Importe": " 100 ")", "121.5"},
        {R"("IVA": "\u00a021.5\u2003", "Importe": "\n1\t")", "22.5"},
        {R"("IVA": null)", "0.0"},
        {R"("Descripcion": "sin importes")", "0.0"},
        {R"("IVA": "veintiuno", "Importe": 100)", "100.0"},
        {R"("IVA": "1.234,56", "Importe": 1)", "1.0"},
        {R"("IVA": "1,234.56", "Importe": 1)", "1.0"},
        {R"("IVA": "", "Importe": "   ")", "0.0"},
        {R"("IVA": true, "Importe": [5], "Otro": {"IVA": 3})", "0.0"},
        {R"("IVA": 12345678901234567890, "Importe": 0.5)", "1.2345678901234567e+19"},
        {R"("IVA": "1e-5", "Importe": 0)", "1e-05"},
        {R"("IVA": "1E16", "Importe": 0)", "1e+16"},
        // The sum starts from 0, and 0 + -0 is 0.
        {R"("IVA": "-0", "Importe": "-0.0")", "-0.0", "0.0"},
        {R"("IVA": -0.0)", "0.0"},
        {R"("IVA": "-21", "Importe": 21)", "0.0"},
    };
    for (const Case& c : cases) {
        // The case becomes the only item, so the sum over items equals its subtotal. ImpTotal is 1
        // in each case and takes no part in the result.
        write_text("r.json", result_with_detail(R"("ImpTotal": 1, "Items": [{)" +
                                                std::string(c.item) + "}]"));
        // An item without any usable amount still counts as one and gets a subtotal of 0.0.
        EXPECT_EQ(process_file("r.json", "cp1252"), 1) << c.item;
        std::string text = read_text("r.json");
        EXPECT_EQ(written_value(text, "Subtotal"), c.subtotal) << c.item;
        EXPECT_EQ(written_value(text, "Subsubtotal"), c.sum ? c.sum : c.subtotal) << c.item;
    }
}

TEST_F(Rewriter, PlacesSubsubtotalRightAfterImpTotal) {
    // The first case moves an old Subsubtotal from the front to just behind ImpTotal, with 121 +
    // 60.5 = 181.5. Without ImpTotal the member ends up last. In the third case 0.2 + 0.1 gives
    // 0.3 only if the running sum is decimal as well.
    struct Case {
        const char* detail;
        std::vector<std::string> keys;
        const char* subsubtotal;
    } cases[] = {
        {R"("Subsubtotal": 7, "Concepto": 1, "ImpTotal": 181.5, "Items": [{"IVA": 21, "Importe": 100}, {"IVA": 10.5, "Importe": 50}])",
         {"Concepto", "ImpTotal", "Subsubtotal", "Items"},
         "181.5"},
        {R"("Items": [{"IVA": 21, "Importe": 100}], "Concepto": 1, "Subsubtotal": 7)",
         {"Items", "Concepto", "Subsubtotal"},
         "121.0"},
        {R"("ImpTotal": 0.3, "Items": [{"IVA": 0.1, "Importe": 0.1}, {"IVA": 0.1}], "ImpNeto": 0.2)",
         {"ImpTotal", "Subsubtotal", "Items", "ImpNeto"},
         "0.3"},
    };
    for (const Case& c : cases) {
        write_text("r.json", result_with_detail(c.detail));
        process_file("r.json", "cp1252");
        std::string text = read_text("r.json");
        // Comparing the full key list checks the order and also that the old Subsubtotal is gone
        // rather than left as a second member.
        EXPECT_EQ(detail_keys(text), c.keys) << c.detail;
        EXPECT_EQ(written_value(text, "Subsubtotal"), c.subsubtotal) << c.detail;
    }
}

TEST_F(Rewriter, LeavesFilesWithNothingToUpdateUntouched) {
    // This detail would be rewritten on its own, so in the case that uses it the byte order mark
    // alone is the reason for the 0.
    const std::string items_one = R"("ImpTotal": 1, "Items": [{"IVA": 1, "Importe": 2}])";
    // The cases cover broken JSON, Items that is empty, missing, not an array or without objects,
    // and a path that does not start at the root or meets an array on the way. A stale Subsubtotal
    // of 5 also stays when no item is an object.
    for (std::string text : {
             std::string(R"({"Request": {"FeCAEReq": )"), // not JSON
             "\xEF\xBB\xBF" + result_with_detail(items_one),
             result_with_detail(R"("ImpTotal": 1, "Items": [])"),
             result_with_detail(R"("Subsubtotal": 5, "ImpTotal": 1, "Items": ["a", 1, null, [2]])"),
             result_with_detail(R"("ImpTotal": 1, "Items": {"IVA": 1})"),
             result_with_detail(R"("ImpTotal": 1)"),
             std::string(R"({"CAE": "1", "FeDetReq": {"Items": [{"IVA": 1}]}})"),
             std::string(R"({"Request": {"FeCAEReq": {"FeDetReq": [{"Items": [{"IVA": 1}]}]}}})"),
             std::string(R"({"Request": "FeCAEReq"})"),
             std::string(R"([{"Request": {"FeCAEReq": {"FeDetReq": {"Items": [{"IVA": 1}]}}}}])"),
         }) {
        write_text("r.json", text);
        // Broken JSON gives 0 here and does not throw, unlike a file that cannot be opened.
        EXPECT_EQ(process_file("r.json", "cp1252"), 0) << text;
        // The inputs are compact, so even a rewrite that changed no value would show up as a
        // changed layout.
        EXPECT_EQ(read_text("r.json"), text);
    }
}

TEST_F(Rewriter, ReadsAFileThatIsNotUtf8ByTheFallbackEncodingAndWritesItBackAsUtf8) {
    // The bytes F1, 93 and 94 are "ñ" and the curly quotes in Windows-1252, and F1 followed by "a"
    // is not valid UTF-8. The literal is split after \xF1 because a hex escape would swallow the
    // "a" as another digit.
    write_text("r.json", "{\"Request\": {\"FeCAEReq\": {\"FeDetReq\": {\"Items\": [{\"IVA\": 1, "
                         "\"Importe\": 2, \"Cliente\": \"Pe\xF1"
                         "a \x93S.A.\x94\"}]}}}}");
    EXPECT_EQ(process_file("r.json", "cp1252"), 1);
    // The amounts that were read keep their integer form, while computed ones get a decimal part:
    // 1 + 2 is written as 3.0. With no ImpTotal, Subsubtotal closes the detail.
    EXPECT_EQ(read_text("r.json"), "{\n"
                                   "    \"Request\": {\n"
                                   "        \"FeCAEReq\": {\n"
                                   "            \"FeDetReq\": {\n"
                                   "                \"Items\": [\n"
                                   "                    {\n"
                                   "                        \"IVA\": 1,\n"
                                   "                        \"Importe\": 2,\n"
                                   "                        \"Cliente\": \"Pe\xC3\xB1"
                                   "a "
                                   "\xE2\x80\x9CS.A.\xE2\x80\x9D\",\n"
                                   "                        \"Subtotal\": 3.0\n"
                                   "                    }\n"
                                   "                ],\n"
                                   "                \"Subsubtotal\": 3.0\n"
                                   "            }\n"
                                   "        }\n"
                                   "    }\n"
                                   "}");
}

TEST_F(Rewriter, ReadsTheTextStrictUtf8ElseByTheFallbackEncoding) {
    // One invalid sequence sends the whole text to the fallback encoding, and each of its bytes is
    // then read as a character: the surrogate ED A0 80 becomes "í", a no-break space and "€". A
    // byte with no meaning in that encoding becomes U+FFFD. A byte order mark is valid UTF-8 and
    // stays in the text.
    struct Case {
        std::string bytes;
        std::string encoding;
        std::string text;
    } cases[] = {
        {"{\"a\": \"\xC3\xB1\"}", "cp1252", "{\"a\": \"\xC3\xB1\"}"},
        {"\xEF\xBB\xBF{}", "cp1252", "\xEF\xBB\xBF{}"},
        {"\xF1", "cp1252", "\xC3\xB1"},
        {"\x80\x81", "cp1252", "\xE2\x82\xAC\xEF\xBF\xBD"},         // "€", then an undefined byte
        {"\x80", "latin-1", "\xC2\x80"},                            // the setting names another
        {"\xA4", "iso-8859-15", "\xE2\x82\xAC"},                    // encoding: it is the one used
        {"\xC0\xAF", "cp1252", "\xC3\x80\xC2\xAF"},                 // overlong "/"
        {"\xED\xA0\x80", "cp1252", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"}, // an encoded surrogate
        {"a\xC3", "cp1252", "a\xC3\x83"},                           // cut sequence
    };
    for (const Case& c : cases) {
        write_text("t.json", c.bytes);
        EXPECT_EQ(pdf::netteador::_read_json_text("t.json", c.encoding), c.text) << c.encoding;
    }
}

TEST_F(Rewriter, AnUnknownFallbackEncodingFailsWithoutWriting) {
    // The F1 byte makes the text invalid UTF-8, so the fallback encoding has to be looked up by
    // its name.
    const std::string original = "{\"Request\": {\"FeCAEReq\": {\"FeDetReq\": {\"Items\": "
                                 "[{\"IVA\": 1, \"D\": \"\xF1\"}]}}}}";
    write_text("r.json", original);
    EXPECT_THROW(process_file("r.json", "klingon"), common::Error);
    EXPECT_EQ(read_text("r.json"), original);
}

TEST_F(Rewriter, FailsWithTheFileSystemErrorAndKeepsTheFileWhole) {
    // A missing path and a path that is a folder both throw, where unusable content would only
    // return 0.
    EXPECT_THROW(process_file("falta.json", "cp1252"), common::Error);
    std::filesystem::create_directory("carpeta.json");
    EXPECT_THROW(process_file("carpeta.json", "cp1252"), common::Error);

    const std::string original = result_with_detail(R"("Items": [{"IVA": 1}])");
    write_text("r.json", original);
    // A folder where the temporary copy would go makes the write fail.
    std::filesystem::create_directory("r.json" + common::fs::atomic_temp_suffix());
    // The message is examined, so the exception is caught by hand. ADD_FAILURE records a failure
    // without throwing and cannot land in the catch below.
    try {
        process_file("r.json", "cp1252");
        ADD_FAILURE() << "the write should have failed";
    } catch (const common::Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("r.json"));
    }
    // The write goes to the temporary name first, so a failure there leaves the target with its
    // old bytes.
    EXPECT_EQ(read_text("r.json"), original);
}

TEST_F(Rewriter, ASubtotalBeyondTheRangeOfADoubleFailsWithoutWriting) {
    // 1e400 is readable as a decimal, but the largest double is about 1.8e308, so the subtotal has
    // no written form. This is an error and not a 0, unlike text that is no number.
    const std::string original = result_with_detail(R"("Items": [{"IVA": "1e400"}])");
    write_text("r.json", original);
    EXPECT_THROW(process_file("r.json", "cp1252"), common::Error);
    EXPECT_EQ(read_text("r.json"), original);
}

} // namespace
