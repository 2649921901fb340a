// Tests of the main window: its fields, buttons, testing band and the settings it writes.

#include "common/error.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_certifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using app_test::AppTest;
using common::NoticeKind;
using common::settings::get;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// Records a missing widget as a failure without stopping the test, and returns null. Callers that
// go on to use the widget are expected to check it first.
template <typename W> W* find(QWidget& window, const char* name) {
    W* widget = window.findChild<W*>(QString::fromUtf8(name));
    if (widget == nullptr) {
        ADD_FAILURE() << "no widget " << name;
    }
    return widget;
}

// The ASSERT ends this helper and not the calling test, which continues with its next check.
void click(QWidget& window, const char* button) {
    auto* widget = find<QPushButton>(window, button);
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton);
}

// TOKEN and SIGN are left out, so tests using this template see what the window shows for keys
// that have no value. "si" is a value that the window itself never writes, which makes any rewrite
// of TESTING visible.
const char* const kTemplate = "MAIL_FACTURADOR=yo@example.com\n"
                              "API_KEY_FACTURADOR=clave\n"
                              "CUIT_REPRESENTANTE=20123456789\n"
                              "TESTING=si\n";

TEST_F(AppTest, WhileTestingIsTickedTheTitleAndABandSayItAndTheTokenIsThatEnvironments) {
    write_text(".env.example", "TESTING=no\n");
    // Two answers with different tokens, one file per environment, so the token alone tells which
    // file was used. The expiry lies far ahead, so that it does not play a part.
    write_text("tys.json", test_support::certifier_answer("PROD", "FPROD", "2099-01-01T00:00:00Z"));
    write_text("tys_pruebas.json",
               test_support::certifier_answer("PRUEBA", "FPRUEBA", "2099-01-01T00:00:00Z"));
    auto window = start_window();
    // A child widget reports itself visible only while its window is shown, so without this call
    // the band's checks would fail in the testing step.
    window->show();
    auto* band = find<QLabel>(*window, "testing_band");
    auto* box = find<QCheckBox>(*window, "testing_check");
    ASSERT_NE(band, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(band->text().toStdString(),
              "Ambiente de pruebas: nada de lo que se emita tiene validez fiscal");
    struct Step {
        bool testing;
        const char* title;
        const char* token;
    };
    // Goes to testing and back again, so that the return to the first title and token is checked
    // as well as the change.
    const Step steps[] = {
        {false, "Quenfa", "PROD"},
        {true, "Quenfa — AMBIENTE DE PRUEBAS", "PRUEBA"},
        {false, "Quenfa", "PROD"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Step 0 checks the state at start-up without a click. Each later step clicks once: step 1
        // ticks the box and step 2 unticks it.
        if (i > 0) {
            QTest::mouseClick(box, Qt::LeftButton);
        }
        const Step& s = steps[i];
        EXPECT_EQ(window->testing(), s.testing) << i;
        EXPECT_EQ(band->isVisible(), s.testing) << i;
        EXPECT_EQ(window->windowTitle().toStdString(), s.title) << i;
        EXPECT_EQ(window->token(), s.token) << i;
        if (i > 0) { // the start-up value is written only by a change of the box
            EXPECT_EQ(get("TESTING"), s.testing ? "true" : "false") << i;
        }
    }
    // The band sits right under the welcome line.
    auto* welcome = find<QLabel>(*window, "welcome");
    ASSERT_NE(welcome, nullptr);
    // The last step left the box unticked and the band hidden, so testing is turned on again
    // before the positions are compared.
    window->set_testing(true);
    EXPECT_TRUE(band->isVisible());
    // Together with the next check this places the band between the welcome line and the first
    // button.
    EXPECT_GT(band->geometry().top(), welcome->geometry().bottom());
    EXPECT_LT(band->geometry().top(),
              find<QPushButton>(*window, "edit_env_button")->geometry().top());
    // A title set by an action keeps the environment's mark.
    window->set_title("Quenfa (Token actualizado)");
    EXPECT_EQ(window->windowTitle().toStdString(),
              "Quenfa (Token actualizado) — AMBIENTE DE PRUEBAS");
    // Switching environments must not ask the user anything.
    EXPECT_TRUE(dialogs.questions.empty());
}

TEST_F(AppTest, WindowFieldsStartFromTheSettings) {
    write_text(".env.example", kTemplate);
    auto window = start_window();

    struct Field {
        const char* name;
        const char* text;
        QLineEdit::EchoMode echo;
    };
    // The template has no token or sign, so those two rows expect the sample texts. The API key,
    // token and sign hide what they hold.
    const Field fields[] = {
        {"mail_entry", "yo@example.com", QLineEdit::Normal},
        {"api_key_entry", "clave", QLineEdit::Password},
        {"token_entry", "Ejemplo-de-tu-token", QLineEdit::Password},
        {"sign_entry", "Ejemplo-de-tu-sign", QLineEdit::Password},
        {"cuit_entry", "20123456789", QLineEdit::Normal},
    };
    for (const auto& f : fields) {
        auto* entry = find<QLineEdit>(*window, f.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text().toStdString(), f.text) << f.name;
        EXPECT_EQ(entry->echoMode(), f.echo) << f.name;
        EXPECT_EQ(entry->alignment(), Qt::AlignCenter) << f.name;
    }
    EXPECT_EQ(window->mail(), "yo@example.com");
    EXPECT_EQ(window->api_key(), "clave");
    EXPECT_EQ(window->token(), "Ejemplo-de-tu-token");
    EXPECT_EQ(window->sign(), "Ejemplo-de-tu-sign");
    EXPECT_EQ(window->cuit_representante(), "20123456789");
    EXPECT_TRUE(window->testing());
    // The three file paths have no setting behind them in this template and start empty.
    EXPECT_EQ(window->csv_path(), "");
    EXPECT_EQ(window->excel_path(), "");
    EXPECT_EQ(window->logo_path(), "");
    // TESTING=si: the window says it is the testing environment.
    EXPECT_EQ(window->windowTitle().toStdString(), "Quenfa — AMBIENTE DE PRUEBAS");
    EXPECT_EQ(window->size(), QSize(600, 550));
}

TEST_F(AppTest, EveryButtonIsPresentWithItsText) {
    auto window = start_window();
    const std::pair<const char*, const char*> buttons[] = {
        {"edit_env_button", "Editar variables de entorno"},
        {"refresh_token_button", "Refrescar Token y Sign"},
        {"load_token_button", "Cargar Token y Sign desde JSON"},
        {"select_csv_button", "Seleccionar CSV"},
        {"select_excel_button", "Seleccionar Excel"},
        {"preview_button", "Previsualizar Datos"},
        {"select_logo_button", "Seleccionar logo"},
        {"generate_invoices_button", "Generar Facturas"},
        {"generate_pdfs_button", "Generar PDFs"},
        {"emission_record_button", "Registro de emisiones"},
        {"donate_button", "Donar"},
        {"web_button", "Ir a la página web"},
    };
    for (const auto& [name, text] : buttons) {
        auto* button = find<QPushButton>(*window, name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), text);
    }
    // Counts all push buttons in the window, so a new button fails here until it gets a row in the
    // table.
    EXPECT_EQ(window->findChildren<QPushButton*>().size(), std::size(buttons));
    auto* footer = find<QLabel>(*window, "footer");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text().toStdString(), "En la página web podrás ver actualizaciones \n"
                                            "del programa, tutoriales y versión web.");
    auto* check = find<QCheckBox>(*window, "testing_check");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text().toStdString(), "Testing (ambiente de pruebas)");
}

