// Tests of the PDF run against a fake PDF service.

#include "common/error.h"
#include "common/working_folder.h"
#include "pdf/mass_run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_pdf_service.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using test_support::FakePdfService;
using test_support::read_text;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Runs pdf::genacion_masiva_pdf in a temporary folder against a fake HTTP service and checks what
// it leaves behind: console text, result counts, PDFs under salida-PDF and the failure list. A
// fixture test writes files under resultado, adjusts the options, starts the run and then
// inspects; handlers and callbacks have to be in place before the run starts. Expected console
// text is built by helpers that use the same placeholders as the masked report, because timings
// vary. The quoting of service answers is also tested directly, without a run.
const std::string kResultBytes =
    R"({"Request": {"FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [)"
    R"({"IVA": 21, "Importe": 100}]}}}, "CAE": "74123456789012"})";

// The report with its two timing figures replaced by T and V, after checking that each has
// exactly two decimals.
std::string masked(const std::string& report) {
    // A figure with one or three decimals does not match and stays in the text, so the later
    // comparison with the placeholder fails.
    std::string out = std::regex_replace(
        report, std::regex("Tiempo total: [0-9]+\\.[0-9]{2} segundos"), "Tiempo total: T segundos");
    return std::regex_replace(out, std::regex("Velocidad: [0-9]+\\.[0-9]{2} PDFs/segundo"),
                              "Velocidad: V PDFs/segundo");
}

// The folders line as the run prints it: subfolders in directory order.
std::string folders_line() {
    std::string line = "📁 Carpetas encontradas: [";
    bool first = true;
    // The order of a directory iterator is unspecified, so the expected line is read from the same
    // folder instead of being written out. The path is relative: call this while the test's folder
    // is current and its subfolders are unchanged.
    for (const auto& entry : stdfs::directory_iterator("resultado")) {
        if (entry.is_directory()) {
            // Names are put between single quotes with no escaping, so this suits plain names
            // only. The test with quotes and backslashes spells out its own expected lines.
            line += (first ? "'" : ", '") + entry.path().filename().string() + "'";
            first = false;
        }
    }
    return line + "]\n";
}

// The newline at the end of a text adds no empty entry, but blank lines inside are kept:
// "a\n\nb\n" gives three entries. Tests that index or count lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Builds the closing report as it looks after masking. With files found it has nine lines,
// counting the blank one at the start and both rules; with none found the speed line is left out
// and it has eight.
std::string report_tail(std::size_t found, std::size_t made, std::size_t failures) {
    std::string rule(70, '=');
    std::string out = "\n" + rule + "\n⏱️  Tiempo total: T segundos\n📊 Resumen:\n" +
                      "   • Total archivos procesados: " + std::to_string(found) + "\n" +
                      "   • PDFs generados exitosamente: " + std::to_string(made) + "\n" +
                      "   • Errores: " + std::to_string(failures) + "\n";
    if (found > 0) {
        out += "   • Velocidad: V PDFs/segundo\n";
    }
    return out + rule + "\n";
}

// Paths in the tests are relative to the temporary folder, which starts without a resultado
// folder; each test creates what it needs.
class MassRun : public test_support::InTempDir {
protected:
    FakePdfService service_;
    test_support::EnvGuard env_{"SUBTOTAL_INCLUIDO_IVA"};
    std::ostringstream console_;

    void SetUp() override {
        test_support::unset_setting("SUBTOTAL_INCLUIDO_IVA");
        // Result files whose name holds "falla" are refused by the service.
        service_.set_handler([](const test_support::PdfUpload& upload) {
            // An upload that lacks the JSON part is not refused here; it gets the default answer,
            // like a file with an ordinary name.
            const test_support::UploadPart* json = upload.part("json_file");
            if (json != nullptr && json->filename.find("falla") != std::string::npos) {
                // The space before and the newline after the message are deliberate: the expected
                // failure lines hold "Servicio caído" trimmed.
                return test_support::PdfAnswer{500, " Servicio caído\n", "text/plain", {}};
            }
            return test_support::PdfAnswer{};
        });
    }

    // max_workers is left at its default, which the start line prints as 10. The console pointer
    // refers to a fixture member, so the options must not outlive the test.
    pdf::RunOptions options(bool subtotal = false) {
        pdf::RunOptions o;
        o.service = pdf::capture_service_settings(std::nullopt, service_.base_url(), "/pdf/");
        o.subtotal_incluido_iva = subtotal;
        o.console = &console_;
        return o;
    }

    pdf::RunResult run(const pdf::RunOptions& o) { return pdf::genacion_masiva_pdf(o); }
};

