// Tests of the settings editor's dialog.

#include "app/env_editor.h"
#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::NoticeKind;
using common::settings::get;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// The main window after start-up, with the settings keys the editor may write restored
// afterwards through the settings store.
class EnvEditorTest : public app_test::AppTest {
protected:
    // The constructor and the destructor both work from this list by way of saved_, so a key added
    // here is cleared before each test and put back after it. A test then sees such a key only if
    // its own files or the editor set it.
    static constexpr const char* kExtraKeys[] = {
        "TOKEN", "SIGN", "LOGO",     "URL_",  "EXCEL_COLUMN_START", "EXCEL_COLUMN_END",
        "QF_A",  "QF_B", "QF_EMPTY", "QF_NEW"};
    EnvEditorTest() {
        for (const char* key : kExtraKeys) {
            // The old value is read before the key is unset, since afterwards there would be
            // nothing left to save. A key that was not set is kept as an empty optional, which is
            // distinct from a key set to an empty string.
            saved_.emplace_back(key, get(key));
            common::settings::unset(key);
        }
    }
    ~EnvEditorTest() override {
        for (const auto& [key, value] : saved_) {
            // A key that had no value is removed again, not set to an empty string, because the
            // settings tell absent and empty apart.
            if (value) {
                common::settings::set(key, *value);
            } else {
                common::settings::unset(key);
            }
        }
    }

