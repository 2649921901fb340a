// The status line at the foot of the main window and the title's token mark.
#include "tests/app/app_fixture.h"
#include "tests/support/fake_certifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <regex>
#include <string>

namespace {

using app_test::AppTest;
using test_support::certifier_answer;
using test_support::write_text;

// A missing label gives a marker text instead of a null pointer, so the caller's own check fails
// and shows it.
std::string status_of(QWidget& window) {
    auto* label = window.findChild<QLabel*>(QStringLiteral("status_line"));
    return label ? label->text().toStdString() : "(no status line)";
}

// ASSERT_NE needs a void function and leaves only this one: after a missing button the calling
// test goes on. mouseClick delivers press and release before it returns, so callers can check the
// window straight away.
void click_button(QWidget& window, const char* name) {
    auto* button = window.findChild<QPushButton*>(QString::fromUtf8(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
}

TEST_F(AppTest, StatusLineTellsTheTokenStateOfEachStart) {
    const std::string folder = std::filesystem::current_path().string();
    struct Case {
        const char* tys;            // nullptr: no TYS file
        std::string expected_token; // a regular expression
    };
    // No file, an expiry in the past and one in the future. Noon UTC on 30 June is already 1 July
    // in a zone twelve or more hours ahead, so the pattern takes month 06 or 07 and leaves day and
    // time open.
    const Case cases[] = {
        {nullptr, "Sin token"},
        {"2000-01-01T00:00:00-03:00", "Token vencido"},
        {"2099-06-30T12:00:00Z", "Token válido hasta [0-9]{2}/0[67] [0-9]{2}:[0-9]{2}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_token);
        // Removing a file that is not there returns false without throwing, so the first pass
        // needs no special case.
        std::filesystem::remove("tys.json");
        if (c.tys != nullptr) {
            write_text("tys.json", certifier_answer("TOK", "SIG", c.tys));
        }
        auto window = start_window();
        // regex_match has to cover the whole text, so nothing may stand before the folder or after
        // the token state.
        EXPECT_TRUE(std::regex_match(status_of(*window),
                                     std::regex("Carpeta: " + folder +
                                                " · ninguna planilla · Ambiente: producción · " +
                                                c.expected_token)))
            << status_of(*window);
    }
}

TEST_F(AppTest, StatusLineFollowsSelectionEnvironmentAndLoadedToken) {
    auto window = start_window();
    EXPECT_THAT(status_of(*window), testing::EndsWith(" · Sin token"));

    // One answer for each file dialog, in order: the first click gets the CSV file and the second
    // the workbook. The line shows the bare file name, without its folder.
    dialogs.file_answers = {"/datos/ventas.csv", "/datos/libro.xlsx"};
    click_button(*window, "select_csv_button");
    EXPECT_THAT(status_of(*window), testing::HasSubstr(" · Planilla: ventas.csv · "));
    click_button(*window, "select_excel_button");
    EXPECT_THAT(status_of(*window), testing::HasSubstr(" · Planilla: libro.xlsx · "));

    auto* testing_box = window->findChild<QCheckBox*>(QStringLiteral("testing_check"));
    ASSERT_NE(testing_box, nullptr);
    // A click emits both clicked and toggled, while setChecked would emit toggled alone, so the
    // test holds whichever signal the window listens to.
    QTest::mouseClick(testing_box, Qt::LeftButton);
    EXPECT_THAT(status_of(*window), testing::HasSubstr(" · Ambiente: pruebas · "));

    // This expiry lies in the past, so the line can end in "Token vencido" only if it follows the
    // file just loaded and no longer the start, which had no token.
    write_text("otro.json", certifier_answer("CARGADO", "FIRMADO", "2000-01-01T00:00:00Z"));
    dialogs.file_answers = {"otro.json"};
    click_button(*window, "load_token_button");
    EXPECT_THAT(status_of(*window), testing::EndsWith(" · Token vencido"));

    // A token typed by hand has no known expiry.
    window->set_token("OTRO");
    // The ending also shows that the expiry of the loaded file was dropped together with its
    // token.
    EXPECT_THAT(status_of(*window), testing::EndsWith(" · Token sin vencimiento conocido"));
}

// The box chooses between tys.json for production and tys_pruebas.json for testing. The dates
// differ on purpose, 15/06 against 15/01 or 16/02, so an expiry taken from the wrong file is seen
// at once.
TEST_F(AppTest, SwitchingTheTestingBoxShowsTheExpiryOfThatEnvironmentsToken) {
    // Noon UTC in the middle of a month: the same day and month in any time zone.
    write_text("tys.json", certifier_answer("TOK", "SIG", "2099-06-15T12:00:00Z"));
    struct Case {
        const char* testing_token; // the token of tys_pruebas.json
        const char* testing_expiry;
        const char* testing_day;
    };
    // The same token text in both files (a copied file), then another token.
    for (const Case& c : {Case{"TOK", "2098-01-15T12:00:00Z", "15/01"},
                          Case{"PRUEBA", "2098-02-16T12:00:00Z", "16/02"}}) {
        SCOPED_TRACE(c.testing_token);
        // In the first pass both files hold the token TOK, so an expiry looked up by token text
        // alone could not tell the two environments apart.
        write_text("tys_pruebas.json", certifier_answer(c.testing_token, "SIG", c.testing_expiry));
        auto window = start_window();
        EXPECT_THAT(status_of(*window), testing::HasSubstr("Token válido hasta 15/06 "));
        auto* testing_box = window->findChild<QCheckBox*>(QStringLiteral("testing_check"));
        ASSERT_NE(testing_box, nullptr);
        QTest::mouseClick(testing_box, Qt::LeftButton);
        EXPECT_THAT(status_of(*window),
                    testing::HasSubstr(std::string(" · Ambiente: pruebas · Token válido hasta ") +
                                       c.testing_day + " "));
        // The second click goes back to production, whose expiry must not have been overwritten by
        // the one shown for testing.
        QTest::mouseClick(testing_box, Qt::LeftButton);
        EXPECT_THAT(status_of(*window),
                    testing::HasSubstr(" · Ambiente: producción · Token válido hasta 15/06 "));
    }
}

TEST_F(AppTest, WebButtonsSayWhenNoBrowserCouldBeOpened) {
    auto window = start_window();
    dialogs.browser_available = false;
    click_button(*window, "donate_button");
    click_button(*window, "web_button");
    // Must stop the test on a mismatch, since the loop below indexes both notices.
    ASSERT_EQ(dialogs.notices.size(), 2u);
    // An address is recorded even when no browser opens, at the same index as its notice: 0 for
    // the donate button and 1 for the web button.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(dialogs.notices[i].kind, common::NoticeKind::Warning);
        EXPECT_EQ(dialogs.notices[i].title, "Navegador no disponible");
        EXPECT_EQ(dialogs.notices[i].text,
                  "No se pudo abrir el navegador. Abra esta dirección a mano:\n" +
                      dialogs.opened_urls[i]);
    }
    // Cleared so that the last check speaks for the next click alone.
    dialogs.notices.clear();
    dialogs.browser_available = true;
    click_button(*window, "web_button");
    EXPECT_TRUE(dialogs.notices.empty());
}

} // namespace
