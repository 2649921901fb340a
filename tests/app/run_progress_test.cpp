// "Generar Facturas" and "Generar PDFs" in the window: the run goes to a worker behind the
// modal progress dialog, whose figures follow the fake services' answers; "Detener" stops
// between units of work; notices reach the GUI thread in the order of a run on it.
#include "app/run_progress.h"
#include "common/fs.h"
#include "tests/app/app_fixture.h"
#include "tests/app/qt_app.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using app_test::AppTest;
using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::read_text;
using test_support::write_text;
using Strings = std::vector<std::string>;

// Without a CAE the field is null, which the run counts as a rejected invoice. `number` comes back
// as CbteDesde, so the handlers pass the count of requests to match the invoice being sent.
std::string answer(std::size_t number, bool with_cae) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) +
           (with_cae ? R"(, "CAE": "74000000000001")" : R"(, "CAE": null)") + "}}}}}}}}";
}

// Runs `fn` on the GUI thread from a service's thread and returns once it has run.
void on_gui(std::function<void()> fn) {
    // Must come from another thread, as a blocking call to one's own thread never returns. It also
    // needs a turning event loop on the GUI thread, which the modal progress dialog provides
    // during a run.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::BlockingQueuedConnection);
}

// A missing dialog or label gives a readable text, so the comparison fails with a message instead
// of a null pointer being followed.
std::string label(QWidget* dialog, const char* name) {
    auto* l = dialog ? dialog->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text().toStdString() : "(no label)";
}

// Recording dialogs that reach the GUI thread through the event loop, as QtDialogs do, and
// keep one timeline of notices and questions with the thread each was shown on.
class EventLoopDialogs : public test_support::ScriptedDialogs {
public:
    Strings shown; // "notice Title|Text" or "question Title", " (worker)" when off the GUI thread
    // The window is built with these dialogs, so its host is known only afterwards. Until
    // open_window() sets it, where() leaves out the progress mark.
    app::QtRunHost* host = nullptr;

    // The entry is written before the scripted base class is called, so it holds the thread and
    // the progress dialog as they were when the notice was asked for.
    void notice(NoticeKind kind, const std::string& title, const std::string& text) override {
        shown.push_back("notice " + title + "|" + text + where());
        ScriptedDialogs::notice(kind, title, text);
    }
    bool question(const std::string& title, const std::string& text) override {
        shown.push_back("question " + title + where());
        return ScriptedDialogs::question(title, text);
    }
    int choose(const std::string& title, const std::string& text, const Strings& answers,
               int default_answer, const std::string& details) override {
        // Recorded in the same form as a yes/no question, so the timeline does not tell the two
        // apart except by title.
        shown.push_back("question " + title + where());
        return ScriptedDialogs::choose(title, text, answers, default_answer, details);
    }
    void post(std::function<void()> fn) override {
        // Queued even when the caller is on the GUI thread, so the function runs at a later turn
        // of the loop and posted functions keep their order.
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    }
    void post_and_wait(std::function<void()> fn) override {
        // Qt cannot deliver a blocking queued call to the thread that makes it: the caller would
        // wait for itself. The message names the cause before that happens.
        EXPECT_NE(QThread::currentThread(), qApp->thread()) << "post_and_wait on the GUI thread";
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::BlockingQueuedConnection);
    }

private:
    // Builds the suffix of a timeline entry: " (worker)" off the GUI thread, then " [en curso]"
    // while a progress dialog exists. A notice after the run has neither, so the expected texts
    // also check thread and moment.
    std::string where() const {
        std::string out = QThread::currentThread() == qApp->thread() ? "" : " (worker)";
        if (host != nullptr && host->dialog() != nullptr) {
            out += " [en curso]";
        }
        return out;
    }
};

// Drives the real window against a fake service. The generate calls return when the run is over,
// so answers and handlers are set up before them and results are checked right after; anything to
// be seen during the run is read from the service's handler through on_gui().
class RunInWindow : public AppTest {
protected:
    test_support::EnvGuard more_env_{"URL_FACTURADOR", "ENDPOINT_FACTURADOR", "LOGO",
                                     "SUBTOTAL_INCLUIDO_IVA"};
    test_support::FakeServer server_;
    EventLoopDialogs gui_;
    // Declared after the server and the dialogs so that it is destroyed first, while the objects
    // it uses still exist.
    std::unique_ptr<app::PDFGeneratorApp> window_;

    void SetUp() override {
        write_text(".env.example", "MAIL_FACTURADOR=yo@example.com\n");
        // Sends the run to the fake server. The other settings are cleared so that the result does
        // not depend on values present when the tests start.
        common::settings::set("URL_FACTURADOR", server_.base_url());
        common::settings::unset("ENDPOINT_FACTURADOR");
        common::settings::unset("LOGO");
        common::settings::unset("SUBTOTAL_INCLUIDO_IVA");
    }