// Two orders are at play: the folders line follows the directory, while the work follows code
// points, so "10" comes before "9", and capitals before "a".
TEST_F(MassRun, WorksOnFoldersInCodePointOrderAndPrintsTheReport) {
    for (const char* folder : {"B", "a", "10", "A", "9"}) {
        write_text("resultado/" + std::string(folder) + "/f" + folder + ".json", kResultBytes);
    }
    // This is the folder's one file and its name ends in "Error", so the folder is still visited
    // but has nothing to render.
    write_text("resultado/sin-resultados/7-Error.json", kResultBytes);
    // A file directly under resultado belongs to no folder and is not counted: five are found, not
    // six.
    write_text("resultado/suelto.json", kResultBytes);

    pdf::RunResult result = run(options());

    std::string expected =
        "🚀 Iniciando generación masiva de PDFs con 10 workers...\n" + folders_line();
    for (const char* folder : {"10", "9", "A", "B", "a", "sin-resultados"}) {
        expected += "\n📂 Procesando CUIT representado: " + std::string(folder) + "\n";
        if (std::string(folder) == "sin-resultados") {
            expected += "   ⚠️  No hay archivos JSON para procesar\n";
            continue;
        }
        expected += "   📄 1 archivos JSON encontrados\n"
                    "   ✓ PDF 1/1: f" +
                    std::string(folder) +
                    ".json\n"
                    "   ✅ Completado: 1 PDFs procesados\n";
        EXPECT_EQ(read_text("salida-PDF/" + std::string(folder) + "/PDF/f" + folder + ".pdf"),
                  test_support::kSmallPdf);
    }
    expected += report_tail(5, 5, 0);
    EXPECT_EQ(masked(console_.str()), expected);
    // The expected folders line comes from a helper that reads the disk, so these two checks make
    // sure the helper itself lists the folder without results and leaves out the loose file.
    EXPECT_THAT(folders_line(), HasSubstr("'sin-resultados'"));
    EXPECT_THAT(folders_line(), Not(HasSubstr("suelto")));

    EXPECT_EQ(result.found, 5u);
    EXPECT_EQ(result.made, 5u);
    EXPECT_EQ(result.failures, 0u);
    // The output folder is not created for a folder with nothing to render.
    EXPECT_FALSE(stdfs::exists("salida-PDF/sin-resultados"));
    EXPECT_FALSE(stdfs::exists(common::working_folder::kPdfFailureListFile));
    EXPECT_EQ(service_.upload_count(), 5u);
}

TEST_F(MassRun, CollectsLowerCaseJsonNamesThatDoNotEndInError) {
    // The extension must be lower case, but "error" before it is matched in any case and needs no
    // hyphen: "x-ERROR.json" and "myerror.json" are both left out. "q.json/dentro" makes q.json a
    // folder, and "x.json.tmp-12" merely contains the extension.
    for (const char* name : {"x.json", "x-error.JSON", "x-ERROR.json", "myerror.json", "a.b.json",
                             "nota.txt", "x.json.tmp-12", "respuestas/1.txt", "q.json/dentro"}) {
        write_text("resultado/A/" + std::string(name), kResultBytes);
    }
    std::vector<std::string> names;
    for (const stdfs::path& path : pdf::_iter_json_files("resultado/A")) {
        names.push_back(path.string());
    }
    EXPECT_THAT(names, UnorderedElementsAre("resultado/A/x.json", "resultado/A/a.b.json",
                                            "resultado/A/q.json"));

    pdf::RunResult result = run(options());
    EXPECT_EQ(result.found, 3u);
    EXPECT_EQ(result.made, 2u);
    EXPECT_TRUE(stdfs::exists("salida-PDF/A/PDF/x.pdf"));
    EXPECT_TRUE(stdfs::exists("salida-PDF/A/PDF/a.b.pdf"));
    // A folder named like a result file is collected and fails as a missing file.
    EXPECT_EQ(read_text(common::working_folder::kPdfFailureListFile),
              "q.json: No se encontró el archivo JSON: resultado/A/q.json\n");
    // The number counts finished files, and the three are worked on at the same time, so the
    // failure may come first, second or third.
    EXPECT_THAT(console_.str(),
                testing::ContainsRegex("   ❌ Error [123]/3: q.json - No se encontró el archivo "
                                       "JSON: resultado/A/q.json\n"));
}

