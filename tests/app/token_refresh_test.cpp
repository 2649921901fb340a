// Tests of the token refresh from the window, in the background and at start-up.

#include "actions/credentials.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QThread>

namespace {

using app_test::AppTest;
using common::NoticeKind;
using test_support::certifier_answer;
using test_support::CertifierEnv;
using test_support::FakeServer;
using test_support::RecordedNotice;
using test_support::write_text;
using ::testing::ElementsAre;

// A renewal at start-up gives this notice alone; a refresh from the window gives it first and
// kCompleted after it.
const RecordedNotice kStored{NoticeKind::Information, "Certificador",
                             "Token y Sign generados y guardados en 'tys.json'."};
const RecordedNotice kCompleted{NoticeKind::Information, "Refresco completado",
                                "Token y Sign renovados correctamente."};

// Recording dialogs that reach the GUI thread the way the Qt dialogs do: through the
// application's event loop.
class EventLoopDialogs : public test_support::ScriptedDialogs {
public:
    // Returns at once, even when called on the GUI thread; `fn` runs when that thread next
    // processes events, which in these tests happens inside qWaitFor.
    void post(std::function<void()> fn) override {
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    }
    // Blocks the worker until the GUI thread has run `fn`. Called on the GUI thread itself it
    // would deadlock, waiting for an event that only this thread can process, so the check reports
    // that mistake before the wait begins.
    void post_and_wait(std::function<void()> fn) override {
        EXPECT_NE(QThread::currentThread(), qApp->thread()) << "post_and_wait on the GUI thread";
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::BlockingQueuedConnection);
    }
};

class TokenRefreshWindow : public AppTest {
protected:
    CertifierEnv certifier_env_;
    FakeServer server_;
    // Each test's window is a local variable and is destroyed before this member. That order is
    // needed: the window works through these dialogs, and the tests read its notices back from
    // here.
    EventLoopDialogs gui_;

    // googletest calls SetUp after the members are built, so the server already has its address
    // when the settings are pointed at it.
    void SetUp() override {
        write_text(".env.example", "MAIL_FACTURADOR=yo@example.com\n");
        certifier_env_.configure(server_.base_url());
    }

    // A missing entry gives "(no field)", which a check can tell from an entry that is there but
    // empty.
    std::string field(QWidget& window, const char* name) {
        auto* entry = window.findChild<QLineEdit*>(QString::fromUtf8(name));
        return entry ? entry->text().toStdString() : "(no field)";
    }
};

TEST_F(TokenRefreshWindow, RefreshRunsInTheBackgroundThenFillsFieldsAndCompletes) {
    write_text("tys.json", certifier_answer("VIGENTE", "FIRMA0", "2099-01-01T00:00:00Z"));
    app::PDFGeneratorApp window(startup(), gui_);
    EXPECT_EQ(server_.request_count(), 0u); // valid credentials: no renewal at start-up
    EXPECT_EQ(field(window, "token_entry"), "VIGENTE");

    // The 300 ms delay keeps the refresh running while the checks right after the click look at
    // the window.
    server_.push_answer({200, certifier_answer("NUEVO", "FIRMA1", "2099-01-02T00:00:00Z"),
                         "application/json", std::chrono::milliseconds(300)});
    auto* button = window.findChild<QPushButton*>(QStringLiteral("refresh_token_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);

    // The click returned at once: the window keeps responding while the worker waits.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(field(window, "token_entry"), "VIGENTE");
    // qWaitFor processes events while it waits, which lets the worker's posted calls run; a plain
    // sleep would leave post_and_wait blocked. The button enabled again marks the end of the
    // refresh, and 20 seconds is just the upper limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 20000));

    // Fixes both number and order: the file is stored first, then the refresh is reported as
    // completed.
    EXPECT_THAT(gui_.notices, ElementsAre(kStored, kCompleted));
    EXPECT_EQ(field(window, "token_entry"), "NUEVO");
    EXPECT_EQ(field(window, "sign_entry"), "FIRMA1");
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa (Token actualizado)");
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(TokenRefreshWindow, FailedRefreshIsOneNoticeKeepsFieldsAndClearsTheTitleMark) {
    write_text("tys.json", certifier_answer("VIGENTE", "FIRMA0", "2099-01-01T00:00:00Z"));
    app::PDFGeneratorApp window(startup(), gui_);
    auto* button = window.findChild<QPushButton*>(QStringLiteral("refresh_token_button"));
    ASSERT_NE(button, nullptr);
    // A refresh that works comes first so that the title has a mark to lose; without it the last
    // check would also pass on a window that never showed one.
    server_.push_answer(
        {200, certifier_answer("NUEVO", "FIRMA1", "2099-01-02T00:00:00Z"), "application/json", {}});
    window.refresh_and_update_gui();
    // The condition is tested at once, so this wait relies on the button being disabled before
    // refresh_and_update_gui returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 20000));
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa (Token actualizado)");
    gui_.notices.clear();

    server_.push_answer({503, "", "text/plain", {}});
    window.refresh_and_update_gui();
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 20000));
    // Exactly one notice: the failure is not followed by kCompleted.
    EXPECT_THAT(gui_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error al refrescar",
                                           "el certificador respondió 503: servicio no "
                                           "disponible; intente de nuevo en unos minutos"}));
    // NUEVO came from the first refresh; the failed one neither clears it nor brings back VIGENTE.
    EXPECT_EQ(field(window, "token_entry"), "NUEVO");
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa");
}

