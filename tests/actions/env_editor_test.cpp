// Tests of the settings editor's form and save, without Qt.

#include "actions/env_editor.h"
#include "common/settings.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace settings = common::settings;
using actions::EnvEditorRow;
using common::NoticeKind;
using Kind = EnvEditorRow::Kind;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// The keys these tests touch, unset for the test and restored afterwards through the
// settings store itself.
class EnvEditor : public test_support::InTempDir {
protected:
    // Settings outlive a fixture, so a key that a test sets or saves must be listed here or its
    // value would leak into later tests.
    static constexpr const char* kKeys[] = {"MAIL_FACTURADOR",
                                            "API_KEY_FACTURADOR",
                                            "API_KEY_CERTIFICADOR",
                                            "CUIT_REPRESENTANTE",
                                            "TOKEN",
                                            "SIGN",
                                            "TESTING",
                                            "LOGO",
                                            "URL_",
                                            "TYS_FILE",
                                            "EXCEL_COLUMN_START",
                                            "EXCEL_COLUMN_END",
                                            "QF_A",
                                            "QF_B",
                                            "QF_EMPTY",
                                            "QF_KEEP"};

    EnvEditor() {
        for (const char* key : kKeys) {
            // The value is read before the key is unset. An empty optional records that the key
            // was absent, which differs from present with empty text.
            saved_.emplace_back(key, settings::get(key));
            settings::unset(key);
        }
    }
    // Restoring in the destructor also covers a test that a fatal assertion ended early.
    ~EnvEditor() override {
        for (const auto& [key, value] : saved_) {
            // This tests whether the optional holds a value, not whether the text is non-empty, so
            // a key that was set to "" is set to "" again.
            if (value) {
                settings::set(key, *value);
            } else {
                settings::unset(key);
            }
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    test_support::ScriptedDialogs dialogs;
    test_support::FakeMainWindow window;
};

TEST_F(EnvEditor, FormWithoutTemplateIsTheBuiltInList) {
    // One of the two Excel keys is set, so the form shows both sources: START falls back to its
    // default "AL" while END takes the present "ZZ".
    settings::set("EXCEL_COLUMN_END", "ZZ");
    // A row is its kind, its text, the field's starting value and a flag that these tests expect
    // on the API keys, TOKEN and SIGN.
    const std::vector<EnvEditorRow> expected = {
        {Kind::Section, "Variables principales", "", false},
        {Kind::Key, "MAIL_FACTURADOR", "", false},
        {Kind::Key, "API_KEY_FACTURADOR", "", true},
        {Kind::Key, "CUIT_REPRESENTANTE", "", false},
        {Kind::Key, "LOGO", "", false},
        {Kind::Key, "URL_", "", false},
        {Kind::Key, "TYS_FILE", "", false},
        {Kind::Spacer, "", "", false},
        {Kind::Section, "Configuración Excel", "", false},
        {Kind::Key, "EXCEL_COLUMN_START", "AL", false},
        {Kind::Key, "EXCEL_COLUMN_END", "ZZ", false},
    };
    EXPECT_EQ(actions::build_env_editor_form(), expected);
    write_text(".env.example", ""); // an empty template gives no entries either
    EXPECT_EQ(actions::build_env_editor_form(), expected);
}

TEST_F(EnvEditor, EachKeysDescriptionFollowsItsField) {
    // "##" opens a section and "#" describes the key below it. In the form the description moves
    // after that key, and QF_EMPTY, with no "#" line of its own, does not inherit it.
    write_text(".env.example", "## Credenciales\n"
                               "# Su mail en el servicio\n"
                               "QF_A=a\n"
                               "QF_EMPTY=\n");
    const std::vector<EnvEditorRow> expected = {
        {Kind::Section, "Credenciales", "", false},
        {Kind::Key, "QF_A", "a", false},
        {Kind::Description, "Su mail en el servicio", "", false},
        {Kind::Key, "QF_EMPTY", "", false},
    };
    EXPECT_EQ(actions::build_env_editor_form(), expected);
}

TEST_F(EnvEditor, FieldsStartFromThePresentSettingEvenEmptyElseTheDefault) {
    // Blanks around "=" are dropped, the empty line becomes a spacer, and the second QF_A line
    // gets a row of its own with its own default instead of merging with the first.
    write_text(".env.example", "## Credenciales\n"
                               "QF_A = defecto a\n"
                               "QF_EMPTY=defecto\n"
                               "\n"
                               "TOKEN=t\n"
                               "SIGN=s\n"
                               "API_KEY_CERTIFICADOR=k\n"
                               "QF_A=otro\n");
    // Present but empty must win over the template's "defecto": the user may have cleared the
    // value on purpose.
    settings::set("QF_EMPTY", "");
    settings::set("TOKEN", "token actual");
    const std::vector<EnvEditorRow> expected = {
        {Kind::Section, "Credenciales", "", false},
        {Kind::Key, "QF_A", "defecto a", false},
        {Kind::Key, "QF_EMPTY", "", false},
        {Kind::Spacer, "", "", false},
        {Kind::Key, "TOKEN", "token actual", true},
        {Kind::Key, "SIGN", "s", true},
        {Kind::Key, "API_KEY_CERTIFICADOR", "k", true},
        {Kind::Key, "QF_A", "otro", false},
    };
    EXPECT_EQ(actions::build_env_editor_form(), expected);
}

TEST_F(EnvEditor, SaveWritesReloadsSetsAndPushesEveryBinding) {
    // One line that no field touches, with quotes that have to survive in the file, and one whose
    // value is replaced where it stands.
    write_text(".env", "QF_KEEP=\"quoted\"\nMAIL_FACTURADOR=viejo@example.com\n");
    // Differs from the file on purpose: it becomes "quoted" only if the save reloads the file and
    // lets it override present settings.
    settings::set("QF_KEEP", "stale");
    // Starts ticked so that the change to false by " Off " can be seen.
    window.testing_ = true;

    // The texts carry outer blanks, quotes, an empty value and a repeated key, each of which a
    // careless write or reload would alter.
    const actions::EnvFieldTexts fields = {
        {"MAIL_FACTURADOR", "nuevo@example.com"},
        {"API_KEY_FACTURADOR", "  clave con blancos "},
        {"CUIT_REPRESENTANTE", "20123456789"},
        {"TOKEN", "tok"},
        {"SIGN", "\"sig\""},
        {"TESTING", " Off "},
        {"QF_A", "primero"},
        {"QF_B", ""},
        {"QF_A", "segundo"},
    };
    ASSERT_TRUE(actions::save_env_editor(window, dialogs, fields));

    // Existing lines keep their place and new keys follow in field order. QF_A is written once, at
    // its first position but with its last text, so "segundo" stands before QF_B.
    EXPECT_EQ(read_text(".env"), "QF_KEEP=\"quoted\"\n"
                                 "MAIL_FACTURADOR=nuevo@example.com\n"
                                 "API_KEY_FACTURADOR=  clave con blancos \n"
                                 "CUIT_REPRESENTANTE=20123456789\n"
                                 "TOKEN=tok\n"
                                 "SIGN=\"sig\"\n"
                                 "TESTING= Off \n"
                                 "QF_A=segundo\n"
                                 "QF_B=\n");
    // Only the owner may read or write the file, since it holds keys and tokens.
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
    // Loaded with override, then every key set to exactly its field's text.
    EXPECT_EQ(settings::get("QF_KEEP"), "quoted");
    EXPECT_EQ(settings::get("API_KEY_FACTURADOR"), "  clave con blancos ");
    // Loading strips quotes, as QF_KEEP shows, so a reload alone would leave sig here. Setting
    // each key from its field afterwards keeps the quotes, and that order matters.
    EXPECT_EQ(settings::get("SIGN"), "\"sig\"");
    EXPECT_EQ(settings::get("QF_A"), "segundo");
    EXPECT_EQ(settings::get("QF_B"), "");
    // The fake window's box writes no setting (the window's own does, see its tests).
    EXPECT_EQ(settings::get("TESTING"), " Off ");

    // The window gets the field texts as typed, blanks and quotes included, so its bindings agree
    // with the settings.
    EXPECT_EQ(window.mail_, "nuevo@example.com");
    EXPECT_EQ(window.api_key_, "  clave con blancos ");
    EXPECT_EQ(window.cuit_, "20123456789");
    EXPECT_EQ(window.token_, "tok");
    EXPECT_EQ(window.sign_, "\"sig\"");
    // The flag word is recognised despite its blanks and capital letter, although the file and the
    // setting keep " Off " as typed.
    EXPECT_FALSE(window.testing_);
    EXPECT_EQ(window.title_, "Quenfa");

    const std::vector<RecordedNotice> expected = {
        {NoticeKind::Information, "Éxito", "Variables de entorno actualizadas."}};
    EXPECT_EQ(dialogs.notices, expected);
}

// Records every set of the Testing box: the window's box writes TESTING on each set.
class RecordingWindow : public test_support::FakeMainWindow {
public:
    // A list rather than the last value, because a set that repeats the present value would
    // otherwise leave no trace.
    std::vector<bool> testing_sets;
    void set_testing(bool value) override {
        testing_sets.push_back(value);
        // Forwarding keeps the base window's own state in step with what was recorded.
        FakeMainWindow::set_testing(value);
    }
};

TEST_F(EnvEditor, TestingIsSetOnEverySaveToTheFlagWordWithDefaultFalse) {
    struct Case {
        const char* text;
        bool ticked;
    };
    // Empty text and the unknown "tal vez" both fall to the default, false; they neither fail the
    // save nor keep the earlier tick.
    const Case cases[] = {{"si", true},  {"YES", true}, {"1", true},
                          {"no", false}, {"", false},   {"tal vez", false}};
    for (const auto& c : cases) {
        RecordingWindow recording;
        recording.testing_ = c.ticked; // set even when the value does not change
        ASSERT_TRUE(actions::save_env_editor(recording, dialogs, {{"TESTING", c.text}})) << c.text;
        // A one-element list: the box must be set exactly once per save, neither skipped as
        // unchanged nor set twice.
        EXPECT_EQ(recording.testing_sets, std::vector<bool>{c.ticked}) << c.text;
        // The file carries over from case to case, so a single TESTING line also shows that each
        // save replaces the previous one.
        EXPECT_EQ(read_text(".env"), std::string("TESTING=") + c.text + "\n");
    }
}

TEST_F(EnvEditor, LineBreakIsRefusedBeforeAnythingIsWritten) {
    for (const char* brk : {"\n", "\r", "\r\n"}) {
        write_text(".env", "QF_A=1\nQF_B=2\n");
        settings::set("QF_A", "1");
        dialogs.notices.clear();
        // The bad value comes last, after two good ones. A save that checked while writing would
        // already have stored those. Written as it is, "x\nQF_A=inyectado" would become two lines
        // and give QF_A a value nobody typed in its field.
        const actions::EnvFieldTexts fields = {
            {"MAIL_FACTURADOR", "otro@example.com"},
            {"QF_A", "a"},
            {"QF_B", std::string("x") + brk + "QF_A=inyectado"},
        };
        EXPECT_FALSE(actions::save_env_editor(window, dialogs, fields));
        const std::vector<RecordedNotice> expected = {
            {NoticeKind::Error, "Error",
             "No se pudieron guardar las variables: el valor de QF_B contiene un salto de "
             "línea."}};
        EXPECT_EQ(dialogs.notices, expected);
        // The file, the settings and the window must each be as before; a refusal that left one of
        // them changed would put them at odds.
        EXPECT_EQ(read_text(".env"), "QF_A=1\nQF_B=2\n");
        EXPECT_EQ(settings::get("QF_A"), "1");
        EXPECT_EQ(window.mail_, "");
    }
}

TEST_F(EnvEditor, UnreadableSettingsFileGivesTheNoticeAndChangesNothingElse) {
    // The byte e9 opens a multi-byte UTF-8 sequence that a line break cannot continue, so the file
    // is not valid UTF-8.
    write_text(".env", "QF_A=caf\xe9\n");
    EXPECT_FALSE(actions::save_env_editor(window, dialogs, {{"MAIL_FACTURADOR", "m@x"}}));
    ASSERT_EQ(dialogs.notices.size(), 1u);
    EXPECT_EQ(dialogs.notices[0].kind, NoticeKind::Error);
    EXPECT_EQ(dialogs.notices[0].title, "Error");
    EXPECT_EQ(dialogs.notices[0].text.rfind("No se pudieron guardar las variables: ", 0), 0u)
        << dialogs.notices[0].text;
    // The old bytes stay as they were: content that cannot be read is not replaced by the new
    // fields.
    EXPECT_EQ(read_text(".env"), "QF_A=caf\xe9\n");
    EXPECT_EQ(window.mail_, "");
    // Absent, not empty: the save stopped before setting any key.
    EXPECT_EQ(settings::get("MAIL_FACTURADOR"), std::nullopt);
}

} // namespace