TEST_F(MassRun, OneFailureInTheSecondFolderIsListedAndTheRunGoesOn) {
    for (const char* name :
         {"A/a1.json", "A/a2.json", "A/a3.json", "B/b1.json", "B/b2-falla.json", "B/b3.json"}) {
        write_text("resultado/" + std::string(name), kResultBytes);
    }
    std::vector<pdf::FileOutcome> observed;
    pdf::RunOptions o = options();
    // The vector has no lock, so the test relies on the run making these calls one at a time and
    // finishing them before it returns.
    o.on_file_finished = [&](const pdf::FileOutcome& outcome) { observed.push_back(outcome); };

    pdf::RunResult result = run(o);

    EXPECT_EQ(result.found, 6u);
    EXPECT_EQ(result.made, 5u);
    EXPECT_EQ(result.failures, 1u);
    // The list names the file without its folder, and puts the status and the trimmed body of the
    // answer after it.
    EXPECT_EQ(read_text(common::working_folder::kPdfFailureListFile),
              "b2-falla.json: Error al generar el PDF (500): Servicio caído\n");
    // Only the owner may read or write the list.
    EXPECT_EQ(test_support::file_mode(common::working_folder::kPdfFailureListFile), 0600u);
    std::string report = masked(console_.str());
    EXPECT_THAT(report,
                HasSubstr(report_tail(6, 5, 1) +
                          "⚠️  Archivo de errores generado: errores_generacion_pdf.txt\n"));

    // Per folder: the JSON count line, three lines numbered 1/3..3/3 in the order of
    // finishing, then the folder-done line.
    std::vector<std::string> lines = lines_of(report);
    for (const char* folder : {"A", "B"}) {
        auto header = std::find(lines.begin(), lines.end(),
                                std::string("📂 Procesando CUIT representado: ") + folder);
        ASSERT_NE(header, lines.end());
        // The checks below read up to header[5]: the header, the count line, three file lines and
        // the closing line make six. Without this a short report would be read past its end.
        ASSERT_GE(lines.end() - header, 6);
        EXPECT_EQ(header[1], "   📄 3 archivos JSON encontrados");
        std::set<std::string> names;
        for (int k = 1; k <= 3; ++k) {
            std::smatch m;
            // Which file gets which number depends on timing, so the pattern fixes the number k
            // and captures the name, which ends at the first space.
            ASSERT_TRUE(std::regex_match(
                header[1 + k], m,
                std::regex("   (?:✓ PDF|❌ Error) " + std::to_string(k) + "/3: (\\S+)(.*)")))
                << header[1 + k];
            names.insert(m[1]);
            if (m[1] == "b2-falla.json") {
                EXPECT_EQ(header[1 + k], "   ❌ Error " + std::to_string(k) +
                                             "/3: b2-falla.json - Error al generar el PDF (500): "
                                             "Servicio caído");
            }
        }
        // Three distinct names on three lines mean that no file was reported twice and none was
        // missed.
        EXPECT_EQ(names.size(), 3u);
        // The closing line counts the files handled, failures included: folder B also says 3,
        // although one of its renders failed.
        EXPECT_EQ(header[5], "   ✅ Completado: 3 PDFs procesados");
    }

    ASSERT_EQ(observed.size(), 6u);
    for (std::size_t i = 0; i < observed.size(); ++i) {
        // The first three outcomes all belong to A, so B does not start until A has finished.
        EXPECT_EQ(observed[i].folder, i < 3 ? "A" : "B");
        // The count starts again in each folder: the fifth outcome, i = 4, is the second of B and
        // has done = 2.
        EXPECT_EQ(observed[i].done, i % 3 + 1);
        EXPECT_EQ(observed[i].total, 3u);
        EXPECT_EQ(observed[i].ok, observed[i].file != "b2-falla.json");
    }
    EXPECT_FALSE(stdfs::exists("salida-PDF/B/PDF/b2-falla.pdf"));
    EXPECT_TRUE(stdfs::exists("salida-PDF/B/PDF/b3.pdf"));
}

TEST_F(MassRun, EveryRenderFailingListsEveryFile) {
    for (const char* name : {"A/1-falla.json", "A/2-falla.json", "B/3-falla.json"}) {
        write_text("resultado/" + std::string(name), kResultBytes);
    }
    pdf::RunResult result = run(options());
    EXPECT_EQ(result.made, 0u);
    EXPECT_EQ(result.failures, 3u);
    std::vector<std::string> lines =
        lines_of(read_text(common::working_folder::kPdfFailureListFile));
    // The two failures of A may finish in either order, so the whole list is compared without
    // order.
    EXPECT_THAT(
        lines, UnorderedElementsAre("1-falla.json: Error al generar el PDF (500): Servicio caído",
                                    "2-falla.json: Error al generar el PDF (500): Servicio caído",
                                    "3-falla.json: Error al generar el PDF (500): Servicio caído"));
    // B starts after A is done, so its failure is last whatever the timing inside A.
    EXPECT_EQ(lines.back(), "3-falla.json: Error al generar el PDF (500): Servicio caído");
}

// The list is written only when something fails and is not cleared otherwise. After a run without
// failures, the file on disk may therefore still describe an earlier run.
TEST_F(MassRun, ARunWithoutFailuresLeavesAnEarlierFailureListAlone) {
    write_text("resultado/A/1-falla.json", kResultBytes);
    run(options());
    const std::string earlier = read_text(common::working_folder::kPdfFailureListFile);
    // An empty text here would make the comparison at the end prove nothing.
    ASSERT_FALSE(earlier.empty());

    stdfs::remove("resultado/A/1-falla.json");
    write_text("resultado/A/2.json", kResultBytes);
    pdf::RunResult result = run(options());
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(read_text(common::working_folder::kPdfFailureListFile), earlier);
}

