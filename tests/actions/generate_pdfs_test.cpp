// Tests of "Generar PDFs" against a fake PDF service.

#include "actions/generate_pdfs.h"
#include "common/working_folder.h"
#include "pdf/mass_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>

namespace {

using common::NoticeKind;
using test_support::RecordedNotice;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives actions::generate_pdfs from start to finish in a temporary folder, with a fake service in
// place of the real one. The tests write result files under resultado/, call the action and then
// compare the recorded notices, the uploads and the files on disk. Two settings are cleared before
// each test, and the default handler refuses uploads by file name, so a test picks its failures
// through the names it writes. Dialogs, uploads and console text pile up over the runs of one
// test, so loops clear or offset them.
const std::string kResultBytes =
    R"({"Request": {"FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [)"
    R"({"IVA": 21, "Importe": 100}]}}}, "CAE": "74123456789012"})";

class GeneratePdfs : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"LOGO", "SUBTOTAL_INCLUIDO_IVA"};
    test_support::FakePdfService service_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;
    // Keeps the text of every run in a test, so an exact comparison of it holds only after a
    // single run.
    std::ostringstream console_;

    // Both settings start absent, whatever the environment of the test process holds; a test that
    // needs one sets it itself.
    void SetUp() override {
        test_support::unset_setting("LOGO");
        test_support::unset_setting("SUBTOTAL_INCLUIDO_IVA");
        // A JSON file name containing "falla" is answered with status 500, any other upload with
        // the default PdfAnswer. For example "B/2-falla.json" fails and "B/3.json" does not.
        service_.set_handler([](const test_support::PdfUpload& upload) {
            const test_support::UploadPart* json = upload.part("json_file");
            if (json != nullptr && json->filename.find("falla") != std::string::npos) {
                return test_support::PdfAnswer{500, "No", "text/plain", {}};
            }
            return test_support::PdfAnswer{};
        });
    }

    // Captures the service settings again on each call, so a test may change LOGO or the subtotal
    // setting between two runs. It passes no run host; the stop test calls generate_pdfs itself
    // for that reason.
    bool run() {
        return actions::generate_pdfs(
            window_, dialogs_,
            pdf::capture_service_settings(std::nullopt, service_.base_url(), std::nullopt),
            &console_);
    }
};

TEST_F(GeneratePdfs, TellsSuccessOnlyWhenEveryRenderSucceeded) {
    struct Case {
        std::vector<std::string> files;
        // The value generate_pdfs returns. It is true for the empty folder as well, so the return
        // value alone does not tell that a PDF was made.
        bool success;
        RecordedNotice notice;
    } cases[] = {
        {{"A/1.json", "B/2.json"},
         true,
         {NoticeKind::Information, "Éxito",
          "PDFs generados exitosamente.\nAmbiente: PRODUCCIÓN\nGenerados: 2, con error: 0, sin "
          "generar: 0 (de 2 resultados).\nPDFs en salida-PDF/"}},
        {{"A/1.json", "B/2-falla.json", "B/3.json"},
         false,
         {NoticeKind::Warning, "Advertencia",
          "Se generaron 2 de 3 PDFs. Revise errores_generacion_pdf.txt.\nAmbiente: PRODUCCIÓN\n"
          "Generados: 2, con error: 1, sin generar: 0 (de 3 resultados).\nPDFs en salida-PDF/"}},
        {{"A/1-falla.json", "A/2-falla.json"},
         false,
         {NoticeKind::Warning, "Advertencia",
          "Se generaron 0 de 2 PDFs. Revise errores_generacion_pdf.txt.\nAmbiente: PRODUCCIÓN\n"
          "Generados: 0, con error: 2, sin generar: 0 (de 2 resultados).\nPDFs en salida-PDF/"}},
        // Nothing to render: never "exitosamente".
        {{},
         true,
         {NoticeKind::Information, "Generar PDFs",
          "No se generó ningún PDF: no hay resultados para convertir en resultado/.\nAmbiente: "
          "PRODUCCIÓN\nGenerados: 0, con error: 0, sin generar: 0 (de 0 resultados).\nPDFs en "
          "salida-PDF/"}},
    };
    for (const Case& c : cases) {
        // Files of the previous case would be counted again. The folder is then created by hand
        // because the empty case writes nothing into it, and a missing resultado is an error
        // instead of zero results.
        std::filesystem::remove_all("resultado");
        std::filesystem::create_directory("resultado");
        for (const std::string& file : c.files) {
            write_text("resultado/" + file, kResultBytes);
        }
        // The dialogs are shared by all cases, and the check below accepts exactly one notice.
        dialogs_.notices.clear();
        EXPECT_EQ(run(), c.success);
        EXPECT_THAT(dialogs_.notices, ElementsAre(c.notice));
    }
}

