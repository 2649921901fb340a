// The actions' progress seam: what "Generar Facturas" and "Generar PDFs" report to a
// monitor, how they end when it asks them to stop, and the busy cursor around the long
// stretches of work on the GUI thread.
#include "actions/generate_invoices.h"
#include "actions/generate_pdfs.h"
#include "actions/preview_data.h"
#include "actions/run_progress.h"
#include "common/settings.h"
#include "pdf/mass_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/journal_documents.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;
using Strings = std::vector<std::string>;

std::string answer(std::size_t number, bool with_cae) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) +
           (with_cae ? R"(, "CAE": "74000000000001")" : R"(, "CAE": null)") + "}}}}}}}}";
}

std::vector<invoice_sheet::Row> ten_invoices() {
    std::vector<invoice_sheet::Row> rows;
    for (int id = 1; id <= 10; ++id) {
        rows.push_back(invoice_sheet::row({{"ID", std::to_string(id)}}));
    }
    return rows;
}

// Records what the run reports and asks to stop once `stop_after` invoices or files are done.
class RecordingMonitor : public actions::RunMonitor {
public:
    std::size_t stop_after = 0; // 0: never
    Strings log;
    std::atomic<bool> stop{false};

    void invoice_starting(const facturador::InvoiceProgress& p) override {
        log.push_back("start " + std::to_string(p.position) + "/" + std::to_string(p.total) + " " +
                      p.id);
    }
    void invoice_finished(const facturador::InvoiceProgress& p) override {
        log.push_back("end " + std::to_string(p.issued) + "+" + std::to_string(p.failed));
        if (stop_after != 0 && p.position == stop_after) {
            stop = true;
        }
    }
    void results_taking_in(std::size_t done, std::size_t total) override {
        log.push_back("taking in " + std::to_string(done) + "/" + std::to_string(total));
    }
    void pdf_folder_started(const std::string& folder, std::size_t files) override {
        log.push_back("folder " + folder + " " + std::to_string(files));
    }
    void pdf_file_finished(const pdf::FileOutcome& outcome) override {
        log.push_back("file " + std::to_string(outcome.done) + "/" + std::to_string(outcome.total));
        if (stop_after != 0 && outcome.done == stop_after) {
            stop = true;
        }
    }
    bool stop_requested() const override { return stop.load(); }
};

class InvoiceRunProgress : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"URL_FACTURADOR", "ENDPOINT_FACTURADOR", "EXCEL_COLUMN_START",
                                "EXCEL_COLUMN_END"};
    test_support::FakeServer server_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;
    RecordingMonitor monitor_;
    actions::InlineRunHost host_{monitor_};

    void SetUp() override {
        common::settings::set("URL_FACTURADOR", server_.base_url());
        common::settings::unset("ENDPOINT_FACTURADOR");
        test_support::unset_setting("EXCEL_COLUMN_START");
        test_support::unset_setting("EXCEL_COLUMN_END");
        window_.token_ = "TOKEN";
        window_.sign_ = "SIGN";
        window_.csv_ = "facturas.csv";
        // The second request is rejected, the others get a CAE.
        server_.set_handler([this](const test_support::RecordedRequest&) {
            std::size_t n = server_.request_count();
            return CannedAnswer{200, answer(n, n != 2)};
        });
        write_text("facturas.csv", invoice_sheet::pipe_csv(ten_invoices()));
    }
};

TEST_F(InvoiceRunProgress, AStopAfterTheThirdOfTenEndsWithTheStopNotice) {
    monitor_.stop_after = 3;
    dialogs_.answers.push_back(true);
    actions::generate_invoices(window_, dialogs_, &host_);

    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    EXPECT_EQ(dialogs_.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Warning, "Emisión detenida",
                   "Se detuvo la emisión: 2 facturas emitidas, 1 con error y 7 sin enviar.\n"
                   "Ambiente: PRODUCCIÓN\nEmitidas: 2, rechazadas: 1, con resultado "
                   "desconocido: 0, omitidas: 0, sin enviar: 7.\nResultados en resultado/"}}));
    EXPECT_EQ(monitor_.log, (Strings{"start 1/10 1", "end 1+0", "start 2/10 2", "end 1+1",
                                     "start 3/10 3", "end 2+1"}));
    // The sheet check runs under the busy cursor, before the question.
    EXPECT_EQ(dialogs_.timeline,
              (Strings{"busy", "free", "question Confirmación", "notice Emisión detenida"}));
}