TEST_F(MassRun, WithoutResultadoOnlyTheStartLineIsPrinted) {
    pdf::RunOptions o = options();
    // A value other than the default shows that the start line prints the option and not a fixed
    // 10.
    o.max_workers = 4;
    try {
        run(o);
        // Without this line a run that does not throw would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "the run should have stopped";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "No se encontró la carpeta './resultado'.");
    }
    // The start line is printed before the folder is looked for, so it is on the console even when
    // the run throws.
    EXPECT_EQ(console_.str(), "🚀 Iniciando generación masiva de PDFs con 4 workers...\n");
    EXPECT_FALSE(stdfs::exists("salida-PDF"));
    EXPECT_FALSE(stdfs::exists(common::working_folder::kPdfFailureListFile));
}

// The folder exists but has no subfolders, which is not an error: the run returns normally and
// prints a full report, without the speed line because nothing was found.
TEST_F(MassRun, AnEmptyResultadoReportsZeros) {
    stdfs::create_directory("resultado");
    write_text("resultado/suelto.json", kResultBytes);
    pdf::RunResult result = run(options());
    EXPECT_EQ(masked(console_.str()), "🚀 Iniciando generación masiva de PDFs con 10 workers...\n"
                                      "📁 Carpetas encontradas: []\n" +
                                          report_tail(0, 0, 0));
    EXPECT_EQ(result.found, 0u);
    EXPECT_FALSE(stdfs::exists("salida-PDF"));
    EXPECT_EQ(service_.upload_count(), 0u);
}

TEST_F(MassRun, EachWorkerKeepsOneConnectionWithOneUploadAtATime) {
    for (int i = 0; i < 25; ++i) {
        write_text("resultado/A/" + std::to_string(i) + ".json", kResultBytes);
        write_text("resultado/B/" + std::to_string(i) + ".json", kResultBytes);
    }
    // The 20 ms answer keeps uploads open long enough to overlap; with instant answers one worker
    // could finish before the next began.
    service_.set_default_answer(
        {200, test_support::kSmallPdf, "application/pdf", std::chrono::milliseconds(20)});
    // Removes the handler installed by SetUp, so that the delayed default answer is the one given.
    service_.set_handler(nullptr);
    pdf::RunOptions o = options();
    o.max_workers = 3;
    pdf::RunResult result = run(o);
    EXPECT_EQ(result.made, 50u);
    EXPECT_EQ(service_.upload_count(), 50u);
    // Fifty uploads over two folders on at most three connections: workers reuse their connection
    // between files and keep it from one folder to the next.
    EXPECT_LE(service_.connection_count(), 3u);
    EXPECT_LE(service_.max_in_flight(), 3u);
    // Two is the lower limit and not three, because whether all three workers overlap at some
    // moment depends on scheduling.
    EXPECT_GE(service_.max_in_flight(), 2u);
    EXPECT_EQ(service_.max_in_flight_per_connection(), 1u);
}

TEST_F(MassRun, AFolderWithFewerFilesThanWorkersUsesOneConnectionPerFile) {
    write_text("resultado/A/1.json", kResultBytes);
    write_text("resultado/A/2.json", kResultBytes);
    run(options());
    // Ten workers are allowed, but two files need no more than two connections. One worker may
    // take both files, so a single connection is also right.
    EXPECT_LE(service_.connection_count(), 2u);
}

TEST_F(MassRun, TransportFailuresAreListedWithoutTheQueryString) {
    write_text("resultado/A/1.json", kResultBytes);
    pdf::RunOptions o = options();
    // Nothing is expected to listen on port 1, so the connection fails at once. The path is not
    // given either, and the "/pdf/" in the expected message is the default one.
    o.service = pdf::capture_service_settings(std::nullopt, "http://127.0.0.1:1", std::nullopt);
    pdf::RunResult result = run(o);
    EXPECT_EQ(result.failures, 1u);
    std::string list = read_text(common::working_folder::kPdfFailureListFile);
    EXPECT_EQ(list, "1.json: Falló la solicitud a http://127.0.0.1:1/pdf/: no se pudo conectar "
                    "con el servidor.\n");
}

TEST_F(MassRun, AnOutputFolderThatCannotBeMadeStopsTheRun) {
    write_text("resultado/A/1.json", kResultBytes);
    // A regular file takes the name of the output folder, so no folder can be created below it.
    write_text("salida-PDF", "un archivo, no una carpeta");
    try {
        run(options());
        ADD_FAILURE() << "the run should have stopped";
    } catch (const common::Error& e) {
        // This failure ends the whole run with an exception instead of being listed against one
        // file, since every file of the folder would meet it.
        EXPECT_THAT(e.what(), HasSubstr("No se pudo crear la carpeta salida-PDF/A/PDF"));
    }
    // The exception leaves before the summary is printed, and the next check shows that the output
    // folder is made before anything is uploaded.
    EXPECT_THAT(console_.str(), Not(HasSubstr("Resumen")));
    EXPECT_EQ(service_.upload_count(), 0u);
}

