// Tests of quenfa-cli pdfs.

#include "tests/cli/run_cli.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/fake_server.h"
#include "tests/support/gate.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_cli;
using test_support::write_text;
using ::testing::ElementsAre;

// Runs quenfa-cli pdfs against a fake PDF service inside the test and checks the exit code, both
// streams, the uploads received and the PDFs written. A test writes .env and result files under
// resultado/<folder>/, starts the command and then looks in salida-PDF/<folder>/PDF/. The settings
// are removed from the environment first, so each test decides what comes from there and what from
// .env. The tests cover a full path from facturar to PDF, failed renders, unwritable reports, the
// choice of environment, precedence of settings and a stop by Ctrl-C.
const std::string kResultBytes =
    R"({"Request": {"FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [)"
    R"({"IVA": 21, "Importe": 100}]}}}, "CAE": "74123456789012"})";

// Replaces the two figures that change from run to run, so the rest of the report can be compared
// exactly: "Tiempo total: 0.42 segundos" becomes "Tiempo total: T segundos". The patterns demand
// two decimals; a figure in another format stays as it is and makes the comparison fail.
std::string masked(const std::string& report) {
    std::string out = std::regex_replace(
        report, std::regex("Tiempo total: [0-9]+\\.[0-9]{2} segundos"), "Tiempo total: T segundos");
    return std::regex_replace(out, std::regex("Velocidad: [0-9]+\\.[0-9]{2} PDFs/segundo"),
                              "Velocidad: V PDFs/segundo");
}

// Common ground of the pdfs tests: a temporary directory, an environment without the settings and
// a PDF service. GoogleTest builds a new fixture for each test, so the uploads are counted from
// zero.
class CliPdfs : public test_support::InTempDir {
protected:
    // Holds the same eleven names that SetUp unsets. Keep both lists in step when the command
    // starts to read another setting.
    test_support::EnvGuard env_{"PDF_API_URL",
                                "PDF_API_ENDPOINT",
                                "JSON_FILE_FALLBACK_ENCODING",
                                "LOGO",
                                "SUBTOTAL_INCLUIDO_IVA",
                                "URL_FACTURADOR",
                                "MAIL_FACTURADOR",
                                "API_KEY_FACTURADOR",
                                "CUIT_REPRESENTANTE",
                                "TESTING",
                                "TYS_FILE"};
    test_support::FakePdfService pdf_service_;

    void SetUp() override {
        // A PDF_API_URL in the environment wins over the one in .env, so a value left over from
        // the developer's shell would send the uploads elsewhere.
        for (const char* key :
             {"PDF_API_URL", "PDF_API_ENDPOINT", "JSON_FILE_FALLBACK_ENCODING", "LOGO",
              "SUBTOTAL_INCLUIDO_IVA", "URL_FACTURADOR", "MAIL_FACTURADOR", "API_KEY_FACTURADOR",
              "CUIT_REPRESENTANTE", "TESTING", "TYS_FILE"}) {
            test_support::unset_setting(key);
        }
    }
};