    void open_window() {
        window_ = std::make_unique<app::PDFGeneratorApp>(startup(), gui_);
        gui_.host = &window_->run_host();
        window_->set_token("TOKEN");
        window_->set_sign("SIGN");
        window_->set_csv_path("facturas.csv");
        window_->show();
    }

    // The IDs run from 1 to `count` in sheet order, so with one request per invoice the nth
    // request carries ID n.
    void write_invoices(int count) {
        std::vector<invoice_sheet::Row> rows;
        for (int id = 1; id <= count; ++id) {
            rows.push_back(invoice_sheet::row({{"ID", std::to_string(id)}}));
        }
        write_text("facturas.csv", invoice_sheet::pipe_csv(rows));
    }

    // Null when no run is in progress; tests rely on that both to find the dialog and to see that
    // it is gone.
    app::RunProgressDialog* dialog() const { return window_->run_host().dialog(); }
};

TEST_F(RunInWindow, TheDialogFollowsTheServiceAndDetenerAfterTheThirdIssuesExactlyThree) {
    write_invoices(10);
    open_window();
    Strings seen;
    // Runs on the service's thread while request n is at the service; the second is rejected.
    server_.set_handler([&](const test_support::RecordedRequest&) {
        // The count already includes the request being handled, so the first invoice sees 1.
        const std::size_t n = server_.request_count();
        // The request stays unanswered while this runs, so the figures cover the earlier invoices
        // only: at the second request the dialog shows "2 de 10" but "Emitidas: 1".
        on_gui([&] {
            QWidget* d = dialog();
            seen.push_back((d ? d->windowTitle().toStdString() : "(no dialog)") + " | " +
                           label(d, "progress_count") + " | " + label(d, "progress_current") +
                           " | " + label(d, "progress_totals"));
            const std::string time = label(d, "progress_time");
            EXPECT_THAT(time, testing::StartsWith("Tiempo transcurrido: 0:"));
            // With the first invoice still at the service there is nothing to estimate the
            // remaining time from, so the label says "calculando"; from the second on it must not.
            EXPECT_EQ(time.find("calculando") == std::string::npos, n > 1) << time;
            EXPECT_EQ(QApplication::activeModalWidget(), d);
            // Pressed while the third invoice is at the service. That invoice is still finished
            // and counted, and the stop takes effect before the fourth.
            if (n == 3) {
                auto* stop = d->findChild<QPushButton*>(QStringLiteral("stop_button"));
                ASSERT_NE(stop, nullptr);
                EXPECT_EQ(stop->text().toStdString(), "Detener");
                QTest::mouseClick(stop, Qt::LeftButton);
                // The button goes off with the first press, so a stop cannot be asked for twice.
                EXPECT_FALSE(stop->isEnabled());
                seen.push_back(label(d, "progress_status"));
            }
        });
        return CannedAnswer{200, answer(n, n != 2)};
    });
    // The yes to the confirmation, queued beforehand because generate_invoices() does not return
    // until the run has ended.
    gui_.answers.push_back(true);
    window_->generate_invoices();

    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(seen, (Strings{
                        "Emitiendo facturas | 1 de 10 | ID 1 · CUIT representado 20111111112 | "
                        "Emitidas: 0 · Con error: 0",
                        "Emitiendo facturas | 2 de 10 | ID 2 · CUIT representado 20111111112 | "
                        "Emitidas: 1 · Con error: 0",
                        "Emitiendo facturas | 3 de 10 | ID 3 · CUIT representado 20111111112 | "
                        "Emitidas: 1 · Con error: 1",
                        "Deteniendo: se termina la factura en curso…",
                    }));
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    // The invoice that was at the service when "Detener" was pressed still has its result saved.
    EXPECT_TRUE(fs::exists("resultado/20111111112/3-30712345678-1-3-3-.json"));
    // The figures add up to the sheet: 2 issued, 1 with error and 7 not sent make 10. The last
    // notice has no progress mark, so the dialog was gone before it was shown.
    EXPECT_EQ(gui_.shown,
              (Strings{"question Confirmación",
                       "notice Emisión detenida|Se detuvo la emisión: 2 facturas emitidas, 1 con "
                       "error y 7 sin enviar."
                       "\nAmbiente: PRODUCCIÓN\nEmitidas: 2, rechazadas: 1, con resultado "
                       "desconocido: 0, omitidas: 0, sin enviar: 7.\nResultados en resultado/"}));
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_NE(common::fs::FileLock::try_acquire(".quenfa-emision.lock"), nullptr); // released
}