TEST_F(MassRun, TheFoldersLineQuotesNamesLikeTexts) {
    write_text("resultado/d'Ana/1.json", kResultBytes);
    // The folder is named a\b, with a single backslash. It is empty, yet it is still listed.
    stdfs::create_directories("resultado/a\\b");
    run(options());
    std::vector<std::string> lines = lines_of(console_.str());
    ASSERT_GE(lines.size(), 2u);
    // A name with a single quote is put in double quotes, and a backslash is doubled inside the
    // usual single quotes. Both orders are accepted because the directory decides which comes
    // first.
    EXPECT_THAT(lines[1], testing::AnyOf("📁 Carpetas encontradas: [\"d'Ana\", 'a\\\\b']",
                                         "📁 Carpetas encontradas: ['a\\\\b', \"d'Ana\"]"));
    EXPECT_TRUE(stdfs::exists("salida-PDF/d'Ana/PDF/1.pdf"));
}

TEST_F(MassRun, FollowsLinksToFolders) {
    write_text("otros/1.json", kResultBytes);
    stdfs::create_directory("resultado");
    // The target is resolved from the folder that holds the link, so "../otros" means otros beside
    // resultado. Links to folders are followed, unlike links to files, which the run refuses.
    stdfs::create_directory_symlink("../otros", "resultado/L");
    pdf::RunResult result = run(options());
    EXPECT_EQ(result.made, 1u);
    EXPECT_TRUE(stdfs::exists("salida-PDF/L/PDF/1.pdf"));
}

TEST_F(MassRun, AStopHandsNoFurtherFileAndReportsTheCountsReached) {
    // One worker: the stop asked while the third upload is at the service lets it finish and
    // hands out nothing after it; folder B is never started.
    for (int i = 1; i <= 10; ++i) {
        write_text("resultado/A/" + std::to_string(i) + ".json", kResultBytes);
    }
    write_text("resultado/B/b.json", kResultBytes);
    // Atomic because the fake service sets it while handling an upload and the run reads it
    // through stop_requested.
    std::atomic<bool> stop{false};
    std::atomic<int> arrived{0};
    service_.set_handler([&](const test_support::PdfUpload&) {
        if (++arrived == 3) {
            stop = true;
        }
        return test_support::PdfAnswer{};
    });
    std::vector<std::string> started;
    pdf::RunOptions o = options();
    o.max_workers = 1;
    o.stop_requested = [&] { return stop.load(); };
    o.on_folder_started = [&](const std::string& folder, std::size_t files) {
        started.push_back(folder + ":" + std::to_string(files));
    };

    pdf::RunResult result = run(o);

    EXPECT_EQ(service_.upload_count(), 3u);
    EXPECT_TRUE(result.stopped);
    // Only folders that were started count as found: the 10 of A, but not the file of B. That file
    // appears in not_reached, where 7 + 1 covers everything left undone.
    EXPECT_EQ(result.found, 10u);
    EXPECT_EQ(result.made, 3u);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(result.not_reached, 7u + 1u); // the rest of A and all of B
    EXPECT_FALSE(result.failure_list_written);
    EXPECT_EQ(started, std::vector<std::string>{"A:10"});
    std::size_t pdfs = 0;
    for (const auto& entry : stdfs::directory_iterator("salida-PDF/A/PDF")) {
        pdfs += entry.path().extension() == ".pdf" ? 1 : 0;
    }
    EXPECT_EQ(pdfs, 3u);
    EXPECT_FALSE(stdfs::exists("salida-PDF/B"));
    EXPECT_FALSE(stdfs::exists(common::working_folder::kPdfFailureListFile));

    std::vector<std::string> lines = lines_of(masked(console_.str()));
    auto header = std::find(lines.begin(), lines.end(), "📂 Procesando CUIT representado: A");
    // Five lines and then the nine of the report leave no room for a "Completado" line: a folder
    // cut short does not get one.
    ASSERT_EQ(lines.end() - header, 5 + 9); // header, count, 3 renders, then the report
    EXPECT_EQ(header[1], "   📄 10 archivos JSON encontrados");
    for (int k = 1; k <= 3; ++k) {
        // The order of files within a folder is not fixed, so only the start of each line, up to
        // the name, is checked.
        EXPECT_THAT(header[1 + k], testing::StartsWith("   ✓ PDF " + std::to_string(k) + "/10: "));
    }
    // The last render line must be followed directly by the report, which still gives 10 as the
    // total although only 3 were made.
    EXPECT_THAT(masked(console_.str()), testing::EndsWith(".json\n" + report_tail(10, 3, 0)));
}

