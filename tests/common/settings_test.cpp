// Tests of the settings store, the .env and template files, and the settings catalogue.

#include "common/error.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "tests/support/build_paths.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace settings = common::settings;
using Entry = settings::TemplateEntry;
using test_support::read_text;
using test_support::write_text;

// Runs the settings store against real files in the working folder. A template is parsed into
// entries, a missing .env is created from it, updates rewrite .env, and loading copies its values
// into the store that get and set use. The store outlives a single test, so the fixture clears its
// five keys before each test body. The tests without the fixture compare the shipped templates
// with the catalogue and check the flag words.
class Settings : public test_support::InTempDir {
protected:
    // The same names stand here and in SetUp. A new test that writes another key needs it in both
    // lists, or a guard of its own as for TESTING and EXCEL_COLUMN_END.
    test_support::EnvGuard env_{"QF_A", "QF_B", "QF_C", "FOO", "QF_EMPTY"};
    void SetUp() override {
        for (const char* k : {"QF_A", "QF_B", "QF_C", "FOO", "QF_EMPTY"}) {
            test_support::unset_setting(k);
        }
    }
};

TEST_F(Settings, TemplateLinesGiveSectionsKeysAndSpacers) {
    // Eight lines give seven entries, because FOO without "=" yields nothing. A key line is split
    // at its first "=", so the second one stays in the value of QF_A, as do the quotes. Blanks
    // around key and value go, and so does the carriage return. The last line counts without a
    // line feed.
    write_text(".env.example", "##  Datos\n"
                               "####\n"
                               "\n"
                               "FOO\n"
                               "FOO = bar \n"
                               "  QF_A=\"quoted\" = x\r\n"
                               "## Otra sección  \n"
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

TEST_F(Settings, OneHashLineDirectlyAboveAKeyDescribesIt) {
    write_text(".env.example", "## Datos\n"
                               "# Su mail, p. ej. ana@ejemplo.com\n"
                               "QF_A=\n"
                               "# No describe: le sigue una línea en blanco\n"
                               "\n"
                               "## Tampoco: dos numerales son una sección\n"
                               "QF_B=b\n"
                               "# Antes de un comentario\n"
                               "# El último describe\n"
                               "  QF_C = c\n"
                               "# Una línea sin \"=\" no es una clave\n"
                               "FOO\n"
                               "# Al final");
    // A description comes after its key in the list although it stands above it in the file. A
    // comment followed by a blank line, by another comment or by a line without "=" becomes a
    // section instead, and so does a line with two hashes.
    const std::vector<Entry> expected = {
        {Entry::Kind::Section, "Datos", ""},
        {Entry::Kind::Key, "QF_A", ""},
        {Entry::Kind::Description, "Su mail, p. ej. ana@ejemplo.com", ""},
        {Entry::Kind::Section, "No describe: le sigue una línea en blanco", ""},
        {Entry::Kind::Spacer, "", ""},
        {Entry::Kind::Section, "Tampoco: dos numerales son una sección", ""},
        {Entry::Kind::Key, "QF_B", "b"},
        {Entry::Kind::Section, "Antes de un comentario", ""},
        {Entry::Kind::Key, "QF_C", "c"},
        {Entry::Kind::Description, "El último describe", ""},
        {Entry::Kind::Section, "Una línea sin \"=\" no es una clave", ""},
        {Entry::Kind::Section, "Al final", ""},
    };
    EXPECT_EQ(settings::load_env_template_structure(), expected);

    // The created settings file keeps each description above its key.
    test_support::set_setting("QF_A", "ana@ejemplo.com");
    settings::ensure_env_file_exists();
    // Sections and descriptions are both written with a single hash, so "## Datos" becomes "#
    // Datos". The bare FOO line produced no entry and is therefore missing.
    EXPECT_EQ(read_text(".env"), "# Datos\n"
                                 "# Su mail, p. ej. ana@ejemplo.com\n"
                                 "QF_A=ana@ejemplo.com\n"
                                 "# No describe: le sigue una línea en blanco\n"
                                 "\n"
                                 "# Tampoco: dos numerales son una sección\n"
                                 "QF_B=b\n"
                                 "# Antes de un comentario\n"
                                 "# El último describe\n"
                                 "QF_C=c\n"
                                 "# Una línea sin \"=\" no es una clave\n"
                                 "# Al final\n");
}

TEST_F(Settings, EveryKeyOfTheShippedTemplatesHasADescription) {
    const std::string source_dir = test_support::source_dir();
    for (const char* name : {"/.env.example", "/examples/.env.example"}) {
        const std::vector<Entry> entries =
            settings::parse_env_template(read_text(source_dir + name));
        std::size_t keys = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].kind == Entry::Kind::Key) {
                ++keys;
                // The bound is tested first, so a key at the very end of the list fails the check
                // instead of reading past the vector.
                EXPECT_TRUE(i + 1 < entries.size() &&
                            entries[i + 1].kind == Entry::Kind::Description)
                    << name << ": " << entries[i].text;
            }
        }
        // Without a minimum, a parser that returned no keys would pass the loop above unnoticed.
        EXPECT_GT(keys, 20u) << name;
    }
}