TEST_F(CliPdfs, RendersWhatFacturarWroteAndPrintsTheReport) {
    test_support::FakeServer invoicing;
    // The first invoice is issued, the second is rejected (its result file ends in "Error").
    auto answered = std::make_shared<int>(0);
    // The counter is shared through a pointer, so copies of the handler count in the same place.
    invoicing.set_handler([answered](const test_support::RecordedRequest&) {
        // The first request makes the count 1 and gets a CAE; the second makes it 2 and gets null,
        // the rejection.
        bool second = ++*answered == 2;
        return test_support::CannedAnswer{
            200, R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
                 R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": 4, )"
                 R"("CAE": )" +
                     std::string(second ? "null" : "\"74000000000001\"") + "}}}}}}}}"};
    });
    // The service address ends in a slash here and has none in the other tests; the command must
    // cope with both.
    write_text(".env", "URL_FACTURADOR=" + invoicing.base_url() +
                           "\nMAIL_FACTURADOR=yo@estudio.com\nAPI_KEY_FACTURADOR=K1\n"
                           "CUIT_REPRESENTANTE=20999999999\nPDF_API_URL=" +
                           pdf_service_.base_url() + "/\n");
    write_text("planilla.csv", invoice_sheet::pipe_csv({invoice_sheet::clean_row({{"ID", "1"}}),
                                                        invoice_sheet::clean_row({{"ID", "2"}})}));
    // One rejection: facturar exits 1.
    ASSERT_EQ(
        run_cli({"facturar", "--yes", "--token", "T", "--sign", "S", "planilla.csv"}).exit_code, 1);

    std::vector<std::string> results;
    // The folder bears another CUIT than CUIT_REPRESENTANTE, 20999999999, so it doesn't come from
    // that setting.
    for (const auto& entry : fs::directory_iterator("resultado/20111111112")) {
        results.push_back(entry.path().filename().string());
    }
    // Stops the test here if a file is missing, since results[0] is read below.
    ASSERT_EQ(results.size(), 2u);
    // Directory iteration has no fixed order; sorting puts the file of invoice 1 first.
    std::sort(results.begin(), results.end());
    const std::string issued = results[0]; // "1-...-.json"; "2-...-Error.json" is skipped
    ASSERT_EQ(issued.substr(0, 2), "1-");

    test_support::CliResult r = run_cli({"pdfs"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The rejected invoice's file isn't counted at all: neither as an error nor in the total,
    // which is 1 although the folder holds two files.
    EXPECT_EQ(r.err, "Éxito: PDFs generados exitosamente.\nAmbiente: PRODUCCIÓN\nGenerados: 1, con "
                     "error: 0, sin generar: 0 (de 1 resultado).\nPDFs en salida-PDF/\n");
    const std::string rule(70, '=');
    EXPECT_EQ(masked(r.out), "🚀 Iniciando generación masiva de PDFs con 10 workers...\n"
                             "📁 Carpetas encontradas: ['20111111112']\n"
                             "\n"
                             "📂 Procesando CUIT representado: 20111111112\n"
                             "   📄 1 archivos JSON encontrados\n"
                             "   ✓ PDF 1/1: " +
                                 issued +
                                 "\n"
                                 "   ✅ Completado: 1 PDFs procesados\n"
                                 "\n" +
                                 rule +
                                 "\n"
                                 "⏱️  Tiempo total: T segundos\n"
                                 "📊 Resumen:\n"
                                 "   • Total archivos procesados: 1\n"
                                 "   • PDFs generados exitosamente: 1\n"
                                 "   • Errores: 0\n"
                                 "   • Velocidad: V PDFs/segundo\n" +
                                 rule + "\n");
    ASSERT_EQ(pdf_service_.upload_count(), 1u);
    // The service must receive the result file byte for byte as facturar wrote it.
    EXPECT_EQ(pdf_service_.uploads()[0].part("json_file")->content,
              read_text("resultado/20111111112/" + issued));
    // The PDF keeps the name of its result; taking off 5 characters drops ".json" before ".pdf" is
    // added.
    EXPECT_EQ(
        read_text("salida-PDF/20111111112/PDF/" + issued.substr(0, issued.size() - 5) + ".pdf"),
        test_support::kSmallPdf);
}

TEST_F(CliPdfs, FailedRendersExitOneAfterTheWarning) {
    write_text(".env", "PDF_API_URL=" + pdf_service_.base_url() + "\n");
    write_text("resultado/A/1.json", kResultBytes);
    // The status and the body of this answer both turn up in the line of the error file checked
    // below.
    pdf_service_.set_default_answer({503, "Mantenimiento", "text/plain", {}});
    test_support::CliResult r = run_cli({"pdfs"});
    EXPECT_EQ(r.exit_code, 1);
    // Failed renders give a warning, not "Error:", yet the exit code is still 1.
    EXPECT_EQ(r.err, "Advertencia: Se generaron 0 de 1 PDFs. Revise errores_generacion_pdf.txt.\n"
                     "Ambiente: PRODUCCIÓN\nGenerados: 0, con error: 1, sin generar: 0 (de 1 "
                     "resultado).\nPDFs en salida-PDF/\n");
    EXPECT_EQ(read_text("errores_generacion_pdf.txt"),
              "1.json: Error al generar el PDF (503): Mantenimiento\n");
}

TEST_F(CliPdfs, AReportThatCannotBeWrittenExitsOneWithTheMessageNotSuccess) {
    write_text(".env", "PDF_API_URL=" + pdf_service_.base_url() + "\n");
    write_text("resultado/A/1.json", kResultBytes);
    using Output = test_support::CliProcess::Output;
    // Three ways for standard output to fail: a pipe without a reader, a full disk and a closed
    // stream. All must end in the same message.
    for (Output output : {Output::ClosedPipe, Output::FullDisk, Output::ClosedOutput}) {
        const int which = static_cast<int>(output);
        // Without this, the PDF of an earlier round would satisfy the last check of the loop.
        fs::remove_all("salida-PDF");
        test_support::CliProcess cli({"pdfs"}, output);
        test_support::CliResult r = cli.wait();
        EXPECT_EQ(r.exit_code, 1) << which << " (141 is SIGPIPE)";
        // The counts still say one PDF made and no errors: the lost report alone causes the exit
        // code 1.
        EXPECT_EQ(r.err, "Error: No se pudo escribir el informe de la generación de PDFs (¿se "
                         "cerró la tubería o el archivo de destino?); el informe está "
                         "incompleto.\nAmbiente: PRODUCCIÓN\nGenerados: 1, con error: 0, sin "
                         "generar: 0 (de 1 resultado).\nPDFs en salida-PDF/\n")
            << which;
        // The render itself went well, and nothing of the report went into it.
        EXPECT_EQ(read_text("salida-PDF/A/PDF/1.pdf"), test_support::kSmallPdf) << which;
    }
}

TEST_F(CliPdfs, TheEnvironmentComesFromTheOptionElseFromTesting) {
    // The two trees use different folder and file names, so the path of the PDF tells which one
    // was read.
    write_text("resultado/A/1.json", kResultBytes);
    write_text("pruebas/resultado/B/2.json", kResultBytes);
    struct Case {
        std::string env_line; // appended to .env
        std::vector<std::string> args;
        const char* pdf; // the one PDF this run makes
    };
    // Without option or TESTING the run is production. TESTING=si switches to pruebas/, and
    // --no-testing or --testing overrules the setting in either direction.
    const Case cases[] = {
        {"", {"pdfs"}, "salida-PDF/A/PDF/1.pdf"},
        {"TESTING=si\n", {"pdfs"}, "pruebas/salida-PDF/B/PDF/2.pdf"},
        {"TESTING=si\n", {"pdfs", "--no-testing"}, "salida-PDF/A/PDF/1.pdf"},
        {"", {"pdfs", "--testing"}, "pruebas/salida-PDF/B/PDF/2.pdf"},
    };
    // The service's count runs on through the cases, so the expected value goes 1, 2, 3, 4:
    // exactly one new upload per run.
    std::size_t uploads = 0;
    for (const Case& c : cases) {
        // Cases one and three make the same PDF, as do two and four; both output folders go first
        // so that a leftover can't pass for a new file.
        fs::remove_all("salida-PDF");
        fs::remove_all("pruebas/salida-PDF");
        write_text(".env", "PDF_API_URL=" + pdf_service_.base_url() + "\n" + c.env_line);
        test_support::CliResult r = run_cli(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(pdf_service_.upload_count(), ++uploads) << c.pdf;
        EXPECT_TRUE(fs::exists(c.pdf)) << c.pdf;
    }
}

TEST_F(CliPdfs, AMissingResultadoExitsOneWithTheErrorNotice) {
    test_support::CliResult r = run_cli({"pdfs"});
    EXPECT_EQ(r.exit_code, 1);
    // The opening line is printed before the missing folder is noticed, so standard output isn't
    // empty even in this failure.
    EXPECT_EQ(r.out, "🚀 Iniciando generación masiva de PDFs con 10 workers...\n");
    EXPECT_EQ(r.err, "Error: No se encontró la carpeta './resultado'.\n");
}

TEST_F(CliPdfs, BadUsageExitsTwo) {
    // Among these are a surplus argument, an option without its value and an option given twice.
    for (std::vector<std::string> args : {std::vector<std::string>{"pdfs", "extra"},
                                          {"pdfs", "--logo"},
                                          {"pdfs", "--logo", "a.png", "--logo", "b.png"},
                                          {"pdfs", "--subtotal"}}) {
        test_support::CliResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_NE(r.err.find("quenfa-cli pdfs"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    // Bad usage must be found before the output folder is created.
    EXPECT_FALSE(fs::exists("salida-PDF"));
}

TEST_F(CliPdfs, CapturesTheServiceSettingsBeforeLoadingTheFileWithOverride) {
    // The address in the environment wins over the file; the encoding comes from the file
    // because the environment has none; LOGO and the subtotal option are read after the file
    // was loaded with override.
    test_support::set_setting("PDF_API_URL", pdf_service_.base_url().c_str());
    test_support::set_setting("LOGO", "entorno.png");
    // The file names an address other than the fake service's. Uploads that reach the service
    // therefore prove that the value from the environment was used.
    write_text(".env", "PDF_API_URL=http://127.0.0.1:1\nPDF_API_ENDPOINT=render\n"
                       "JSON_FILE_FALLBACK_ENCODING=latin-1\nLOGO=archivo.png\n"
                       "SUBTOTAL_INCLUIDO_IVA=no\n");
    write_text("entorno.png", "e");
    write_text("archivo.png", "a");
    write_text("opcion.jpg", "o");
    // The lone byte 0x81 isn't valid UTF-8, which forces the fallback encoding. In Latin-1 it is
    // U+0081, written in UTF-8 as C2 81, the two bytes expected in the upload below.
    write_text("resultado/A/1.json", "{\"x\": \"\x81\"}");

    EXPECT_EQ(run_cli({"pdfs"}).exit_code, 0);
    // The same settings with --logo: the option must beat both LOGO values.
    EXPECT_EQ(run_cli({"pdfs", "--logo", "opcion.jpg"}).exit_code, 0);

    std::vector<test_support::PdfUpload> uploads = pdf_service_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    // The endpoint is set as "render", without a slash; the command has to put one between address
    // and endpoint.
    EXPECT_EQ(uploads[0].path, "/render");
    EXPECT_EQ(uploads[0].query, "subtotal_incluido_iva=false");
    EXPECT_EQ(uploads[0].part("json_file")->content, "{\"x\": \"\xC2\x81\"}");
    // Unlike the address, the logo comes from the file even though the environment has
    // entorno.png.
    EXPECT_EQ(uploads[0].part("logo_file")->filename, "archivo.png");
    EXPECT_EQ(uploads[1].part("logo_file")->filename, "opcion.jpg");
}

} // namespace

namespace {

TEST_F(CliPdfs, CtrlCLetsTheRendersInFlightFinishAndStartsNoOther) {
    write_text(".env", "PDF_API_URL=" + pdf_service_.base_url() + "\n");
    // Four times as many files as workers, so 30 are still waiting when the signal comes.
    for (int i = 0; i < 40; ++i) {
        write_text("resultado/A/" + std::to_string(i) + ".json", kResultBytes);
    }
    // The ten first uploads (one per worker) wait at the gate until Ctrl-C was handled.
    auto gate = std::make_shared<test_support::Gate>();
    // Each upload blocks in pass() until the gate opens, which keeps it in flight. The captured
    // pointer keeps the gate alive for as long as the handler exists.
    pdf_service_.set_handler([gate](const test_support::PdfUpload&) {
        gate->pass();
        return test_support::PdfAnswer{};
    });
    // With its output in files, standard error can be read from .cli-err while the process is
    // still running.
    test_support::CliProcess cli({"pdfs"}, test_support::CliProcess::Output::Files);
    // Waits at most 2000 x 10 ms, about 20 seconds, so a command that never gets to ten uploads
    // can't hang the test.
    for (int i = 0; i < 2000 && pdf_service_.upload_count() < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pdf_service_.upload_count() != 10u) {
        // FAIL leaves the test at once, so the gate has to open first or the waiting handlers
        // would stay blocked.
        gate->open();
        FAIL() << pdf_service_.upload_count() << " uploads in flight instead of 10";
    }
    cli.send_signal(SIGINT);
    // The notice shows that the command has handled the signal. Opening the gate sooner could free
    // a worker to take the next file before the stop, and the count of 10 would no longer hold.
    for (int i = 0; i < 2000 && read_text(".cli-err").find("Deteniendo") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate->open();
    test_support::CliResult r = cli.wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Still ten after the workers were freed: none of them took another file.
    EXPECT_EQ(pdf_service_.upload_count(), 10u);
    std::size_t made = 0;
    for (const auto& entry : fs::directory_iterator("salida-PDF/A/PDF")) {
        // Each PDF is complete; the stop leaves no partial file behind.
        EXPECT_EQ(read_text(entry.path()), test_support::kSmallPdf) << entry.path();
        ++made;
    }
    EXPECT_EQ(made, 10u);
    // The two figures add up to the total: 10 made and 30 not processed out of 40.
    EXPECT_NE(r.err.find("Advertencia: Se generaron 10 de 40 PDFs: la generación se detuvo y 30 "
                         "archivos no se procesaron.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("   • PDFs generados exitosamente: 10\n"), std::string::npos) << r.out;
}

} // namespace
