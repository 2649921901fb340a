// Tests of the JSON parser and writers.

#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace json = common::json;

namespace {

json::Value sample_document() {
    json::Object inner;
    inner.set("Id", 5);
    inner.set("BaseImp", 12.5);
    inner.set("Importe", 2.63);
    json::Object doc;
    doc.set("texto", "a\"b\\c/d");
    doc.set("vacio_obj", json::Object());
    doc.set("vacio_lista", json::Array());
    doc.set("lista", json::Array{json::Value(1), json::Value(inner), json::Value()});
    doc.set("verdad", true);
    doc.set("falso", false);
    doc.set("grande", json::Value::integer_text("1234567890123456789012345"));
    return doc;
}

} // namespace

TEST(JsonWriter, IndentedLayoutIsExact) {
    const std::string expected = "{\n"
                                 "    \"texto\": \"a\\\"b\\\\c/d\",\n"
                                 "    \"vacio_obj\": {},\n"
                                 "    \"vacio_lista\": [],\n"
                                 "    \"lista\": [\n"
                                 "        1,\n"
                                 "        {\n"
                                 "            \"Id\": 5,\n"
                                 "            \"BaseImp\": 12.5,\n"
                                 "            \"Importe\": 2.63\n"
                                 "        },\n"
                                 "        null\n"
                                 "    ],\n"
                                 "    \"verdad\": true,\n"
                                 "    \"falso\": false,\n"
                                 "    \"grande\": 1234567890123456789012345\n"
                                 "}";
    EXPECT_EQ(json::write_indented(sample_document()), expected);
}

TEST(JsonWriter, IndentedWithTwoBlanks) {
    json::Object o;
    o.set("a", json::Array{json::Value(1)});
    EXPECT_EQ(json::write_indented(json::Value(o), 2), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonWriter, CompactLayoutIsExact) {
    EXPECT_EQ(json::write_compact(sample_document()),
              "{\"texto\": \"a\\\"b\\\\c/d\", \"vacio_obj\": {}, \"vacio_lista\": [], "
              "\"lista\": [1, {\"Id\": 5, \"BaseImp\": 12.5, \"Importe\": 2.63}, null], "
              "\"verdad\": true, \"falso\": false, \"grande\": 1234567890123456789012345}");
}

TEST(JsonWriter, EmptyContainersAndScalarsAtTop) {
    EXPECT_EQ(json::write_indented(json::Value(json::Object())), "{}");
    EXPECT_EQ(json::write_indented(json::Value(json::Array())), "[]");
    EXPECT_EQ(json::write_compact(json::Value(json::Array())), "[]");
    EXPECT_EQ(json::write_indented(json::Value()), "null");
    EXPECT_EQ(json::write_compact(json::Value(-7)), "-7");
}

TEST(JsonWriter, ControlCharactersEscapedLowerCase) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) {
        all += static_cast<char>(c);
    }
    all += "\x7f";
    const std::string expected = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007"
                                 "\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
                                 "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017"
                                 "\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f"
                                 "\x7f\"";
    EXPECT_EQ(json::write_indented(json::Value(all)), expected);
    EXPECT_EQ(json::write_compact(json::Value(all)), expected);
}

TEST(JsonWriter, NonAsciiItselfWhenIndentedEscapedWhenCompact) {
    // "Ñandú €" and U+1F600 (beyond the basic plane).
    const std::string text = "\xC3\x91\x61nd\xC3\xBA \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(json::write_indented(json::Value(text)), "\"" + text + "\"");
    EXPECT_EQ(json::write_compact(json::Value(text)),
              "\"\\u00d1and\\u00fa \\u20ac \\ud83d\\ude00\"");
    json::Object o;
    o.set("Descripción", 1);
    EXPECT_EQ(json::write_compact(json::Value(o)), "{\"Descripci\\u00f3n\": 1}");
}

TEST(JsonWriter, InvalidUtf8StringIsAnError) {
    EXPECT_THROW(json::write_compact(json::Value(std::string("a\xFF"))), common::Error);
    EXPECT_THROW(json::write_indented(json::Value(std::string("\xC3"))), common::Error);
}