TEST_F(Settings, CreatedFilePrefersEnvironmentValuesAndIsOwnerOnly) {
    write_text(".env.example", "##  Datos\nQF_A=default_a\n####\nQF_B = default b\n");
    test_support::set_setting("QF_A", "from env");
    settings::ensure_env_file_exists();
    // QF_A is set and wins over its default, while QF_B is unset and takes the template's text.
    // The "####" line is a spacer and is written as an empty line.
    EXPECT_EQ(read_text(".env"), "# Datos\nQF_A=from env\n\nQF_B=default b\n");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);

    write_text(".env.example", "QF_A=changed\n");
    settings::ensure_env_file_exists(); // an existing file is left alone
    EXPECT_EQ(read_text(".env"), "# Datos\nQF_A=from env\n\nQF_B=default b\n");
}

TEST_F(Settings, NoTemplateGivesAnEmptyFile) {
    // A missing template is not an error: the file is still created, empty and with the same
    // owner-only mode.
    settings::ensure_env_file_exists();
    EXPECT_EQ(read_text(".env"), "");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
}

TEST_F(Settings, TemplateThatIsNotUtf8FailsWithoutWritingEnv) {
    // The byte E9 is Latin-1 and is not valid UTF-8 before a line feed.
    write_text(".env.example", "QF_A=caf\xe9\n");
    EXPECT_THROW(settings::ensure_env_file_exists(), common::Error);
    // The template has to be checked before .env is created. A leftover empty file would count as
    // existing, and later calls would leave it alone.
    EXPECT_FALSE(std::filesystem::exists(".env"));
}

TEST_F(Settings, UpdateReplacesEveryOccurrenceAndAppendsTheRest) {
    // QF_A appears twice as a setting and once inside a comment. Loading takes the last line of a
    // repeated key, so replacing just the first would let the old 2 win over the new value.
    write_text(".env", "# QF_A=commented\nQF_A=1\n  QF_B = old\nnot a setting\n\nQF_A = 2\n");
    settings::update_env_file({{"QF_A", "new"}, {"QF_C", "c"}, {"QF_B", "b b"}});
    // Replaced lines are written anew as KEY=value, without their indentation or the blanks around
    // "=". The comment, the line without "=" and the empty line keep their text and place, and
    // QF_C, which no line held, goes to the end.
    EXPECT_EQ(read_text(".env"),
              "# QF_A=commented\nQF_A=new\nQF_B=b b\nnot a setting\n\nQF_A=new\nQF_C=c\n");
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
}

TEST_F(Settings, UpdateWithoutFileWritesOnlyTheUpdates) {
    // An empty update must not leave an empty .env behind, since ensure_env_file_exists would then
    // skip the template.
    settings::update_env_file({});
    EXPECT_FALSE(std::filesystem::exists(".env"));
    settings::update_env_file({{"QF_A", "1"}, {"QF_B", ""}});
    // An empty value still gets its line: the key is set to nothing, which differs from being
    // absent.
    EXPECT_EQ(read_text(".env"), "QF_A=1\nQF_B=\n");
}

// .env.example is the catalogue written out: a key, default or comment changed in one and
// not the other fails here, with the text the file should hold.
TEST(SettingKeys, TemplateFileIsTheCatalogue) {
    EXPECT_EQ(read_text(std::string(test_support::source_dir()) + "/.env.example"),
              settings::template_text());
}