TEST_F(InvoiceRunProgress, ARunThatIsNotStoppedEndsAsBefore) {
    dialogs_.answers.push_back(true);
    actions::generate_invoices(window_, dialogs_, &host_);
    EXPECT_EQ(server_.request_count(), 10u);
    EXPECT_EQ(dialogs_.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Error, "Error",
                   "Error al generar algunas facturas. Revise error.txt.\nAmbiente: PRODUCCIÓN\n"
                   "Emitidas: 9, rechazadas: 1, con resultado desconocido: 0, omitidas: 0, sin "
                   "enviar: 0.\nResultados en resultado/"}}));
    EXPECT_EQ(monitor_.log.size(), 20u);
    EXPECT_EQ(monitor_.log.back(), "end 9+1");
}

// The journal opens on the run's host: the result files no entry names (450 of an earlier
// run the journal never heard of) are taken in before the first invoice, the monitor told how
// far; a run whose files are all named tells nothing of it.
TEST_F(InvoiceRunProgress, EarlierResultFilesAreTakenInBeforeTheFirstInvoiceWithTheirProgress) {
    for (int n = 1; n <= 450; ++n) {
        const std::string digits = std::to_string(n);
        write_text(
            "resultado/20111111112/" + std::to_string(1000 + n) + "-30712345678-1-3-7-.json",
            journal_documents::result_file(journal_documents::invoice(n),
                                           "74" + std::string(12 - digits.size(), '0') + digits));
    }
    dialogs_.answers.push_back(true);
    actions::generate_invoices(window_, dialogs_, &host_);
    EXPECT_EQ(server_.request_count(), 10u);
    ASSERT_GE(monitor_.log.size(), 5u);
    EXPECT_EQ(Strings(monitor_.log.begin(), monitor_.log.begin() + 5),
              (Strings{"taking in 0/450", "taking in 200/450", "taking in 400/450",
                       "taking in 450/450", "start 1/10 1"}));

    // Every file named now, the rejected one's included: nothing to take in, nothing told.
    monitor_.log.clear();
    dialogs_.answers.push_back(true);
    dialogs_.choices.push_back(0);
    actions::generate_invoices(window_, dialogs_, &host_);
    EXPECT_EQ(server_.request_count(), 11u); // "Omitir": only the rejected one again
    EXPECT_FALSE(monitor_.log.empty());
    for (const std::string& line : monitor_.log) {
        EXPECT_EQ(line.rfind("taking in", 0), std::string::npos) << line;
    }
}