TEST(JsonWriter, DoublesInShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {21.0, "21.0"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {123456789.123, "123456789.123"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {2.63, "2.63"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.30000000000000004, "0.30000000000000004"},
        {-12.5, "-12.5"},
        {1.2345e-7, "1.2345e-07"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::write_compact(json::Value(value)), text) << text;
        EXPECT_EQ(json::write_indented(json::Value(value)), text) << text;
    }
}

TEST(JsonWriter, CanonicalLayoutIsOneTextPerContent) {
    // {source text, canonical text}: members sorted by key at every level, no blanks, a whole
    // number in one form however it was written, non-ASCII escaped as in the compact layout.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"b": 1, "a": {"d": [1, 2.5], "c": null}})", R"({"a":{"c":null,"d":[1,2.5]},"b":1})"},
        {R"([21.0, 21, -0.0, 1e2, 0.1])", "[21,21,0,100,0.1]"},
        {R"([123456789012345678901234, 1e15, 1e300])", "[123456789012345678901234,1e+15,1e+300]"},
        {R"({"Ñ": "año", "Z": true, "a": false})", R"({"Z":true,"a":false,"\u00d1":"a\u00f1o"})"},
        {R"({})", "{}"},
        {R"("x")", R"("x")"},
    };
    for (const auto& [source, canonical] : cases) {
        EXPECT_EQ(json::write_canonical(json::parse(source)), canonical) << source;
    }
}

TEST(JsonWriter, NanAndInfinityAreErrors) {
    EXPECT_THROW(json::write_compact(json::Value(std::numeric_limits<double>::quiet_NaN())),
                 common::Error);
    EXPECT_THROW(json::write_indented(json::Value(std::numeric_limits<double>::infinity())),
                 common::Error);
}

TEST(JsonReader, KeepsMemberOrderAndIntegerDigits) {
    json::Value v = json::parse(
        "{\"z\": 1, \"a\": 12345678901234567890123456789, \"m\": -0, \"d\": 2.50, \"e\": 1E2}");
    const json::Object& o = v.as_object();
    std::string order;
    for (const auto& [key, value] : o) {
        order += key;
    }
    EXPECT_EQ(order, "zamde");
    EXPECT_EQ(v.find("a")->integer_digits(), "12345678901234567890123456789");
    EXPECT_TRUE(v.find("m")->is_integer());
    EXPECT_EQ(v.find("m")->integer_digits(), "0");
    EXPECT_TRUE(v.find("d")->is_double());
    EXPECT_EQ(v.find("d")->as_double(), 2.5);
    EXPECT_TRUE(v.find("e")->is_double());
    EXPECT_EQ(json::write_compact(v),
              "{\"z\": 1, \"a\": 12345678901234567890123456789, \"m\": 0, \"d\": 2.5, \"e\": "
              "100.0}");
}

TEST(JsonReader, DuplicateKeyKeepsFirstPositionTakesLastValue) {
    json::Value v = json::parse("{\"a\": 1, \"b\": 2, \"a\": 3}");
    EXPECT_EQ(json::write_compact(v), "{\"a\": 3, \"b\": 2}");
}

TEST(JsonReader, HugeObjectWithDuplicatesUsesIndex) {
    std::string text = "{";
    for (int i = 0; i < 50000; ++i) {
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    text += "\"k7\": \"last\", \"k49999\": null}";
    json::Value v = json::parse(text);
    const json::Object& o = v.as_object();
    ASSERT_EQ(o.size(), 50000u);
    EXPECT_EQ(o.begin()[7].first, "k7");
    EXPECT_EQ(o.begin()[7].second.as_string(), "last");
    EXPECT_TRUE(o.find("k49999")->is_null());
    EXPECT_EQ(o.find("k123")->integer_digits(), "123");
    EXPECT_EQ(o.find("nope"), nullptr);
}

TEST(JsonObject, SetEraseAndCopyKeepIndexConsistent) {
    json::Object o;
    for (int i = 0; i < 200; ++i) {
        o.set("k" + std::to_string(i), i);
    }
    EXPECT_TRUE(o.erase("k3"));
    EXPECT_FALSE(o.erase("k3"));
    EXPECT_EQ(o.find("k3"), nullptr);
    EXPECT_EQ(o.find("k199")->integer_digits(), "199");
    EXPECT_EQ(o.find("k4")->integer_digits(), "4");
    json::Object copy = o;
    copy.set("k199", "x");
    EXPECT_EQ(copy.find("k199")->as_string(), "x");
    EXPECT_EQ(o.find("k199")->integer_digits(), "199");
    EXPECT_EQ(copy.size(), 199u);
    EXPECT_EQ((copy.end() - 1)->first, "k199");
    EXPECT_EQ(copy.begin()[3].first, "k4");
}

TEST(JsonReader, EscapesAndSurrogatePairs) {
    json::Value v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00"])");
    const json::Array& a = v.as_array();
    EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonReader, MalformedTextsAreParseErrors) {
    const char* cases[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a: 1}",
        "[1 2]",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "NaN",
        "Infinity",
        "-Infinity",
        "1e400",
        "tru",
        "nul",
        "\"abc",
        "\"a\tb\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83d\\u0041\"",
        "[1] x",
        "// c\n1",
        "/* c */ 1",
        "{\"a\":1}}",
        "'a'",
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "\xEF\xBB\xBF{}",
    };
    for (const char* text : cases) {
        EXPECT_THROW(json::parse(text), json::ParseError) << text;
    }
}