// The sample folder's template sets the catalogue's template keys in the same order (with
// its own values); any other key it sets is one the program reads.
TEST(SettingKeys, TheSampleTemplateSetsOnlyKnownKeys) {
    std::vector<std::string> template_keys;
    for (const settings::TemplateItem& item : settings::kTemplate) {
        // Items without a key have a null pointer here and must be skipped before the name is
        // read.
        if (item.key != nullptr) {
            template_keys.emplace_back(item.key->name);
        }
    }
    std::vector<std::string> sample_keys;
    for (const Entry& entry : settings::parse_env_template(
             read_text(std::string(test_support::source_dir()) + "/examples/.env.example"))) {
        if (entry.kind != Entry::Kind::Key) {
            continue;
        }
        // Keys from kOtherKeys may stand anywhere in the sample, so they are taken out before the
        // lists are compared. An unknown key stays in sample_keys and makes the comparison fail,
        // as does a missing, repeated or misplaced template key.
        const bool other =
            std::any_of(settings::kOtherKeys.begin(), settings::kOtherKeys.end(),
                        [&](const settings::Key* key) { return key->name == entry.text; });
        if (!other) {
            sample_keys.push_back(entry.text);
        }
    }
    EXPECT_EQ(sample_keys, template_keys);
}

TEST_F(Settings, TestingIsTheFlagRuleOfTheSetting) {
    test_support::EnvGuard testing_env{"TESTING"};
    // Blanks around the word and its case do not matter. An unknown word, an empty value and an
    // absent key all give false, so testing mode is on only after a clear yes.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"si", true},  {" TRUE ", true}, {"y", true},       {"on", true}, {"1", true},
        {"no", false}, {"false", false}, {"quizás", false}, {"", false},  {std::nullopt, false},
    };
    for (const auto& [value, testing] : cases) {
        // Absent and empty are different states of the store, so the row without a value removes
        // the key instead of setting it to "".
        if (value) {
            settings::set("TESTING", *value);
        } else {
            settings::unset("TESTING");
        }
        EXPECT_EQ(settings::testing(), testing) << value.value_or("<absent>");
    }
}

TEST_F(Settings, AKeyReadsItsDefaultOnlyWhenAbsent) {
    test_support::EnvGuard end_env{"EXCEL_COLUMN_END"};
    // The real environment may hold this key, and the default shows only once it is gone.
    settings::unset("EXCEL_COLUMN_END");
    EXPECT_EQ(settings::get(settings::key::kExcelColumnEnd), "BS");
    // An empty value counts as set, so "BS" must not come back here.
    settings::set("EXCEL_COLUMN_END", "");
    EXPECT_EQ(settings::get(settings::key::kExcelColumnEnd), "");
    settings::set("EXCEL_COLUMN_END", "CA");
    EXPECT_EQ(settings::get(settings::key::kExcelColumnEnd), "CA");
}

TEST(StrToBool, FlagWordsAndDefaults) {
    struct Case {
        std::optional<std::string> value;
        bool def;
        bool expected;
    };
    // The accented "sí" is not a flag word: it returns the default, false in one row and true in
    // the next. Empty and blank texts do the same, while a known word overrides the default in
    // either direction.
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
            // The view borrows the text of the row, which outlives the call below.
            v = *c.value;
        }
        EXPECT_EQ(settings::str_to_bool(v, c.def), c.expected)
            << (c.value ? *c.value : "<absent>") << " default " << c.def;
    }
}

TEST_F(Settings, LoadingWithAndWithoutOverride) {
    // Matching single or double quotes around a value are removed, and a leading "export" is
    // accepted. The blank line and the line without "=" are passed over without an error.
    write_text(".env", "# comment\nQF_A = 'file a'\nQF_B=\"file b\"\nQF_EMPTY=\n  \nbroken line\n"
                       "export QF_C=c\n");
    test_support::set_setting("QF_A", "env a");
    // Without override a key that already has a value keeps it, so QF_A stays "env a" while the
    // absent keys are filled from the file.
    settings::load_env_file(false);
    EXPECT_EQ(settings::get("QF_A"), "env a");
    EXPECT_EQ(settings::get("QF_B"), "file b");
    EXPECT_EQ(settings::get("QF_EMPTY"), "");
    EXPECT_EQ(settings::get("QF_C"), "c");
    settings::load_env_file(true);
    EXPECT_EQ(settings::get("QF_A"), "file a");
}

TEST_F(Settings, KeyOnSeveralLinesTakesItsLastValueWithOrWithoutOverride) {
    // Whether a key was already set has to be judged as of before the load. Checked line by line
    // without override, the first QF_A line would set the key and block the second, leaving
    // "first".
    write_text(".env", "QF_A=first\nQF_B=first\nexport QF_A=second\nQF_B=second\n");
    test_support::set_setting("QF_B", "env b");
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
    // The fallback is for an absent key only; an empty value is returned as it is.
    EXPECT_EQ(settings::get("QF_A", "fallback"), "");
    settings::unset("QF_A");
    EXPECT_EQ(settings::get("QF_A"), std::nullopt);
}