TEST_F(AppTest, TestingBoxWritesTheSettingOnEverySetButNotAtStartup) {
    write_text(".env.example", kTemplate);
    auto window = start_window();
    auto* check = find<QCheckBox>(*window, "testing_check");
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->isChecked());
    // The box is already ticked, yet the setting still reads "si": showing the start-up value did
    // not write it back as "true".
    EXPECT_EQ(get("TESTING"), "si");

    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_FALSE(window->testing());
    EXPECT_EQ(get("TESTING"), "false");
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(get("TESTING"), "true");

    // A programmatic set writes even when the value does not change.
    common::settings::set("TESTING", "si");
    // The box is already ticked and the setting was just put back to "si". Code that reacted only
    // to a change of the box would leave "si" in place, so reading "true" proves the write.
    window->set_testing(true);
    EXPECT_TRUE(check->isChecked());
    EXPECT_EQ(get("TESTING"), "true");
    window->set_testing(false);
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(get("TESTING"), "false");

    // The process environment only: the settings file keeps its text.
    EXPECT_EQ(read_text(".env"), kTemplate);
}

TEST_F(AppTest, ChoosingOneSheetClearsTheOther) {
    auto window = start_window();
    // Answers are used up in order, one for each file dialog opened, so they must match the order
    // of the clicks below.
    dialogs.file_answers = {"/datos/libro.xlsx", "/datos/ventas.csv", "/datos/otro.xlsx"};
    click(*window, "select_excel_button");
    EXPECT_EQ(window->excel_path(), "/datos/libro.xlsx");
    click(*window, "select_csv_button");
    EXPECT_EQ(window->csv_path(), "/datos/ventas.csv");
    EXPECT_EQ(window->excel_path(), "");
    click(*window, "select_excel_button");
    // Choosing clears in both directions: the CSV emptied the Excel path above, and now the second
    // workbook empties the CSV path.
    EXPECT_EQ(window->excel_path(), "/datos/otro.xlsx");
    EXPECT_EQ(window->csv_path(), "");

    const std::vector<RecordedNotice> expected = {
        {NoticeKind::Information, "Archivo seleccionado",
         "Archivo Excel seleccionado: /datos/libro.xlsx"},
        {NoticeKind::Information, "Archivo seleccionado",
         "Archivo CSV seleccionado: /datos/ventas.csv"},
        {NoticeKind::Information, "Archivo seleccionado",
         "Archivo Excel seleccionado: /datos/otro.xlsx"},
    };
    EXPECT_EQ(dialogs.notices, expected);
    // One entry is recorded for each dialog opened. The first index below is the dialog and the
    // second is the filter within it, so the count is checked before indexing.
    ASSERT_EQ(dialogs.file_dialogs.size(), 3u);
    EXPECT_EQ(dialogs.file_dialogs[0][0].name, "Excel files");
    EXPECT_EQ(dialogs.file_dialogs[0][0].pattern, "*.xlsx");
    EXPECT_EQ(dialogs.file_dialogs[1][0].name, "CSV files");
    EXPECT_EQ(dialogs.file_dialogs[1][0].pattern, "*.csv");
}