    // Clicks "Editar variables de entorno" and returns the editor it opened.
    QPointer<app::EnvEditorDialog> open_editor() {
        // A method that returns a value cannot use ASSERT, so failures here are recorded with
        // EXPECT and the null check keeps the click from using a missing button.
        auto* button = window->findChild<QPushButton*>(QStringLiteral("edit_env_button"));
        EXPECT_NE(button, nullptr);
        if (button != nullptr) {
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // The search runs right after the click, so it relies on the editor being a child of the
        // window and on the click returning while the dialog is still open. If there is none, the
        // returned pointer is null and ASSERT_TRUE(editor) ends the calling test.
        auto* editor = window->findChild<app::EnvEditorDialog*>(QStringLiteral("env_editor"));
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    // Finds fields by object name, which is "env_" plus the key, so QF_A is looked up as env_QF_A.
    // It returns a list because a key that the template names twice has two fields with the same
    // name.
    static std::vector<QLineEdit*> entries(QWidget& editor, const std::string& key) {
        QList<QLineEdit*> found =
            editor.findChildren<QLineEdit*>(QString::fromStdString("env_" + key));
        return {found.begin(), found.end()};
    }

    // For keys expected to have exactly one field. A wrong count is recorded as a failure without
    // stopping the test: no match gives null, and several give the first.
    static QLineEdit* entry(QWidget& editor, const std::string& key) {
        std::vector<QLineEdit*> found = entries(editor, key);
        EXPECT_EQ(found.size(), 1u) << key;
        return found.empty() ? nullptr : found.front();
    }

    // The ASSERT leaves this helper, not the test that called it, so after a missing button the
    // test goes on to its next check.
    static void click(QWidget& editor, const char* name) {
        auto* button = editor.findChild<QPushButton*>(QString::fromUtf8(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // True once the editor has closed and deleted itself.
    static bool closed(QPointer<app::EnvEditorDialog>& editor) {
        // Qt deletes such a dialog through a posted event, and no event loop runs here to deliver
        // it. Sending the pending deletions by hand lets the QPointer turn null; a dialog that is
        // still open has none pending and stays set.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return editor.isNull();
    }

    // Tests write .env and .env.example before calling this, because start-up takes the window's
    // values from them.
    void start() { window = start_window(); }

    // Key and former value, where an empty optional means that the key was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    // Being a member of the derived class, the window is destroyed after the destructor body has
    // restored the settings and before the AppTest base goes. An editor still open goes with it as
    // its child.
    std::unique_ptr<app::PDFGeneratorApp> window;
};

// The notice a successful save gives. Tests compare the whole list of notices with it, so an extra
// notice fails as well.
const RecordedNotice kSaved{NoticeKind::Information, "Éxito", "Variables de entorno actualizadas."};

// No .env.example is written here, so the editor falls back on its built-in sections and keys.
TEST_F(EnvEditorTest, BuiltInFormIsAModalScrollableDialogOverTheWindow) {
    start();
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->windowTitle().toStdString(), "Editar variables de entorno");
    EXPECT_EQ(editor->size(), QSize(520, 600));
    EXPECT_EQ(editor->parentWidget(), window.get());
    EXPECT_EQ(editor->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), editor.data());
    auto* scroll = editor->findChild<QScrollArea*>(QStringLiteral("env_scroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget()->objectName().toStdString(), "env_form");

    std::vector<std::string> sections;
    // The labels come back in the order of the child tree, so the comparison below checks the
    // order of the sections as well as their text.
    for (QLabel* label : editor->findChildren<QLabel*>(QStringLiteral("env_section"))) {
        sections.push_back(label->text().toStdString());
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->font().pointSize(), 9);
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"Variables principales", "Configuración Excel"}));

    struct Field {
        const char* key;
        const char* text;
        QLineEdit::EchoMode echo;
    };
    // One row per expected field, in display order. The constructor has unset the two column keys,
    // so AL and BS are the form's own defaults; the API key is the one field that hides its text.
    const Field fields[] = {
        {"MAIL_FACTURADOR", "", QLineEdit::Normal},
        {"API_KEY_FACTURADOR", "", QLineEdit::Password},
        {"CUIT_REPRESENTANTE", "", QLineEdit::Normal},
        {"LOGO", "", QLineEdit::Normal},
        {"URL_", "", QLineEdit::Normal},
        {"TYS_FILE", "", QLineEdit::Normal},
        {"EXCEL_COLUMN_START", "AL", QLineEdit::Normal},
        {"EXCEL_COLUMN_END", "BS", QLineEdit::Normal},
    };
    std::vector<std::string> in_order;
    // Collects the line edits without filtering by name, so a field missing from the table, or one
    // out of place, makes the comparison of the two lists fail.
    for (QLineEdit* e : editor->findChildren<QLineEdit*>()) {
        in_order.push_back(e->objectName().toStdString());
    }
    std::vector<std::string> expected_order;
    for (const auto& f : fields) {
        expected_order.push_back(std::string("env_") + f.key);
        QLineEdit* e = entry(*editor, f.key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->text().toStdString(), f.text) << f.key;
        EXPECT_EQ(e->echoMode(), f.echo) << f.key;
    }
    EXPECT_EQ(in_order, expected_order);
    // Closes the modal dialog before the window is torn down.
    editor->reject();
}

TEST_F(EnvEditorTest, SaveAppendsMissingKeysKeepsUnlistedOnesAndUpdatesTheMailField) {
    write_text(".env.example", "# Datos\n"
                               "MAIL_FACTURADOR=plantilla@example.com\n"
                               "QF_EMPTY=defecto\n"
                               "API_KEY_FACTURADOR=\n"
                               "QF_NEW=nuevo\n");
    // Each line is a different case: a key the template lacks, a commented-out key that must not
    // be taken for the real one, a key to change, and a key that is present but empty.
    write_text(".env", "OTHER_SETTING=se queda\n"
                       "# MAIL_FACTURADOR=comentario\n"
                       "MAIL_FACTURADOR=viejo@example.com\n"
                       "QF_EMPTY=\n");
    start();
    EXPECT_EQ(window->mail(), "viejo@example.com");
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    // The key is present in .env, so its empty value wins over the template's "defecto". QF_NEW is
    // absent there and therefore shows the template's "nuevo".
    EXPECT_EQ(entry(*editor, "QF_EMPTY")->text().toStdString(), "");
    EXPECT_EQ(entry(*editor, "QF_NEW")->text().toStdString(), "nuevo");
    EXPECT_EQ(entries(*editor, "OTHER_SETTING").size(), 0u);

    QLineEdit* mail = entry(*editor, "MAIL_FACTURADOR");
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->text().toStdString(), "viejo@example.com");
    // Typed keys are inserted at the cursor, so the old address has to be cleared first or it
    // would remain in the field.
    mail->clear();
    QTest::keyClicks(mail, "nuevo@example.com");
    click(*editor, "save_button");

    EXPECT_TRUE(closed(editor));
    EXPECT_EQ(dialogs.notices, std::vector<RecordedNotice>{kSaved});
    EXPECT_EQ(window->mail(), "nuevo@example.com");
    // Existing lines keep their order and the comment is untouched. The two keys that .env lacked
    // are appended in template order, API_KEY_FACTURADOR even though its value is empty.
    EXPECT_EQ(read_text(".env"), "OTHER_SETTING=se queda\n"
                                 "# MAIL_FACTURADOR=comentario\n"
                                 "MAIL_FACTURADOR=nuevo@example.com\n"
                                 "QF_EMPTY=\n"
                                 "API_KEY_FACTURADOR=\n"
                                 "QF_NEW=nuevo\n");
    // Read and write for the owner alone, as the file holds keys.
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
    EXPECT_EQ(get("OTHER_SETTING"), "se queda");
    EXPECT_EQ(get("QF_NEW"), "nuevo");
    EXPECT_EQ(get("MAIL_FACTURADOR"), "nuevo@example.com");
}

TEST_F(EnvEditorTest, SiInTestingTicksTheBoxAndWritesTrue) {
    write_text(".env.example", "TESTING=no\n");
    start();
    // The box is looked up before the editor opens, so the same widget is seen unticked at first
    // and ticked after the save.
    auto* check = window->findChild<QCheckBox*>(QStringLiteral("testing_check"));
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->isChecked());
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    QLineEdit* testing = entry(*editor, "TESTING");
    ASSERT_NE(testing, nullptr);
    testing->clear();
    QTest::keyClicks(testing, "si");
    click(*editor, "save_button");