TEST_F(MassRun, RendersInFlightAtTheStopFinishAndAreListed) {
    // Two workers, both uploads in flight when the stop is asked; the second to arrive fails.
    for (int i = 1; i <= 10; ++i) {
        write_text("resultado/A/" + std::to_string(i) + ".json", kResultBytes);
    }
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable both_in;
    // Guarded by the mutex. It only grows, so it counts arrivals, and a third upload would raise
    // it to 3.
    int in_flight = 0;
    service_.set_handler([&](const test_support::PdfUpload& upload) {
        std::unique_lock lock(mutex);
        // The first upload waits, releasing the mutex, until the second one arrives. The second
        // sets the stop before either is answered, so no worker can become free and take another
        // file before the stop is visible.
        if (++in_flight == 2) {
            stop = true;
            both_in.notify_all();
            return test_support::PdfAnswer{500, "lleno", "text/plain", {}};
        }
        // Bounded: a run that never sends the second upload fails the counts below instead.
        both_in.wait_for(lock, std::chrono::seconds(20), [&] { return in_flight >= 2; });
        (void)upload;
        return test_support::PdfAnswer{};
    });
    std::vector<pdf::FileOutcome> observed;
    pdf::RunOptions o = options();
    o.max_workers = 2;
    o.stop_requested = [&] { return stop.load(); };
    o.on_file_finished = [&](const pdf::FileOutcome& outcome) { observed.push_back(outcome); };

    pdf::RunResult result = run(o);

    EXPECT_EQ(service_.upload_count(), 2u);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.found, 10u);
    EXPECT_EQ(result.made, 1u);
    EXPECT_EQ(result.failures, 1u);
    EXPECT_EQ(result.not_reached, 8u);
    EXPECT_TRUE(result.failure_list_written);
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(observed[1].done, 2u);
    EXPECT_EQ(observed[1].total, 10u);
    // Either upload may finish first, so the failed file is found by its flag and not by its
    // position.
    const std::string& failed = observed[0].ok ? observed[1].file : observed[0].file;
    EXPECT_EQ(read_text(common::working_folder::kPdfFailureListFile),
              failed + ": Error al generar el PDF (500): lleno\n");
    EXPECT_THAT(
        masked(console_.str()),
        testing::EndsWith(report_tail(10, 1, 1) +
                          "⚠️  Archivo de errores generado: errores_generacion_pdf.txt\n"));
    // Both workers finished what they had, but eight files were left, so the folder is not
    // reported as completed.
    EXPECT_THAT(console_.str(), Not(HasSubstr("Completado")));
}

TEST_F(MassRun, AStopBeforeTheFirstFolderRendersNothing) {
    write_text("resultado/A/1.json", kResultBytes);
    pdf::RunOptions o = options();
    // The stop is already asked for at the first check. The folders are still listed, but none is
    // announced or counted as found; their three files appear only as not reached.
    o.stop_requested = [] { return true; };
    write_text("resultado/B/2.json", kResultBytes);
    write_text("resultado/B/3.json", kResultBytes);
    pdf::RunResult result = run(o);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.not_reached, 3u);
    EXPECT_EQ(service_.upload_count(), 0u);
    // The helper reads the disk again here, which works because the run leaves the folders under
    // resultado unchanged.
    EXPECT_EQ(masked(console_.str()), "🚀 Iniciando generación masiva de PDFs con 10 workers...\n" +
                                          folders_line() + report_tail(0, 0, 0));
    EXPECT_FALSE(stdfs::exists("salida-PDF"));
}

TEST_F(MassRun, AFailureQuotesAtMost500CharactersOfTheAnswerAndNoSecretOfTheUpload) {
    test_support::EnvGuard keys{"API_KEY_FACTURADOR", "API_KEY_CERTIFICADOR"};
    test_support::set_setting("API_KEY_FACTURADOR", "clave-facturador-secreta");
    test_support::set_setting("API_KEY_CERTIFICADOR", "clave/certificador");
    const std::string token =
        "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iVVRGLTgiIHN0YW5kYWxvbmU9Inll";
    const std::string sign = "Fk2v/Lz+OXW8E1u7Qe9dQ4a3Vc0NwXi6k4i+xkTAb/0=";
    write_text("resultado/A/1.json", R"({"Request": {"Auth": {"Token": ")" + token +
                                         R"(", "Sign": ")" + sign +
                                         R"(", "Cuit": "20111111112"}}, "CAE": "74123456789012"})");
    // The service answers with the upload it received, then the keys, then a long tail; the
    // sign once as it is and once with "/" escaped as some JSON writers do.
    std::string escaped_sign = sign;
    // After the insertion the slash sits at at + 1, so the search resumes at at + 2. In "a/b" the
    // slash moves from 1 to 2 and the next search starts at 3; resuming at at + 1 would find the
    // same slash forever.
    for (std::size_t at = escaped_sign.find('/'); at != std::string::npos;
         at = escaped_sign.find('/', at + 2)) {
        escaped_sign.insert(at, "\\");
    }
    service_.set_handler([&](const test_support::PdfUpload& upload) {
        return test_support::PdfAnswer{
            500,
            "eco: " + upload.part("json_file")->content + " " + escaped_sign +
                " clave-facturador-secreta clave/certificador " + std::string(2000, 'x'),
            "text/plain",
            {}};
    });

    pdf::RunResult result = run(options());

    EXPECT_EQ(result.failures, 1u);
    const std::string list = read_text(common::working_folder::kPdfFailureListFile);
    // The console and the list are written separately, so each is searched for each secret, in
    // both spellings of the sign.
    for (const std::string& shown : {console_.str(), list}) {
        for (const std::string& secret :
             {token, sign, escaped_sign, std::string("clave-facturador-secreta"),
              std::string("clave/certificador")}) {
            EXPECT_THAT(shown, Not(HasSubstr(secret)));
        }
        // Only the values are replaced; the field names around them stay, so the quote still shows
        // what the service sent back.
        EXPECT_THAT(shown, HasSubstr(R"("Token": "[oculto]", "Sign": "[oculto]")"));
    }
    const std::string prefix = "1.json: Error al generar el PDF (500): ";
    ASSERT_THAT(list, testing::StartsWith(prefix + "eco: {"));
    // Drops the fixed start of the line and the newline at its end, leaving just the quoted
    // answer.
    const std::string quote = list.substr(prefix.size(), list.size() - prefix.size() - 1);
    EXPECT_THAT(quote, testing::EndsWith("xxx…"));
    std::size_t chars = 0;
    for (unsigned char c : quote) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts
        // characters. The ellipsis is three bytes but counts once, which makes 501 for a quote of
        // 500.
        chars += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    EXPECT_EQ(chars, pdf::kAnswerQuoteChars + 1); // and the ellipsis
}