TEST(JsonReader, ErrorSaysLineAndColumn) {
    try {
        json::parse("{\n  \"a\": 1,\n  \"b\" 2\n}");
        FAIL() << "no error";
    } catch (const json::ParseError& e) {
        EXPECT_EQ(e.offset(), 18u);
        EXPECT_NE(std::string(e.what()).find("línea 3, columna 7"), std::string::npos) << e.what();
    }
}

TEST(JsonReader, DeepNestingRejectedWithoutCrash) {
    EXPECT_THROW(json::parse(std::string(100000, '[')), json::ParseError);
    EXPECT_THROW(json::parse(std::string(100000, '[') + std::string(100000, ']')),
                 json::ParseError);
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_THROW(json::parse(objects), json::ParseError);

    const int ok_depth = json::kMaxDepth;
    json::Value deep = json::parse(std::string(static_cast<std::size_t>(ok_depth), '[') +
                                   std::string(static_cast<std::size_t>(ok_depth), ']'));
    EXPECT_TRUE(deep.is_array());
    EXPECT_THROW(json::parse(std::string(static_cast<std::size_t>(ok_depth + 1), '[') +
                             std::string(static_cast<std::size_t>(ok_depth + 1), ']')),
                 json::ParseError);
}

TEST(JsonReader, NoCrashOnArbitraryText) {
    const char alphabet[] = {'{', '}',  '[', ']', '"', ':',    ',',    '1', '-', 'e',
                             '.', '\\', 'u', 'n', ' ', '\xC3', '\xA9', '0', 't'};
    unsigned seed = 99;
    int parsed = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = 1 + round % 40;
        for (int i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += alphabet[(seed >> 16) % sizeof alphabet];
        }
        try {
            json::Value v = json::parse(text);
            // Whatever reads must write and read back to the same value.
            EXPECT_EQ(json::parse(json::write_compact(v)), v) << text;
            ++parsed;
        } catch (const json::ParseError& e) {
            EXPECT_LE(e.offset(), text.size());
        }
    }
    EXPECT_GT(parsed, 0);
}

TEST(JsonReader, UnderflowReadsAsZero) {
    EXPECT_EQ(json::parse("1e-400").as_double(), 0.0);
    EXPECT_EQ(json::parse("5e-324").as_double(), 5e-324);
}

TEST(JsonRoundTrip, WrittenTextReadsBackEqual) {
    json::Value doc = sample_document();
    EXPECT_EQ(json::parse(json::write_indented(doc)), doc);
    EXPECT_EQ(json::parse(json::write_compact(doc)), doc);
    json::Value text(std::string("\xC3\x91 \xF0\x9F\x98\x80 \x01"));
    EXPECT_EQ(json::parse(json::write_compact(text)), text);
}

TEST(JsonValue, AccessorsCheckKind) {
    json::Value s("x");
    EXPECT_THROW(s.as_bool(), common::Error);
    EXPECT_THROW(s.integer_digits(), common::Error);
    EXPECT_THROW(s.as_array(), common::Error);
    EXPECT_THROW(s.as_object(), common::Error);
    EXPECT_THROW(json::Value(1).as_string(), common::Error);
    EXPECT_EQ(s.find("a"), nullptr);
    EXPECT_EQ(json::Value(3).as_double(), 3.0);
    for (const char* bad : {"12a", "", "-", "007", "-01", "+1", "1.0"}) {
        EXPECT_THROW(json::Value::integer_text(bad), common::Error) << bad;
    }
    EXPECT_EQ(json::write_compact(json::Value::integer_text("-0")), "-0");
    EXPECT_NE(json::Value(1), json::Value(1.0));
    EXPECT_EQ(json::write_compact(json::Value(std::size_t{42})), "42");
    EXPECT_EQ(json::write_compact(json::Value(18446744073709551615ull)), "18446744073709551615");
}