    EXPECT_TRUE(closed(editor));
    EXPECT_TRUE(check->isChecked());
    // The setting and the file differ on purpose: "si" ticks the box, which stores "true" in the
    // settings, while .env keeps the text as it was typed.
    EXPECT_EQ(get("TESTING"), "true");
    EXPECT_EQ(read_text(".env"), "TESTING=si\n");
}

TEST_F(EnvEditorTest, EachKeyShowsItsDescriptionUnderItsName) {
    // A line with two # signs gives a section title, and a line with one gives the description of
    // the key that follows it.
    write_text(".env.example", "## Datos\n"
                               "# Su mail en el servicio de facturación\n"
                               "QF_A=uno\n"
                               "QF_B=b\n");
    start();
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    QList<QLabel*> descriptions = editor->findChildren<QLabel*>(QStringLiteral("env_description"));
    // QF_B has no comment line of its own and does not inherit the one above QF_A, hence a single
    // description.
    ASSERT_EQ(descriptions.size(), 1);
    EXPECT_EQ(descriptions[0]->text().toStdString(), "Su mail en el servicio de facturación");
    // In the key's own frame, between its name and its field.
    QWidget* frame = entry(*editor, "QF_A")->parentWidget();
    EXPECT_EQ(descriptions[0]->parentWidget(), frame);
    auto* box = static_cast<QVBoxLayout*>(frame->layout());
    // Name, description and field, at positions 0, 1 and 2.
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemAt(1)->widget(), descriptions[0]);
    EXPECT_EQ(box->itemAt(2)->widget(), entry(*editor, "QF_A"));
    // Sections are still titles, and a description is no field.
    EXPECT_EQ(editor->findChildren<QLabel*>(QStringLiteral("env_section")).size(), 1);
    click(*editor, "save_button");
    EXPECT_TRUE(closed(editor));
    // In .env the section line starts with one # where the template has two, while the description
    // line is carried over unchanged.
    EXPECT_EQ(read_text(".env"),
              "# Datos\n# Su mail en el servicio de facturación\nQF_A=uno\nQF_B=b\n");
}