TEST_F(MassRun, BigAndMixedFailureBodiesAreQuotedInUtf8AndTheRunGoesOn) {
    // 8 MB of UTF-8 text; only its first 64 KiB are kept, and its quote is 500 characters.
    std::string big;
    while (big.size() < 8'000'000) {
        // The literal is split because a hexadecimal escape takes in every hex digit that follows,
        // and the "a" after \xAD would become part of it. Each piece is 6 characters in 7 bytes.
        big += "Luc\xC3\xAD"
               "a ";
    }
    // A UTF-8 message with the first bytes of a JPEG logo echoed after it.
    const std::string mixed = "No se pudo dibujar el logo de Luc\xC3\xAD"
                              "a: \xFF\xD8\xFF";
    service_.set_handler([&](const test_support::PdfUpload& upload) {
        const std::string& name = upload.part("json_file")->filename;
        if (name.find("grande") != std::string::npos) {
            return test_support::PdfAnswer{500, big, "text/plain; charset=utf-8", {}};
        }
        if (name.find("mixto") != std::string::npos) {
            return test_support::PdfAnswer{422, mixed, "text/plain", {}};
        }
        return test_support::PdfAnswer{};
    });
    for (const char* name : {"1-grande.json", "2.json", "3-mixto.json", "4-grande.json"}) {
        write_text("resultado/A/" + std::string(name), kResultBytes);
    }

    pdf::RunResult result = run(options());

    EXPECT_EQ(result.found, 4u);
    EXPECT_EQ(result.made, 1u);
    EXPECT_EQ(result.failures, 3u);
    EXPECT_TRUE(stdfs::exists("salida-PDF/A/PDF/2.pdf"));
    // 83 × 6 = 498 characters, and two more reach the limit of 500, so the cut falls after "Lu".
    std::string quote; // 83 times "Lucía " and "Lu": 500 characters
    for (int i = 0; i < 83; ++i) {
        quote += "Luc\xC3\xAD"
                 "a ";
    }
    quote += "Lu\xE2\x80\xA6"; // "…"
    // Two cuts show here: the ellipsis for the quote limited to 500 characters, and then the mark
    // that the answer itself was not kept whole.
    const std::string big_line = "Error al generar el PDF (500): " + quote + pdf::kCutAnswerMark;
    // The valid "í" stays as it is, while the three bytes that are not UTF-8 are read as Latin-1:
    // FF, D8 and FF become ÿ, Ø and ÿ, two bytes each in UTF-8.
    const std::string mixed_line = "Error al generar el PDF (422): No se pudo dibujar el logo de "
                                   "Luc\xC3\xAD"
                                   "a: \xC3\xBF\xC3\x98\xC3\xBF";
    EXPECT_THAT(lines_of(read_text(common::working_folder::kPdfFailureListFile)),
                UnorderedElementsAre("1-grande.json: " + big_line, "3-mixto.json: " + mixed_line,
                                     "4-grande.json: " + big_line));
    EXPECT_THAT(console_.str(), HasSubstr(" - " + mixed_line + "\n"));
    EXPECT_THAT(console_.str(), HasSubstr(" - " + big_line + "\n"));
}