TEST_F(AppTest, CancellingEmptiesOnlyItsOwnPath) {
    auto window = start_window();
    // An empty answer stands for a cancelled dialog. The four answers make two rounds: pick Excel
    // and cancel CSV, then pick CSV and cancel Excel.
    dialogs.file_answers = {"/datos/libro.xlsx", "", "/datos/ventas.csv", ""};
    click(*window, "select_excel_button");
    click(*window, "select_csv_button");
    EXPECT_EQ(window->csv_path(), "");
    // Cancelling the CSV dialog leaves the workbook chosen; the other path is cleared just when a
    // file is really picked.
    EXPECT_EQ(window->excel_path(), "/datos/libro.xlsx");

    click(*window, "select_csv_button");
    click(*window, "select_excel_button");
    // This path was already emptied by the choice of the CSV. What the cancelled dialog must not
    // do is clear that CSV, which the next check covers.
    EXPECT_EQ(window->excel_path(), "");
    EXPECT_EQ(window->csv_path(), "/datos/ventas.csv");
    // Four dialogs but two notices, because a cancelled one says nothing.
    EXPECT_EQ(dialogs.notices.size(), 2u);
}

TEST_F(AppTest, LogoPickerOffersPngAndJpegAndCancelEmptiesIt) {
    auto window = start_window();
    dialogs.file_answers = {"/img/logo.png", ""};
    click(*window, "select_logo_button");
    EXPECT_EQ(window->logo_path(), "/img/logo.png");
    const std::vector<RecordedNotice> expected = {
        {NoticeKind::Information, "Logo seleccionado", "Logo seleccionado: /img/logo.png"}};
    EXPECT_EQ(dialogs.notices, expected);
    ASSERT_EQ(dialogs.file_dialogs.size(), 1u);
    // The number of filters is asserted before they are indexed, as reading past the end would be
    // undefined.
    ASSERT_EQ(dialogs.file_dialogs[0].size(), 2u);
    EXPECT_EQ(dialogs.file_dialogs[0][0].name, "PNG files");
    EXPECT_EQ(dialogs.file_dialogs[0][1].name, "Image files");
    // Both JPEG extensions share one filter, with their patterns separated by a semicolon.
    EXPECT_EQ(dialogs.file_dialogs[0][1].pattern, "*.jpg;*.jpeg");

    click(*window, "select_logo_button");
    EXPECT_EQ(window->logo_path(), "");
    // Still the one notice from the first choice; cancelling emptied the path silently.
    EXPECT_EQ(dialogs.notices.size(), 1u);
}

