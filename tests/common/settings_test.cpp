#include "common/error.h"
#include "common/settings.h"

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace settings = common::settings;
using Entry = settings::TemplateEntry;
using test_support::read_text;
using test_support::write_text;

class Settings : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"QF_A", "QF_B", "QF_C", "FOO", "QF_EMPTY"};
    void SetUp() override {
        for (const char* k : {"QF_A", "QF_B", "QF_C", "FOO", "QF_EMPTY"}) {
            ::unsetenv(k);
        }
    }
};

TEST_F(Settings, TemplateLinesGiveSectionsKeysAndSpacers) {
    write_text(".env.example", "##  Datos\n"
                               "####\n"
                               "\n"
                               "FOO\n"
                               "FOO = bar \n"
                               "  QF_A=\"quoted\" = x\r\n"
                               "# Otra sección  \n"
                               "QF_B=");
    const std::vector<Entry> expected = {
        {Entry::Kind::Section, "Datos", ""},
        {Entry::Kind::Spacer, "", ""},
        {Entry::Kind::Spacer, "", ""},
        {Entry::Kind::Key, "FOO", "bar"},
        {Entry::Kind::Key, "QF_A", "\"quoted\" = x"},
        {Entry::Kind::Section, "Otra sección", ""},
        {Entry::Kind::Key, "QF_B", ""},
    };
    EXPECT_EQ(settings::load_env_template_structure(), expected);
}

TEST_F(Settings, CreatedFilePrefersEnvironmentValuesAndIsOwnerOnly) {
    write_text(".env.example", "##  Datos\nQF_A=default_a\n####\nQF_B = default b\n");
    ::setenv("QF_A", "from env", 1);
    settings::ensure_env_file_exists();
    EXPECT_EQ(read_text(".env"), "# Datos\nQF_A=from env\n\nQF_B=default b\n");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);

    write_text(".env.example", "QF_A=changed\n");
    settings::ensure_env_file_exists(); // an existing file is left alone
    EXPECT_EQ(read_text(".env"), "# Datos\nQF_A=from env\n\nQF_B=default b\n");
}

TEST_F(Settings, NoTemplateGivesAnEmptyFile) {
    settings::ensure_env_file_exists();
    EXPECT_EQ(read_text(".env"), "");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
}

TEST_F(Settings, TemplateThatIsNotUtf8FailsWithoutWritingEnv) {
    write_text(".env.example", "QF_A=caf\xe9\n");
    EXPECT_THROW(settings::ensure_env_file_exists(), common::Error);
    EXPECT_FALSE(std::filesystem::exists(".env"));
}

TEST_F(Settings, UpdateReplacesEveryOccurrenceAndAppendsTheRest) {
    write_text(".env", "# QF_A=commented\nQF_A=1\n  QF_B = old\nnot a setting\n\nQF_A = 2\n");
    settings::update_env_file({{"QF_A", "new"}, {"QF_C", "c"}, {"QF_B", "b b"}});
    EXPECT_EQ(read_text(".env"),
              "# QF_A=commented\nQF_A=new\nQF_B=b b\nnot a setting\n\nQF_A=new\nQF_C=c\n");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
}

TEST_F(Settings, UpdateWithoutFileWritesOnlyTheUpdates) {
    settings::update_env_file({});
    EXPECT_FALSE(std::filesystem::exists(".env"));
    settings::update_env_file({{"QF_A", "1"}, {"QF_B", ""}});
    EXPECT_EQ(read_text(".env"), "QF_A=1\nQF_B=\n");
}

TEST(StrToBool, FlagWordsAndDefaults) {
    struct Case {
        std::optional<std::string> value;
        bool def;
        bool expected;
    };
    const Case cases[] = {
        {" Yes ", false, true}, {"SI", false, true},        {"s", false, true},
        {"1", false, true},     {"on", false, true},        {"TRUE", false, true},
        {"off", true, false},   {"N", true, false},         {"0", true, false},
        {"no", true, false},    {"False", true, false},     {"sí", false, false},
        {"sí", true, true},     {"maybe", true, true},      {"", true, true},
        {"   ", true, true},    {std::nullopt, true, true}, {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> v;
        if (c.value) {
            v = *c.value;
        }
        EXPECT_EQ(settings::str_to_bool(v, c.def), c.expected)
            << (c.value ? *c.value : "<absent>") << " default " << c.def;
    }
}

TEST_F(Settings, LoadingWithAndWithoutOverride) {
    write_text(".env", "# comment\nQF_A = 'file a'\nQF_B=\"file b\"\nQF_EMPTY=\n  \nbroken line\n"
                       "export QF_C=c\n");
    ::setenv("QF_A", "env a", 1);
    settings::load_env_file(false);
    EXPECT_EQ(settings::get("QF_A"), "env a");
    EXPECT_EQ(settings::get("QF_B"), "file b");
    EXPECT_EQ(settings::get("QF_EMPTY"), "");
    EXPECT_EQ(settings::get("QF_C"), "c");
    settings::load_env_file(true);
    EXPECT_EQ(settings::get("QF_A"), "file a");
}

TEST_F(Settings, KeyOnSeveralLinesTakesItsLastValueWithOrWithoutOverride) {
    write_text(".env", "QF_A=first\nQF_B=first\nexport QF_A=second\nQF_B=second\n");
    ::setenv("QF_B", "env b", 1);
    settings::load_env_file(false);
    EXPECT_EQ(settings::get("QF_A"), "second");
    EXPECT_EQ(settings::get("QF_B"), "env b");
    settings::load_env_file(true);
    EXPECT_EQ(settings::get("QF_A"), "second");
    EXPECT_EQ(settings::get("QF_B"), "second");
}

TEST_F(Settings, GetSetAndMissingFile) {
    settings::load_env_file(true); // no .env: nothing happens
    EXPECT_EQ(settings::get("QF_A"), std::nullopt);
    EXPECT_EQ(settings::get("QF_A", "fallback"), "fallback");
    settings::set("QF_A", "");
    EXPECT_EQ(settings::get("QF_A", "fallback"), "");
    settings::unset("QF_A");
    EXPECT_EQ(settings::get("QF_A"), std::nullopt);
}

TEST_F(Settings, SettingsFileThatIsNotUtf8IsAnError) {
    write_text(".env", "QF_A=\xff\n");
    EXPECT_THROW(settings::load_env_file(true), common::Error);
    EXPECT_EQ(settings::get("QF_A"), std::nullopt);
}

} // namespace