TEST_F(EnvEditorTest, KeyListedTwiceShowsTwoFieldsAndSavesTheSecond) {
    write_text(".env.example", "QF_A=uno\nQF_B=b\nQF_A=dos\n");
    // QF_A is left out of .env, so each of its two fields shows the value from its own template
    // line, "uno" and "dos".
    write_text(".env", "QF_B=b\n");
    start();
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    std::vector<QLineEdit*> twice = entries(*editor, "QF_A");
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0]->text().toStdString(), "uno");
    EXPECT_EQ(twice[1]->text().toStdString(), "dos");
    twice[0]->setText(QStringLiteral("primero"));
    twice[1]->setText(QStringLiteral("segundo"));
    click(*editor, "save_button");

    EXPECT_TRUE(closed(editor));
    // The key is written once, with the value of the later field. It lands after QF_B because that
    // line was already in the file.
    EXPECT_EQ(read_text(".env"), "QF_B=b\nQF_A=segundo\n");
    EXPECT_EQ(get("QF_A"), "segundo");
}

TEST_F(EnvEditorTest, LineBreakIsRefusedAndTheDialogStaysOpen) {
    write_text(".env.example", "MAIL_FACTURADOR=\nQF_A=\n");
    write_text(".env", "MAIL_FACTURADOR=yo@example.com\nQF_A=1\n");
    start();
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    entry(*editor, "MAIL_FACTURADOR")->setText(QStringLiteral("otro@example.com"));
    // Pasted text can carry a line break into the entry.
    entry(*editor, "QF_A")->setText(QStringLiteral("a\nQF_B=inyectado"));
    // Makes sure the line edit really kept the line break; had it been dropped, the refusal below
    // would not be put to the test. Written out as it is, this value would add a QF_B line to
    // .env.
    ASSERT_EQ(entry(*editor, "QF_A")->text().toStdString(), "a\nQF_B=inyectado");
    click(*editor, "save_button");

    EXPECT_FALSE(closed(editor));
    EXPECT_TRUE(editor->isVisible());
    const std::vector<RecordedNotice> expected = {
        {NoticeKind::Error, "Error",
         "No se pudieron guardar las variables: el valor de QF_A contiene un salto de línea."}};
    EXPECT_EQ(dialogs.notices, expected);
    EXPECT_EQ(read_text(".env"), "MAIL_FACTURADOR=yo@example.com\nQF_A=1\n");
    EXPECT_EQ(window->mail(), "yo@example.com");

    // Mended, the same dialog saves.
    entry(*editor, "QF_A")->setText(QStringLiteral("a"));
    // The second save also carries the address entered before the refusal, since the dialog kept
    // its fields.
    click(*editor, "save_button");
    EXPECT_TRUE(closed(editor));
    EXPECT_EQ(read_text(".env"), "MAIL_FACTURADOR=otro@example.com\nQF_A=a\n");
}