TEST_F(AppTest, WebButtonsOpenTheTwoHttpsAddresses) {
    auto window = start_window();
    click(*window, "donate_button");
    click(*window, "web_button");
    // The whole list is compared, so each button must open exactly one address, in the order of
    // the clicks.
    EXPECT_EQ(dialogs.opened_urls, (std::vector<std::string>{QUENFA_DONATION_URL, QUENFA_WEB_URL}));
    for (const auto& url : dialogs.opened_urls) {
        EXPECT_THAT(url, testing::StartsWith("https://"));
    }
}

TEST_F(AppTest, WindowShowsTheLogoAndDeletesItsTemporaryFile) {
    auto window = start_window();
    // The file is already gone once the window exists, so the label must hold its own copy of the
    // picture, as its size below confirms.
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
    auto* logo = find<QLabel>(*window, "logo");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->pixmap().size(), QSize(342, 74));
}

TEST_F(AppTest, MissingLogoFileStopsTheWindow) {
    // startup() leaves the logo file on disk for the window to read, which is why it can be
    // removed or spoiled before the window is built.
    actions::StartupValues state = startup();
    fs::remove(app::kTempLogoFile);
    EXPECT_THROW(app::PDFGeneratorApp(state, dialogs), common::Error);

    write_text(app::kTempLogoFile, "no es un PNG");
    EXPECT_THROW(app::PDFGeneratorApp(state, dialogs), common::Error);
    // Even when the contents cannot be read as a picture and the constructor throws, the temporary
    // file is deleted.
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
}

TEST_F(AppTest, MissingOrInvalidIconPrintsOneLine) {
    // The missing case has to run first, because the bad icon written in the second round stays on
    // disk.
    for (bool invalid : {false, true}) {
        if (invalid) {
            write_text(app::kIconFile, "no es un icono");
        }
        actions::StartupValues state = startup();
        // Capture begins after startup(), so the text compared is what the window's constructor
        // prints and nothing from the steps before it.
        testing::internal::CaptureStdout();
        app::PDFGeneratorApp window(state, dialogs);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Icon file not found or invalid: Velk-blanco-en-fondo-negro.ico\n");
        EXPECT_TRUE(window.windowIcon().isNull());
    }
}

TEST_F(AppTest, ValidIconIsUsedSilently) {
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::white);
    // Writes a real icon through Qt. ASSERT is used because without the file the constructor would
    // print its line and the checks below would fail for the wrong reason.
    ASSERT_TRUE(icon.save(QString::fromUtf8(app::kIconFile), "ICO"));
    actions::StartupValues state = startup();
    testing::internal::CaptureStdout();
    app::PDFGeneratorApp window(state, dialogs);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(window.windowIcon().isNull());
}

TEST_F(AppTest, StateSettersReachTheWidgets) {
    auto window = start_window();
    window->set_mail("m");
    window->set_api_key("k");
    window->set_token("t");
    window->set_sign("s");
    window->set_cuit_representante("c");
    window->set_title("Quenfa (Token actualizado)");
    // Reads the widgets themselves and not the window's getters, so a setter that stored its value
    // without updating the field would be caught.
    EXPECT_EQ(find<QLineEdit>(*window, "mail_entry")->text(), "m");
    EXPECT_EQ(find<QLineEdit>(*window, "api_key_entry")->text(), "k");
    EXPECT_EQ(find<QLineEdit>(*window, "token_entry")->text(), "t");
    EXPECT_EQ(find<QLineEdit>(*window, "sign_entry")->text(), "s");
    EXPECT_EQ(find<QLineEdit>(*window, "cuit_entry")->text(), "c");
    // The title appears without the environment's mark because testing is off in this window.
    EXPECT_EQ(window->windowTitle(), "Quenfa (Token actualizado)");
}

} // namespace