// A monitor whose stop is asked from outside.
struct StopMonitor : actions::RunMonitor {
    // Keeps a reference, so the flag has to outlive the monitor. It is atomic because the upload
    // handler sets it while the run is still under way.
    explicit StopMonitor(std::atomic<bool>& stop) : stop_(stop) {}
    bool stop_requested() const override { return stop_.load(); }
    std::atomic<bool>& stop_;
};

// In each case generated, failed and unprocessed add up to the 3 files: a stop during the first
// upload gives 1 + 0 + 2 when it succeeds and 0 + 1 + 2 when it fails. The upload being answered
// when the stop arrives is still counted by its outcome.
TEST_F(GeneratePdfs, AStoppedRunCountsWhatItNeverReachedAndNamesOnlyItsOwnFailureList) {
    // A holds one file, B two; the stop is asked before the run or at the first upload (which
    // is then the only one), with or without a list from an earlier run.
    struct Case {
        bool stop_at_start;
        bool first_fails;
        // With an earlier list but no failure in this run, the notice must not send the user to
        // the list, although the file exists.
        bool earlier_list;
        std::string text;
    } cases[] = {
        {true, false, true,
         "Se generaron 0 de 3 PDFs: la generación se detuvo y 3 archivos no se procesaron."
         "\nAmbiente: PRODUCCIÓN\nGenerados: 0, con error: 0, sin generar: 3 (de 3 "
         "resultados).\nPDFs en salida-PDF/"},
        {false, false, false,
         "Se generaron 1 de 3 PDFs: la generación se detuvo y 2 archivos no se procesaron."
         "\nAmbiente: PRODUCCIÓN\nGenerados: 1, con error: 0, sin generar: 2 (de 3 "
         "resultados).\nPDFs en salida-PDF/"},
        {false, false, true,
         "Se generaron 1 de 3 PDFs: la generación se detuvo y 2 archivos no se procesaron."
         "\nAmbiente: PRODUCCIÓN\nGenerados: 1, con error: 0, sin generar: 2 (de 3 "
         "resultados).\nPDFs en salida-PDF/"},
        {false, true, true,
         "Se generaron 0 de 3 PDFs: la generación se detuvo y 2 archivos no se procesaron. "
         "Revise errores_generacion_pdf.txt."
         "\nAmbiente: PRODUCCIÓN\nGenerados: 0, con error: 1, sin generar: 2 (de 3 "
         "resultados).\nPDFs en salida-PDF/"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all("resultado");
        // The first case leaves its planted list behind; without this removal the second case,
        // which expects no list at all, would find it.
        std::filesystem::remove(common::working_folder::kPdfFailureListFile);
        for (const char* file : {"A/1.json", "B/2.json", "B/3.json"}) {
            write_text(std::string("resultado/") + file, kResultBytes);
        }
        if (c.earlier_list) {
            // No result file here is called 9.json, so the first characters of the list tell
            // whether this run wrote it.
            write_text(common::working_folder::kPdfFailureListFile, "9.json: de otra ejecución\n");
        }
        std::atomic<bool> stop{c.stop_at_start};
        // Replaces the handler from SetUp. It refers to the flag and the case of this iteration,
        // so each case has to install its own before running.
        service_.set_handler([&](const test_support::PdfUpload&) {
            // Set before the answer goes back, so the flag is already up when the run receives the
            // result of its first upload.
            stop = true;
            return c.first_fails ? test_support::PdfAnswer{500, "No", "text/plain", {}}
                                 : test_support::PdfAnswer{};
        });
        StopMonitor monitor(stop);
        actions::InlineRunHost host(monitor);
        dialogs_.notices.clear();
        // A stopped run returns false even when nothing it tried has failed.
        EXPECT_FALSE(actions::generate_pdfs(
            window_, dialogs_,
            pdf::capture_service_settings(std::nullopt, service_.base_url(), std::nullopt),
            &console_, &host));
        EXPECT_THAT(dialogs_.notices,
                    ElementsAre(RecordedNotice{NoticeKind::Warning, "Advertencia", c.text}));
        const bool listed = std::filesystem::exists(common::working_folder::kPdfFailureListFile);
        // The list exists if it was planted or if this run had a failure; a run without failures
        // neither creates nor deletes it.
        EXPECT_EQ(listed, c.earlier_list || c.first_fails);
        if (listed) {
            // Searching backwards from position 0 makes this a "starts with" test. The planted
            // text must survive a run without failures and must no longer open the list after a
            // failing one.
            EXPECT_EQ(test_support::read_text(common::working_folder::kPdfFailureListFile)
                              .rfind("9.json", 0) == 0,
                      !c.first_fails);
        }
    }
}

TEST_F(GeneratePdfs, AKilledRunsTemporariesAreClearedBeforeRendering) {
    // A process that is gone: the owner of what a killed PDF run left.
    const pid_t child = ::fork();
    // Leaves with _exit so that the child does not run the exit handlers and static destructors
    // copied from the test process.
    if (child == 0) {
        ::_exit(0);
    }
    // A failed fork returns -1 and ends the test here. The wait that follows reaps the child;
    // until then its process id would still belong to a zombie.
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    test_support::write_text("resultado/A/1.json", "{}");
    // There is no resultado/A/0.json, so rendering this run's PDF cannot replace the leftover by
    // chance. It disappears only if it is cleared on purpose.
    const std::string pdf_left = "salida-PDF/A/PDF/0.pdf.tmp-" + dead;
    const std::string list_left = "errores_generacion_pdf.txt.tmp-" + dead;
    test_support::write_text(pdf_left, "%PDF-1.4");
    test_support::write_text(list_left, "Error");
    EXPECT_TRUE(run());
    EXPECT_FALSE(std::filesystem::exists(pdf_left));
    EXPECT_FALSE(std::filesystem::exists(list_left));
    // Shows the path mapping: resultado/A/1.json becomes salida-PDF/A/PDF/1.pdf.
    EXPECT_TRUE(std::filesystem::exists("salida-PDF/A/PDF/1.pdf"));
}

TEST_F(GeneratePdfs, AMissingResultadoIsAnErrorNotice) {
    EXPECT_FALSE(run());
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error",
                                           "No se encontró la carpeta './resultado'."}));
    // The start line is printed before the missing folder is noticed, and nothing follows it.
    EXPECT_EQ(console_.str(), "🚀 Iniciando generación masiva de PDFs con 10 workers...\n");
}