// Lowers the file size limit to zero, so every write fails (for root too) with EFBIG instead
// of a signal; restores both on exit.
class NoFileWrites {
public:
    NoFileWrites() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal is ignored before the limit drops, because by default SIGXFSZ ends the
        // process on the first write over the limit.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        // Just the soft limit changes. The hard limit stays as it was, so that a process without
        // privileges may raise the soft one again in the destructor.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Undone in reverse order: the signal gets its old handler once the limit is back, so no
        // write can raise it in between.
        std::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the limit and the handler a second time, perhaps in the middle of
    // another object's scope.
    NoFileWrites(const NoFileWrites&) = delete;
    NoFileWrites& operator=(const NoFileWrites&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(EnvEditorTest, UnwritableSettingsFileGivesTheNoticeAndKeepsTheDialogOpen) {
    write_text(".env.example", "MAIL_FACTURADOR=\n");
    write_text(".env", "MAIL_FACTURADOR=yo@example.com\n");
    start();
    auto editor = open_editor();
    ASSERT_TRUE(editor);
    entry(*editor, "MAIL_FACTURADOR")->setText(QStringLiteral("otro@example.com"));
    {
        // The limit holds for the whole process, so the scope covers the click and nothing else;
        // test output sent to a file would fail to be written too.
        NoFileWrites no_writes;
        click(*editor, "save_button");
    }
    EXPECT_FALSE(closed(editor));
    EXPECT_TRUE(editor->isVisible());
    ASSERT_EQ(dialogs.notices.size(), 1u);
    EXPECT_EQ(dialogs.notices[0].kind, NoticeKind::Error);
    EXPECT_EQ(dialogs.notices[0].title, "Error");
    // rfind with position 0 tests for a prefix. The rest of the message is checked just for the
    // file's name, not word for word.
    EXPECT_EQ(dialogs.notices[0].text.rfind("No se pudieron guardar las variables: ", 0), 0u)
        << dialogs.notices[0].text;
    EXPECT_NE(dialogs.notices[0].text.find(".env"), std::string::npos) << dialogs.notices[0].text;
    EXPECT_EQ(read_text(".env"), "MAIL_FACTURADOR=yo@example.com\n");
    // The iterator skips "." and "..", so the count of 2 is the two files written above.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                            std::filesystem::directory_iterator()),
              2); // no temporary file left beside .env and .env.example
    EXPECT_EQ(window->mail(), "yo@example.com");
    EXPECT_EQ(get("MAIL_FACTURADOR"), "yo@example.com");
    editor->reject();
}

TEST_F(EnvEditorTest, UnreadableTemplateGivesTheNoticeAndNoDialog) {
    write_text(".env.example", "MAIL_FACTURADOR=\n");
    start();
    // The template is broken after start-up, so the failure comes from the button. A lone 0xE9
    // followed by a line feed is not valid UTF-8, as that byte must be followed by two
    // continuation bytes.
    write_text(".env.example", "MAIL_FACTURADOR=caf\xe9\n");
    // The button is clicked directly because open_editor() would record a failure when no dialog
    // appears.
    auto* button = window->findChild<QPushButton*>(QStringLiteral("edit_env_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(window->findChild<app::EnvEditorDialog*>(QStringLiteral("env_editor")), nullptr);
    const std::vector<RecordedNotice> expected = {
        {NoticeKind::Error, "Error", "El archivo .env.example no está codificado en UTF-8."}};
    EXPECT_EQ(dialogs.notices, expected);
}

TEST_F(EnvEditorTest, ClosingWithoutSavingChangesNothing) {
    write_text(".env.example", "MAIL_FACTURADOR=\nTESTING=\n");
    write_text(".env", "MAIL_FACTURADOR=yo@example.com\nTESTING=si\n");
    start();
    // The ways to close are kept as functions so that one loop makes the same edits and the same
    // checks for each of them.
    const std::pair<const char*, std::function<void(app::EnvEditorDialog&)>> ways[] = {
        {"Cancelar", [](app::EnvEditorDialog& e) { click(e, "cancel_button"); }},
        {"window manager", [](app::EnvEditorDialog& e) { e.close(); }},
        {"Escape", [](app::EnvEditorDialog& e) { QTest::keyClick(&e, Qt::Key_Escape); }},
    };
    for (const auto& [way, close_editor] : ways) {
        auto editor = open_editor();
        ASSERT_TRUE(editor) << way;
        entry(*editor, "MAIL_FACTURADOR")->setText(QStringLiteral("otro@example.com"));
        entry(*editor, "TESTING")->setText(QStringLiteral("no"));
        close_editor(*editor);
        // This also carries out the deletion, so the next round's search by name cannot find the
        // old dialog.
        EXPECT_TRUE(closed(editor)) << way;
        EXPECT_EQ(read_text(".env"), "MAIL_FACTURADOR=yo@example.com\nTESTING=si\n") << way;
        EXPECT_EQ(window->mail(), "yo@example.com") << way;
        EXPECT_TRUE(window->testing()) << way;
        // Still "si" and not "true": a change of the testing box would have rewritten the setting,
        // so this shows the box was not touched.
        EXPECT_EQ(get("TESTING"), "si") << way;
        EXPECT_TRUE(dialogs.notices.empty()) << way;
    }
}

} // namespace
