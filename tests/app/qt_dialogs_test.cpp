// Tests of the actions' dialogs over Qt.

#include "app/qt_dialogs.h"
#include "tests/app/qt_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(QtDialogs, NameFiltersUseQtSyntax) {
    // Patterns inside one filter are split at ";" and joined with a space, and the filters
    // themselves are joined with ";;". So "*.jpg;*.jpeg" ends as "(*.jpg *.jpeg)" after the PNG
    // filter.
    const std::pair<std::vector<actions::FileFilter>, const char*> cases[] = {
        {{{"CSV files", "*.csv"}}, "CSV files (*.csv)"},
        {{{"PNG files", "*.png"}, {"Image files", "*.jpg;*.jpeg"}},
         "PNG files (*.png);;Image files (*.jpg *.jpeg)"},
        {{}, ""},
    };
    for (const auto& [filters, expected] : cases) {
        EXPECT_EQ(app::name_filters(filters).toStdString(), expected);
    }
}

TEST(QtDialogs, PostRunsAtTheNextTurnOfTheEventLoop) {
    app_test::qt_app();
    app::QtDialogs dialogs;
    std::vector<int> order;
    dialogs.post([&order] { order.push_back(1); });
    dialogs.post([&order] { order.push_back(2); });
    // The calls come from the GUI thread itself, yet nothing may run inside post(). One
    // processEvents() then runs both, in the order of posting.
    EXPECT_TRUE(order.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtDialogs, PostAndWaitRunsOnTheGuiThread) {
    app_test::qt_app();
    app::QtDialogs dialogs;
    std::thread::id ran_on;
    // Nobody turns the event loop here, so a call from the GUI thread has to run the function
    // directly; queueing it and waiting would never return.
    dialogs.post_and_wait([&ran_on] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    std::atomic<bool> done = false;
    std::thread::id worker_saw;
    std::thread worker([&] {
        dialogs.post_and_wait([&] { worker_saw = std::this_thread::get_id(); });
        done = true;
    });
    // The worker stays blocked until the GUI thread has run its function, so the loop must turn
    // before join(); joining first would leave both threads waiting for each other.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    EXPECT_EQ(worker_saw, std::this_thread::get_id());
}

TEST(QtDialogs, EnterOnAQuestionAnswersNo) {
    app_test::qt_app();
    app::QtDialogs dialogs;
    bool pressed = false;
    // Enter reaches the box once it is shown: the default button decides.
    QTimer::singleShot(0, [&pressed] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            QTest::keyClick(box, Qt::Key_Return);
            pressed = true;
        }
    });
    EXPECT_FALSE(
        dialogs.question("Confirmación", "¿Está seguro de que desea generar las facturas?"));
    EXPECT_TRUE(pressed);
}

// The first message box that opens: its text format and text, then it is closed with its
// first button.
struct SeenBox {
    // Starts at a value other than the expected PlainText, so a format that was never read cannot
    // pass.
    Qt::TextFormat format = Qt::AutoText;
    std::string text;
    bool seen = false;
};

// Must be armed before the call that opens the box, because that call blocks and the timer fires
// inside its event loop. It rearms itself until a box is visible, so a dialog has to follow, and
// `seen` must outlive the timer.
void close_next_box(SeenBox& seen) {
    QTimer::singleShot(0, [&seen] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget);
                box != nullptr && box->isVisible()) {
                // Everything is copied before the click, since the click closes the box.
                seen = {box->textFormat(), box->text().toStdString(), true};
                box->buttons().constFirst()->click();
                return;
            }
        }
        close_next_box(seen); // not open yet
    });
}

TEST(QtDialogs, ServiceAndSheetTextsAreShownAsPlainText) {
    // A text from a service or a sheet must never render as HTML (links, images).
    app_test::qt_app();
    app::QtDialogs dialogs;
    const std::string text = "<a href=\"https://example.com\">clic</a> <b>negrita</b>";
    // One arming closes one box, so each kind gets its own SeenBox and its own timer.
    for (auto kind : {common::NoticeKind::Information, common::NoticeKind::Warning,
                      common::NoticeKind::Error}) {
        SeenBox seen;
        close_next_box(seen);
        dialogs.notice(kind, "Aviso", text);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.format, Qt::PlainText);
        EXPECT_EQ(seen.text, text);
    }
    SeenBox seen;
    close_next_box(seen);
    dialogs.question("Pregunta", text);
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.text, text);
}

TEST(QtDialogs, EnterOnAnOfferAnswersYes) {
    app_test::qt_app();
    app::QtDialogs dialogs;
    bool pressed = false;
    QTimer::singleShot(0, [&pressed] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            QTest::keyClick(box, Qt::Key_Return);
            pressed = true;
        }
    });
    // The same key as in the question test, with the opposite result: here the default button is
    // the yes button.
    EXPECT_TRUE(dialogs.question_default_yes("Token y Sign de PRUEBAS", "¿Pedirlos ahora?"));
    EXPECT_TRUE(pressed);
}

TEST(QtDialogs, TheFolderButtonOfAnEndNoticeSaysWhyTheFolderCannotBeOpened) {
    app_test::qt_app();
    app::QtDialogs dialogs;
    // Each box that opens: its text; the folder button is pressed where there is one, else
    // the box is closed.
    std::vector<std::string> texts;
    // A std::function, so that it can pass itself to the timer. It works through references to
    // `texts`, `dialogs` and itself, so no timer may be pending when the test ends.
    std::function<void()> step = [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            texts.push_back(box->text().toStdString());
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("Abrir carpeta de resultados")) {
                    button->click();
                    // Armed after the click to meet the second box, the one that explains why the
                    // folder cannot be opened.
                    QTimer::singleShot(0, step);
                    return;
                }
            }
            // A box without the folder button is the last one: it is closed and no new timer is
            // set, which ends the chain.
            box->buttons().constFirst()->click();
            return;
        }
        QTimer::singleShot(0, step); // not open yet
    };
    QTimer::singleShot(0, step);
    dialogs.notice_with_folder(common::NoticeKind::Information, "Éxito", "Hecho.",
                               "Abrir carpeta de resultados", "carpeta-que-no-existe/resultado");
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Hecho.", "La carpeta carpeta-que-no-existe/resultado no existe "
                                   "(todavía no hay resultados en ella)."}));
}

} // namespace