TEST_F(TokenRefreshWindow, StartupRenewsExpiredCredentialsBeforeTheWindow) {
    write_text("tys.json", certifier_answer("VIEJO", "VIEJA", "2000-01-01T00:00:00Z"));
    // The renewal happens inside startup(), so the answer has to be queued before that call.
    server_.push_answer(
        {200, certifier_answer("NUEVO", "FIRMA1", "2099-01-02T00:00:00Z"), "application/json", {}});
    actions::StartupValues values = startup();
    EXPECT_TRUE(values.token_check.renewed);
    EXPECT_EQ(values.token_check.path, "tys.json");
    EXPECT_THAT(startup_notices, ElementsAre(kStored));
    app::PDFGeneratorApp window(values, gui_);
    EXPECT_EQ(field(window, "token_entry"), "NUEVO");
    EXPECT_EQ(field(window, "sign_entry"), "FIRMA1");
    // The fields were filled from `values` when the window was built; the title mark is checked
    // only after this step has read the file.
    window.sync_from_file_safe(*values.token_check.path); // step posted by the program
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa (Token actualizado)");
}

TEST_F(TokenRefreshWindow, StartupWithoutPrerequisitesShowsTheExpiredCredentials) {
    write_text("tys.json", certifier_answer("VIEJO", "VIEJA", "2000-01-01T00:00:00Z"));
    // A renewal needs this setting. Without it start-up makes no call and gives no notice, and the
    // window shows the credentials of the file although they have expired.
    test_support::unset_setting("SERVICIO_ID");
    app::PDFGeneratorApp window(startup(), gui_);
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(startup_notices.empty());
    EXPECT_EQ(field(window, "token_entry"), "VIEJO");
    EXPECT_EQ(field(window, "sign_entry"), "VIEJA");
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa");
}

TEST_F(TokenRefreshWindow, LoadButtonFillsTokenAndSign) {
    app::PDFGeneratorApp window(startup(), gui_);
    // The expiry "x" is no date, so the load must not depend on one that can be read.
    write_text("otro.json", certifier_answer("CARGADO", "FIRMADO", "x"));
    gui_.file_answers.push_back("otro.json");
    auto* button = window.findChild<QPushButton*>(QStringLiteral("load_token_button"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(field(window, "token_entry"), "CARGADO");
    EXPECT_EQ(field(window, "sign_entry"), "FIRMADO");
    // Loading a file is not a refresh, so the title gets no mark.
    EXPECT_EQ(window.windowTitle().toStdString(), "Quenfa");
    EXPECT_THAT(gui_.notices, ElementsAre(RecordedNotice{NoticeKind::Information, "Éxito",
                                                         "Token y Sign cargados exitosamente."}));
}

} // namespace