TEST_F(InvoiceRunProgress, TheWorkbookIsConvertedUnderABusyCursorThatEndsBeforeAnyNotice) {
    window_.csv_.clear();
    window_.excel_ = "facturas.xlsx";
    test_support::write_invoice_workbook("facturas.xlsx", ten_invoices());
    dialogs_.answers.push_back(false);
    actions::generate_invoices(window_, dialogs_, &host_);
    // The conversion, then the sheet check.
    EXPECT_EQ(dialogs_.timeline,
              (Strings{"busy", "free", "busy", "free", "question Confirmación"}));

    // A workbook that cannot be converted: the error notice comes after the cursor is back.
    write_text("facturas.xlsx", "no es un libro");
    actions::generate_invoices(window_, dialogs_, &host_);
    EXPECT_EQ(dialogs_.timeline, (Strings{"busy", "free", "busy", "free", "question Confirmación",
                                          "busy", "free", "notice Error"}));
    EXPECT_EQ(dialogs_.busy_depth, 0);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(InvoiceRunProgress, PreviewLoadingShowsABusyCursorThatEndsBeforeAnyNotice) {
    struct Case {
        std::string csv;
        Strings timeline;
    } cases[] = {
        {invoice_sheet::pipe_csv(ten_invoices()), {"busy", "free", "busy", "preview", "free"}},
        {"", {"busy", "free", "notice Advertencia"}},
        {"ID|Facturar\n1|no\n", {"busy", "free", "notice Advertencia"}},
    };
    for (const Case& c : cases) {
        test_support::ScriptedDialogs dialogs;
        write_text("facturas.csv", c.csv);
        actions::preview_data(window_, dialogs);
        EXPECT_EQ(dialogs.timeline, c.timeline) << c.csv;
        EXPECT_EQ(dialogs.busy_depth, 0);
    }
}

class PdfRunProgress : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"LOGO", "SUBTOTAL_INCLUIDO_IVA"};
    test_support::FakePdfService service_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;
    std::ostringstream console_;
    RecordingMonitor monitor_;
    actions::InlineRunHost host_{monitor_};

    void SetUp() override {
        test_support::unset_setting("LOGO");
        test_support::unset_setting("SUBTOTAL_INCLUIDO_IVA");
        for (int i = 1; i <= 25; ++i) {
            write_text("resultado/20111111112/" + std::to_string(i) + ".json",
                       R"({"CAE": "74000000000001"})");
        }
        write_text("resultado/27333333334/1.json", R"({"CAE": "74000000000001"})");
    }

    bool run() {
        return actions::generate_pdfs(
            window_, dialogs_,
            pdf::capture_service_settings(std::nullopt, service_.base_url(), std::nullopt),
            &console_, &host_);
    }
};

TEST_F(PdfRunProgress, AStopMidFolderEndsWithTheWarningAndTheCountsReached) {
    // The ten first uploads wait until all ten are in flight; the stop is asked when the first
    // render is collected. Workers whose render finished meanwhile may have taken one more
    // file each, but every file handed out is rendered and counted, and folder 27333333334
    // never starts.
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t arrived = 0;
    service_.set_handler([&](const test_support::PdfUpload&) {
        std::unique_lock lock(mutex);
        if (++arrived <= 10) {
            all_in.notify_all();
            all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 10; });
        }
        return test_support::PdfAnswer{};
    });
    monitor_.stop_after = 1;
    EXPECT_FALSE(run());

    // The first ten were handed out at once; renders that finished before the first one was
    // collected may have let their worker take one more file each.
    EXPECT_GE(service_.upload_count(), 10u);
    const std::size_t made = service_.upload_count();
    // Every file of both folders counts; no render failed, so no list is named.
    EXPECT_EQ(dialogs_.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Warning, "Advertencia",
                   "Se generaron " + std::to_string(made) +
                       " de 26 PDFs: la generación se detuvo y " + std::to_string(26 - made) +
                       " archivos no se procesaron.\nAmbiente: PRODUCCIÓN\nGenerados: " +
                       std::to_string(made) + ", con error: 0, sin generar: " +
                       std::to_string(26 - made) + " (de 26 resultados).\nPDFs en salida-PDF/"}}));
    EXPECT_EQ(monitor_.log.front(), "folder 20111111112 25");
    EXPECT_EQ(monitor_.log.size(), 1 + made);
    EXPECT_EQ(console_.str().find("27333333334\n   "), std::string::npos); // never started
}

TEST_F(PdfRunProgress, AnUnstoppedRunReportsEveryFolderAndFile) {
    EXPECT_TRUE(run());
    EXPECT_EQ(monitor_.log.size(), 2u + 26u);
    EXPECT_EQ(monitor_.log.front(), "folder 20111111112 25");
    EXPECT_EQ(monitor_.log[26], "folder 27333333334 1");
    EXPECT_EQ(dialogs_.notices,
              (std::vector<RecordedNotice>{
                  {NoticeKind::Information, "Éxito",
                   "PDFs generados exitosamente.\nAmbiente: PRODUCCIÓN\nGenerados: 26, con error: "
                   "0, sin generar: 0 (de 26 resultados).\nPDFs en salida-PDF/"}}));
    EXPECT_EQ(dialogs_.folder_offers, Strings{"Abrir carpeta de PDFs|salida-PDF"});
}

} // namespace