TEST_F(MassRun, NeverFollowsALinkNorReadsAFileLargerThanTheServiceTakes) {
    write_text("secreto.txt", "contenido que no es de la carpeta");
    write_text("resultado/A/bueno.json", kResultBytes);
    stdfs::create_symlink("../../secreto.txt", "resultado/A/enlace.json");
    // This device never reaches an end, so a run that opened the link and read until the end would
    // not finish.
    stdfs::create_symlink("/dev/zero", "resultado/A/cero.json");
    {
        // Sparse: one byte over the limit costs no disk.
        write_text("resultado/A/grande.json", "");
        // One byte over 16 MiB is reported as 17 MiB: the size is rounded up, so the message never
        // seems to say that a file at the limit was refused.
        ASSERT_EQ(
            ::truncate("resultado/A/grande.json", static_cast<off_t>(pdf::kMaxResultFileBytes + 1)),
            0);
    }
    // Both modes must refuse the same files, because the subtotal rewriter works on the result
    // file as well.
    for (bool subtotal : {false, true}) {
        // Empties the console between passes; otherwise the messages of the first pass would
        // satisfy the checks of the second.
        console_.str("");
        pdf::RunResult result = run(options(subtotal));
        // Links and the oversized file are collected like the rest and fail one by one, so they
        // count as found and the good file is still rendered.
        EXPECT_EQ(result.found, 4u);
        EXPECT_EQ(result.made, 1u);
        EXPECT_EQ(result.failures, 3u);
        EXPECT_THAT(console_.str(), HasSubstr(" - No se lee resultado/A/enlace.json: es un enlace "
                                              "simbólico; se omite.\n"));
        EXPECT_THAT(console_.str(), HasSubstr(" - No se lee resultado/A/cero.json: es un enlace "
                                              "simbólico; se omite.\n"));
        EXPECT_THAT(console_.str(),
                    HasSubstr(" - No se lee resultado/A/grande.json: pesa 17 MiB, "
                              "más que los 16 MiB que acepta el servicio de PDF.\n"));
    }
    // Only the regular file went to the service, and the subtotal rewriter left the link's
    // target alone.
    ASSERT_EQ(service_.upload_count(), 2u);
    for (const test_support::PdfUpload& upload : service_.uploads()) {
        EXPECT_EQ(upload.part("json_file")->filename, "bueno.json");
    }
    EXPECT_EQ(read_text("secreto.txt"), "contenido que no es de la carpeta");
    // Writing a new file over the name would have replaced the link, so the link must still be
    // there.
    EXPECT_TRUE(stdfs::is_symlink("resultado/A/enlace.json"));
}

// Spaces at the ends are trimmed and the limit counts characters: 499 x and "ñ" make 500
// characters in 501 bytes and stay whole, while one more letter brings the ellipsis. A secret of 8
// letters is hidden wherever it occurs, also with its slashes escaped, but one of 3 letters is
// not. The flag decides a final lone byte C3: dropped when the body was cut, read as "Ã" when it
// was not.
TEST(QuotedAnswer, CutsAtACharacterAndHidesOnlySecretsLongEnough) {
    struct Case {
        std::string body;
        std::vector<std::string> secrets;
        std::string quoted;
        bool cut = false; // the body is the head of a longer one
    } cases[] = {
        {"  sin secretos \n", {"abcdefgh"}, "sin secretos"},
        {"t=abcdefgh; t2=abcdefgh", {"abcdefgh"}, "t=[oculto]; t2=[oculto]"},
        {"corto abc", {"abc"}, "corto abc"}, // too short to be looked for
        {"a\\/b\\/cdef y a/b/cdef", {"a/b/cdef"}, "[oculto] y [oculto]"},
        {std::string(499, 'x') + "ñ", {}, std::string(499, 'x') + "ñ"},
        {std::string(499, 'x') + "ñz", {}, std::string(499, 'x') + "ñ…"},
        {std::string(600, 'x'), {}, std::string(500, 'x') + "…"},
        {"\xF1"
         "and\xFA",
         {},
         "ñandú"}, // Latin-1 read as such
        // UTF-8 stays UTF-8 beside bytes that are not: never "LucÃ­a".
        {"Luc\xC3\xAD"
         "a \xFF",
         {},
         "Luc\xC3\xAD"
         "a \xC3\xBF"},
        // A body cut inside a character: the cut character is left out, not read as Latin-1.
        {"Luc\xC3\xAD"
         "a \xC3",
         {},
         "Luc\xC3\xAD"
         "a",
         true},
        {"Luc\xC3\xAD"
         "a \xC3",
         {},
         "Luc\xC3\xAD"
         "a \xC3\x83"},
        {"Luc\xC3\xAD"
         "a \xE2\x82",
         {},
         "Luc\xC3\xAD"
         "a",
         true},
    };
    for (const Case& c : cases) {
        // The failure message shows only the first 40 bytes of the body, since some bodies have
        // hundreds.
        EXPECT_EQ(pdf::_quoted_answer(c.body, c.secrets, c.cut), c.quoted) << c.body.substr(0, 40);
    }
}

} // namespace