TEST_F(RunInWindow, NoticesOfARunComeOnTheGuiThreadInTheirOrder) {
    write_invoices(3);
    open_window();
    server_.set_handler([&](const test_support::RecordedRequest&) {
        return CannedAnswer{200, answer(server_.request_count(), true)};
    });
    gui_.answers.push_back(true);
    window_->generate_invoices();
    // The same sheet again: the question about invoices issued before is asked by the worker,
    // shown on the GUI thread over the progress dialog; "Omitir" leaves nothing to send.
    gui_.answers.push_back(true);
    // Index of the chosen answer, here the first one; the `true` above is for the confirmation,
    // which comes before it.
    gui_.choices.push_back(0);
    window_->generate_invoices();

    // Still the three requests of the first run: the second one sent nothing.
    EXPECT_EQ(server_.request_count(), 3u);
    // No entry carries " (worker)", although the question about issued invoices starts on the
    // worker. It alone has the progress mark, because it is asked in the middle of a run.
    EXPECT_EQ(gui_.shown,
              (Strings{"question Confirmación",
                       "notice Éxito|Facturas generadas exitosamente."
                       "\nAmbiente: PRODUCCIÓN\nEmitidas: 3, rechazadas: 0, con resultado "
                       "desconocido: 0, omitidas: 0, sin enviar: 0.\nResultados en resultado/",
                       "question Confirmación", "question Facturas ya emitidas [en curso]",
                       "notice Emisión terminada|No se emitió ninguna factura: las 3 ya estaban "
                       "emitidas."
                       "\nAmbiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con resultado "
                       "desconocido: 0, omitidas: 3, sin enviar: 0.\nResultados en resultado/"}));
}

TEST_F(RunInWindow, TheWindowCannotBeClosedNorUsedDuringARun) {
    write_invoices(2);
    open_window();
    // These start at the opposite of what is expected, and the count at an impossible 99, so the
    // test fails if the handler never gets to look.
    bool closed = true;
    bool modal = false;
    bool enabled = true;
    std::size_t notices_during = 99;
    server_.set_handler([&](const test_support::RecordedRequest&) {
        // One look during the first request is enough; the second invoice shows that the run went
        // on after the attempts to close and to click.
        if (server_.request_count() == 1) {
            on_gui([&] {
                modal = QApplication::activeModalWidget() == dialog() && dialog() != nullptr;
                enabled = window_->centralWidget()->isEnabled();
                // close() returns false when the window refuses, and the window must then still be
                // visible after the run.
                closed = window_->close();
                // A second action cannot start: the window takes no input.
                auto* pdfs =
                    window_->findChild<QPushButton*>(QStringLiteral("generate_pdfs_button"));
                QTest::mouseClick(pdfs, Qt::LeftButton);
                // Read right after the click: a PDF run that had started could have added a notice
                // of its own.
                notices_during = gui_.shown.size();
            });
        }
        return CannedAnswer{200, answer(server_.request_count(), true)};
    });
    gui_.answers.push_back(true);
    window_->generate_invoices();

    EXPECT_FALSE(closed);
    EXPECT_TRUE(modal);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(window_->centralWidget()->isEnabled());
    EXPECT_EQ(notices_during, 1u); // only the confirmation
    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ(server_.request_count(), 2u);
    EXPECT_EQ(gui_.shown.back(),
              "notice Éxito|Facturas generadas exitosamente."
              "\nAmbiente: PRODUCCIÓN\nEmitidas: 2, rechazadas: 0, con resultado desconocido: 0, "
              "omitidas: 0, sin enviar: 0.\nResultados en resultado/");
    EXPECT_TRUE(window_->close()); // once the run is over, as always
}