TEST_F(Settings, SettingsFileThatIsNotUtf8IsAnError) {
    write_text(".env", "QF_A=\xff\n");
    EXPECT_THROW(settings::load_env_file(true), common::Error);
    // The bad byte fails the load before the key reaches the store.
    EXPECT_EQ(settings::get("QF_A"), std::nullopt);
}

TEST_F(Settings, ByteOrderMarkAtTheStartLosesNothing) {
    const std::string bom = "\xEF\xBB\xBF";
    // The mark is three bytes glued to the first key. If it were kept, QF_A would be stored under
    // a name that no lookup uses, which the check on the marked name below rules out.
    write_text(".env.example", bom + "QF_A=default a\nQF_B=default b\n");
    const std::vector<Entry> expected = {{Entry::Kind::Key, "QF_A", "default a"},
                                         {Entry::Kind::Key, "QF_B", "default b"}};
    EXPECT_EQ(settings::load_env_template_structure(), expected);

    write_text(".env", bom + "QF_A=file a\nQF_B=file b\n");
    settings::load_env_file(true);
    EXPECT_EQ(settings::get("QF_A"), "file a");
    EXPECT_EQ(settings::get("\xEF\xBB\xBFQF_A"), std::nullopt);

    // The first key is found and replaced in place, not appended a second time; the mark stays.
    settings::update_env_file({{"QF_A", "new a"}});
    EXPECT_EQ(read_text(".env"), bom + "QF_A=new a\nQF_B=file b\n");
}

TEST_F(Settings, StoreStartsFromTheEnvironmentAndNeverWritesIt) {
    // Every process starts with PATH in its environment.
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(settings::get("PATH"), path);
    settings::set("QF_A", "solo en el almacén");
    EXPECT_EQ(settings::get("QF_A"), "solo en el almacén");
    // The value must stay in the store. Changing the process environment while another thread
    // calls getenv is a data race, and the program reads settings from more than one thread.
    EXPECT_EQ(std::getenv("QF_A"), nullptr);
    write_text(".env", "QF_B=del archivo\n");
    settings::load_env_file(true);
    EXPECT_EQ(std::getenv("QF_B"), nullptr);
}

TEST_F(Settings, EachReadOfAKeySeesOneWholeWrite) {
    // The Testing box writes while the refresh worker reads and loads the file.
    const std::string a(4096, 'a');
    const std::string b(8192, 'b');
    write_text(".env", "QF_C=del archivo\n");
    std::atomic<bool> stop{false};
    // The thread works on locals of this test by reference, so it has to be joined before they go
    // out of scope.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            settings::set("QF_A", i % 2 == 0 ? a : b);
        }
        stop = true;
    });
    int torn = 0;
    // At least one pass, even when the writer is done before this thread gets to run.
    do {
        // The fixture cleared QF_A, so reads before the first write get the fallback, which is one
        // of the two valid values.
        std::string value = settings::get("QF_A", a);
        // Torn reads are counted and judged after the join. A fatal assertion in the loop would
        // return early and destroy a thread that is still joinable, which terminates the process.
        torn += value != a && value != b;
        // Loading without override runs beside the writer and must leave QF_A alone.
        settings::load_env_file(false);
    } while (!stop);
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(settings::get("QF_C"), "del archivo");
}

TEST_F(Settings, SettingsFileThatIsNotARegularFileFailsAtOnce) {
    std::filesystem::create_directory(".env");
    // The exact message matters as well as the type, so the error is caught by hand, and a load
    // that returns normally is recorded as a failure.
    try {
        settings::load_env_file(true);
        ADD_FAILURE() << "a folder was loaded";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "No se pudo leer el archivo .env: es una carpeta, no un archivo");
    }
    // The pipe takes the same name, so the folder has to go first.
    std::filesystem::remove(".env");
    ASSERT_EQ(::mkfifo(".env", 0600), 0);
    try {
        settings::load_env_file(true); // a pipe without a writer would block forever
        ADD_FAILURE() << "a pipe was loaded";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(),
                     "No se pudo leer el archivo .env: es una tubería, no un archivo común");
    }
}

} // namespace