TEST_F(GeneratePdfs, TheWindowsLogoWinsOverTheLogoSetting) {
    write_text("resultado/A/1.json", kResultBytes);
    write_text("ventana.png", "png de la ventana");
    write_text("ajuste.jpg", "jpg del ajuste");
    test_support::set_setting("LOGO", "ajuste.jpg");

    // Three runs over one result file: window logo and setting, setting alone, then neither. An
    // empty path counts as no selection.
    window_.set_logo_path("ventana.png");
    run();
    window_.set_logo_path("");
    run();
    test_support::unset_setting("LOGO");
    run();

    std::vector<test_support::PdfUpload> uploads = service_.uploads();
    // One upload per run, so the index is the run number. It also shows that a result is rendered
    // again although its PDF already exists.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].part("logo_file")->filename, "ventana.png");
    EXPECT_EQ(uploads[1].part("logo_file")->filename, "ajuste.jpg");
    EXPECT_EQ(uploads[2].part("logo_file"), nullptr);
}

TEST_F(GeneratePdfs, TheSubtotalOptionComesFromTheSetting) {
    struct Case {
        std::optional<std::string> setting;
        bool on;
    } cases[] = {
        {"si", true}, {" TRUE ", true}, {"quizás", false}, {"no", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        if (c.setting) {
            test_support::set_setting("SUBTOTAL_INCLUIDO_IVA", *c.setting);
        } else {
            test_support::unset_setting("SUBTOTAL_INCLUIDO_IVA");
        }
        // A run with the option on rewrites the JSON, so both files are restored for each case;
        // otherwise "quizás" would still find the Subsubtotal written by " TRUE ".
        write_text("resultado/A/1.json", kResultBytes);
        write_text("resultado/A/2.json", kResultBytes);
        // The service keeps the uploads of earlier cases; only those from this index on belong to
        // the current one.
        const std::size_t before = service_.upload_count();
        run();
        std::vector<test_support::PdfUpload> uploads = service_.uploads();
        ASSERT_EQ(uploads.size(), before + 2);
        for (std::size_t i = before; i < uploads.size(); ++i) {
            // The option travels twice, in the query and as a form part, and both must agree.
            EXPECT_EQ(uploads[i].query,
                      std::string("subtotal_incluido_iva=") + (c.on ? "true" : "false"));
            EXPECT_EQ(uploads[i].part("subtotal_incluido_iva")->content, c.on ? "true" : "false");
        }
        const std::string rewritten = test_support::read_text("resultado/A/1.json");
        // 121.0 is the item's Importe of 100 plus its 21 percent IVA, which here equals ImpTotal
        // too. With the option off the key must be absent.
        EXPECT_EQ(rewritten.find("\"Subsubtotal\": 121.0") != std::string::npos, c.on)
            << c.setting.value_or("<absent>");
    }
}

TEST_F(GeneratePdfs, TheTestingEnvironmentRendersOnlyItsOwnResultsApart) {
    write_text("resultado/A/1.json", kResultBytes);
    write_text("pruebas/resultado/A/2.json", kResultBytes);
    write_text("pruebas/resultado/A/3-falla.json", kResultBytes);
    window_.testing_ = true;
    EXPECT_FALSE(run());
    // Two uploads for the two files under pruebas/; the production result is not sent.
    ASSERT_EQ(service_.upload_count(), 2u);
    EXPECT_TRUE(std::filesystem::exists("pruebas/salida-PDF/A/PDF/2.pdf"));
    EXPECT_FALSE(std::filesystem::exists("salida-PDF"));
    EXPECT_FALSE(std::filesystem::exists("errores_generacion_pdf.txt"));
    EXPECT_THAT(test_support::read_text("pruebas/errores_generacion_pdf.txt"),
                ::testing::StartsWith("3-falla.json: "));
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{
                    NoticeKind::Warning, "Advertencia",
                    "Se generaron 1 de 2 PDFs. Revise pruebas/errores_generacion_pdf.txt.\n"
                    "Ambiente: PRUEBAS\nGenerados: 1, con error: 1, sin generar: 0 (de 2 "
                    "resultados).\nPDFs en pruebas/salida-PDF/"}));
    EXPECT_EQ(dialogs_.folder_offers,
              std::vector<std::string>{"Abrir carpeta de PDFs|pruebas/salida-PDF"});
    EXPECT_THAT(console_.str(), HasSubstr("Archivo de errores generado: "
                                          "pruebas/errores_generacion_pdf.txt"));

    // Production renders production only; a testing run without testing results says where
    // it looked.
    window_.testing_ = false;
    EXPECT_TRUE(run());
    EXPECT_EQ(service_.upload_count(), 3u);
    EXPECT_TRUE(std::filesystem::exists("salida-PDF/A/PDF/1.pdf"));
    EXPECT_FALSE(std::filesystem::exists("pruebas/salida-PDF/A/PDF/1.pdf"));
    // The production resultado is still there, so the error that follows shows that a testing run
    // does not fall back to it.
    std::filesystem::remove_all("pruebas");
    window_.testing_ = true;
    dialogs_.notices.clear();
    EXPECT_FALSE(run());
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error",
                                           "No se encontró la carpeta './pruebas/resultado'."}));
}

} // namespace