TEST_F(RunInWindow, DetenerInAPdfRunHandsNoFurtherFile) {
    test_support::FakePdfService service;
    common::settings::set("PDF_API_URL", service.base_url());
    // More files than the ten workers can take at once, so 15 of this folder are still waiting
    // when "Detener" is pressed. The single file of the second folder shows that no further folder
    // is begun either.
    for (int i = 1; i <= 25; ++i) {
        write_text("resultado/20111111112/" + std::to_string(i) + ".json",
                   R"({"CAE": "74000000000001"})");
    }
    write_text("resultado/27333333334/1.json", R"({"CAE": "74000000000001"})");
    open_window();
    // The ten first uploads (one per worker) wait; when the tenth arrives "Detener" is pressed,
    // then all ten are answered.
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::size_t arrived = 0;
    std::string seen;
    // Called from several upload threads at once, so `arrived` and `released` are touched only
    // under the mutex.
    service.set_handler([&](const test_support::PdfUpload&) {
        std::unique_lock lock(mutex);
        if (++arrived == 10) {
            // The lock is given up for the blocking call to the GUI thread, so no other upload has
            // to wait for the mutex meanwhile.
            lock.unlock();
            on_gui([&] {
                QWidget* d = dialog();
                seen = (d ? d->windowTitle().toStdString() : "(no dialog)") + " | " +
                       label(d, "progress_count") + " | " + label(d, "progress_current") + " | " +
                       label(d, "progress_totals");
                QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("stop_button")),
                                  Qt::LeftButton);
            });
            lock.lock();
            // Set under the lock and before the notification, so a waiting thread cannot miss it.
            // An upload arriving later would find it true and not wait.
            released = true;
            released_cv.notify_all();
        } else {
            // Bounded: a run that never sends ten uploads at once fails the counts below.
            released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return test_support::PdfAnswer{};
    });
    window_->generate_pdfs();

    // No upload has been answered yet, hence 0. The total is that of the current folder, 25, while
    // the final notice counts both folders, 26.
    EXPECT_EQ(seen, "Generando PDFs | 0 de 25 archivos | Carpeta: 20111111112 | Errores: 0");
    // Those already at the service are completed, the rest never leave: 10 done, and 15 plus 1 not
    // processed make the 16 of the notice.
    EXPECT_EQ(service.upload_count(), 10u);
    EXPECT_EQ(gui_.shown,
              (Strings{"notice Advertencia|Se generaron 10 de 26 PDFs: la generación se detuvo y "
                       "16 archivos no se procesaron.\nAmbiente: PRODUCCIÓN\nGenerados: 10, con "
                       "error: 0, sin generar: 16 (de 26 resultados).\nPDFs en salida-PDF/"}));
    std::size_t pdfs = 0;
    // Counted by extension, so any other kind of file in the directory does not change the figure.
    for (const auto& entry : fs::directory_iterator("salida-PDF/20111111112/PDF")) {
        pdfs += entry.path().extension() == ".pdf" ? 1 : 0;
    }
    EXPECT_EQ(pdfs, 10u);
    EXPECT_FALSE(fs::exists("salida-PDF/27333333334"));
}

// Uses the dialog alone, without a window or a run: the test calls the monitor as the run would,
// and checks what the labels show.
TEST(RunProgressWaiting, TheDialogSaysWhichRunHoldsTheSeriesUntilTheWaitEndsAndDetenerStillWorks) {
    app_test::qt_app();
    app::RunProgressDialog dialog(actions::RunKind::Invoices, nullptr);
    dialog.show();
    const std::string text = "Esperando: otra emisión (PC-ANA, /home/ana/Quenfa) está enviando "
                             "la serie 20111111112/3/1";
    auto* waiting = dialog.findChild<QLabel*>(QStringLiteral("progress_waiting"));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(waiting->isVisible());
    // Reported from the run's thread, drawn on the GUI thread.
    std::thread worker([&] {
        facturador::InvoiceProgress p;
        p.position = 2;
        p.total = 10;
        p.id = "2";
        p.cuit_representado = "20111111112";
        dialog.monitor().invoice_starting(p);
        dialog.monitor().invoices_waiting(text);
    });
    worker.join();
    // The reports do not wait for the GUI thread, or join() above would never return. They are
    // queued, and this turn of the loop draws them.
    QCoreApplication::processEvents();
    EXPECT_EQ(label(&dialog, "progress_waiting"), text);
    EXPECT_TRUE(waiting->isVisible());
    // The waiting text has a label of its own; the position of the invoice stays in view beside
    // it.
    EXPECT_EQ(label(&dialog, "progress_count"), "2 de 10");

    // "Detener" while the run waits: the run hears it at its next question.
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("stop_button")),
                      Qt::LeftButton);
    // True right after the click, with no further turn of the event loop in between.
    EXPECT_TRUE(dialog.monitor().stop_requested());

    // Ends the wait. The label must be hidden again, not just left without text.
    dialog.monitor().invoices_waiting("");
    QCoreApplication::processEvents();
    EXPECT_EQ(label(&dialog, "progress_waiting"), "");
    EXPECT_FALSE(waiting->isVisible());
    dialog.finish();
}

TEST(ClockText, MinutesAndSecondsThenHours) {
    // Minutes are padded only after an hour: 65 gives "1:05", while 3723 is 1 h, 2 min and 3 s and
    // gives "1:02:03". A negative time counts as zero.
    const std::pair<long long, const char*> cases[] = {
        {0, "0:00"}, {5, "0:05"}, {65, "1:05"}, {720, "12:00"}, {3723, "1:02:03"}, {-3, "0:00"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(app::clock_text(seconds).toStdString(), text) << seconds;
    }
}

} // namespace
