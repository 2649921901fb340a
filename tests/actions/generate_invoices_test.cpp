/*
 * Drives actions::generate_invoices from a sheet on disk to the files and notices it leaves. A
 * test writes facturas.csv or a workbook into its temporary working folder, queues what the fake
 * service will answer and what the scripted user will reply, runs the action, and then compares
 * notices, questions, received requests and files. The window, dialogs and server live in the
 * fixture, so their recorded history and the journal emisiones.sqlite build up over several runs
 * within one test; request counts are therefore running totals unless a test takes a baseline.
 * Replies have to be queued before the run that uses them. A second run over the same sheet may
 * meet the guard against issuing twice, which takes its reply from a separate queue of choices.
 */
#include "actions/generate_invoices.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/working_folder.h"
#include "facturador/journal/journal.h"
#include "facturador/run.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/raw_server.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::FakeServer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// Puts the given members at the depth where the action looks for an invoice's number and CAE. The
// text opens eight objects and the tail closes the same eight, so `detail_members` must be a
// comma-separated member list without braces of its own.
std::string answer_with_detail(const std::string& detail_members) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {)" +
           detail_members + "}}}}}}}}";
}

// `number` becomes CbteDesde, which later shows up in the result file's name: issued(11) for ID 1
// gives "1-30712345678-1-3-11-.json". The CAE is the same for every number, so tests that must
// tell two issues apart write their own body.
CannedAnswer issued(int number) {
    return {200, answer_with_detail(R"("CbteDesde": )" + std::to_string(number) +
                                    R"(, "CAE": "74000000000001")")};
}

// Also sent with status 200: the null CAE makes it a rejection, not the HTTP status. The number is
// still present, so the result file is named with it and ends in "Error".
CannedAnswer rejected(int number) {
    return {200, answer_with_detail(R"("CbteDesde": )" + std::to_string(number) +
                                    R"(, "CAE": null, "Observaciones": "Rechazada")")};
}

// A sheet with one kept line per ID (at rate 21 %), `cuit` issuing each.
std::string sheet(std::initializer_list<std::pair<std::string, std::string>> ids_and_cuits,
                  const std::string& facturar = "si") {
    // Only the ID, the issuer and the mark are set here. Two rows with the same CUIT therefore
    // differ in nothing but their ID, which the duplicate guard does not compare; tests that need
    // distinct invoices give them distinct CUITs.
    std::vector<invoice_sheet::Row> rows;
    for (const auto& [id, cuit] : ids_and_cuits) {
        rows.push_back(
            invoice_sheet::row({{"ID", id}, {"CUIT Representado", cuit}, {"Facturar", facturar}}));
    }
    return invoice_sheet::pipe_csv(rows);
}

// Also the name of the subfolder under resultado/ and facturasRequest/ where this issuer's files
// go.
const char* const kCuit = "20111111112";

// Names only, subfolders included, so a folder of raw answers appears as "respuestas". A missing
// folder gives an empty list, the same as an empty one.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// No workbook conversion ("temp_from_excel-XXXXXX.csv") is left in the working folder.
bool no_conversion_left() {
    // Looks in the current directory, which the fixture has made the test's own. `rfind(prefix, 0)
    // == 0` is a starts-with test: it tries position 0 only.
    for (const auto& entry : fs::directory_iterator(".")) {
        if (entry.path().filename().string().rfind("temp_from_excel", 0) == 0) {
            return false;
        }
    }
    return true;
}

// A notice without the lines every end of a run adds ("\nAmbiente: ..." on), which the tests
// of the end notice check whole.
RecordedNotice without_tally(RecordedNotice notice) {
    // Cuts from the first match to the end of the text, so whatever follows the counts goes too. A
    // notice without that line comes back unchanged.
    const std::size_t at = notice.text.find("\nAmbiente: ");
    if (at != std::string::npos) {
        notice.text.erase(at);
    }
    return notice;
}

// The expected paths are relative, so the tests depend on the base class having made a temporary
// folder the working one. SetUp leaves a window that can issue; a test then changes only what it
// is about.
class GenerateInvoices : public test_support::InTempDir {
protected:
    // The folder's own journal.
    test_support::FolderJournal folder_journal_;
    // Names the settings that SetUp and the tests below change: the service address, its endpoint
    // and the certificate bundle.
    test_support::EnvGuard env_{"URL_FACTURADOR", "ENDPOINT_FACTURADOR", "CURL_CA_BUNDLE"};
    FakeServer server_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;

    void SetUp() override {
        // The surplus slashes must not reach the service: the first test expects the path to be
        // exactly /api/v1/factura/.
        common::settings::set("URL_FACTURADOR", server_.base_url() + "//");
        common::settings::unset("ENDPOINT_FACTURADOR");
        // Plus and ampersand have a meaning of their own in a query string, so this address shows
        // whether the mail reaches the service intact. The key and mail are also what the
        // transport tests search for in notices.
        window_.mail_ = "a+b&c@mail.com";
        window_.api_key_ = "SECRET-KEY";
        window_.cuit_ = "20999999999";
        window_.token_ = "TOKEN";
        window_.sign_ = "SIGN";
        window_.csv_ = "facturas.csv";
    }

    // Queues the reply to the confirmation behind any replies already waiting, then runs. A test
    // that needs different replies in a fixed order, such as yes and then no, queues them itself
    // and calls the action directly. If the run stops before asking, the reply stays in the queue.
    void run(bool answer = true) {
        dialogs_.answers.push_back(answer);
        actions::generate_invoices(window_, dialogs_);
    }

    // With no notice recorded this gives an empty one, so a comparison fails with a readable
    // difference instead of reading the end of an empty vector.
    RecordedNotice last_notice() const {
        return dialogs_.notices.empty() ? RecordedNotice{} : dialogs_.notices.back();
    }
};

TEST_F(GenerateInvoices, ThreeInvoicesWithTheSecondRejected) {
    // Three invoices of two issuers: the confirmation counts both, and the files have to land in
    // two folders.
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", "27333333334"}}));
    server_.push_answer(issued(11));
    server_.push_answer(rejected(12));
    server_.push_answer(issued(13));
    run();

    ASSERT_EQ(dialogs_.questions.size(), 1u);
    // Only the beginning is compared; the lines on the total and the check that follow are covered
    // by TheConfirmationSaysWhatWillBeSent.
    EXPECT_EQ(dialogs_.questions[0].rfind("Confirmación|¿Está seguro de que desea generar las "
                                          "facturas?\nArchivo: facturas.csv\nAmbiente: "
                                          "PRODUCCIÓN\nFacturas: 3 de 2 representados\n",
                                          0),
              0u)
        << dialogs_.questions[0];
    // A rejection does not stop the run: invoice 3 is sent after invoice 2 is refused, which gives
    // 2 issued, 1 rejected and none unsent.
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "Error al generar algunas facturas. Revise error.txt.\nAmbiente: "
                              "PRODUCCIÓN\nEmitidas: 2, rechazadas: 1, con resultado "
                              "desconocido: 0, omitidas: 0, sin enviar: 0.\nResultados en "
                              "resultado/"}));
    EXPECT_EQ(dialogs_.folder_offers,
              std::vector<std::string>{"Abrir carpeta de resultados|resultado"});
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    // The name joins ID, the invoice's own data, the number from the answer and a last part that
    // is empty when there is a CAE and "Error" when there is none. So 11 gives "-11-.json" and the
    // rejected 12 gives "-12-Error.json".
    EXPECT_EQ(files_in("resultado/20111111112"),
              (std::vector<std::string>{"1-30712345678-1-3-11-.json",
                                        "2-30712345678-1-3-12-Error.json"}));
    EXPECT_EQ(files_in("resultado/27333333334"),
              std::vector<std::string>{"3-30712345678-1-3-13-.json"});
    EXPECT_EQ(files_in("facturasRequest/20111111112"),
              (std::vector<std::string>{"1-request.json", "2-request.json"}));
    // The request carries the Token and Sign, so only the owner may read or write it.
    EXPECT_EQ(test_support::file_mode("facturasRequest/20111111112/1-request.json"), 0600u);

    // The request file is the document in the indented layout; the result file is the
    // answer decoded and written again in the same layout.
    const std::string request = read_text("facturasRequest/20111111112/1-request.json");
    EXPECT_EQ(request.rfind("{\n    \"Auth\": {\n        \"Token\": \"TOKEN\",\n", 0), 0u)
        << request;
    // Layout is the only difference allowed: parsed and written compactly, the file must equal the
    // bytes the service received.
    EXPECT_EQ(common::json::write_compact(common::json::parse(request)),
              server_.requests()[0].body);
    EXPECT_EQ(read_text("resultado/20111111112/2-30712345678-1-3-12-Error.json"),
              common::json::write_indented(common::json::parse(rejected(12).body)));

    // Checked with ASSERT before the loop, since a loop over too few requests would pass without
    // checking anything.
    ASSERT_EQ(server_.request_count(), 3u);
    for (const auto& request_seen : server_.requests()) {
        EXPECT_EQ(request_seen.path, "/api/v1/factura/");
        EXPECT_EQ(request_seen.query,
                  "mail=a+b&c@mail.com&api_key=SECRET-KEY&cuit_representante=20999999999");
    }
    // Each invoice on a connection of its own: a dropped one is never replayed by libcurl.
    EXPECT_EQ(server_.connection_count(), 3u);
}

TEST_F(GenerateInvoices, AnswerShapesGiveTheirNamesAndEmptyCaeCountsAsIssued) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}}));
    // Valid JSON without the detail part: neither number nor CAE is found, so both places in the
    // name read "Error". Status 500 does not stop the run, because the answer could be decoded.
    server_.push_answer({500, R"({"error": "sin detalle"})"});
    // An empty CAE is still a string that is present, so this invoice gets the name of an issued
    // one and stays out of error.txt.
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": 5, "CAE": "")")});
    // The number arrives as text and keeps its leading zeros in the name. There is no CAE member
    // at all, which counts as a rejection just as null does.
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": "0006")")});
    run();
    EXPECT_EQ(
        files_in("resultado/20111111112"),
        (std::vector<std::string>{"1-30712345678-1-3-Error-Error.json", "2-30712345678-1-3-5-.json",
                                  "3-30712345678-1-3-0006-Error.json"}));
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n1\n3\n");
}

TEST_F(GenerateInvoices, AnAnswerThatIsNotJsonIsKeptRawAndNamedAsPossiblyIssued) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    const std::string page = "<html><body>Bad gateway</body></html>";
    // An undecodable answer leaves the outcome unknown: the service may have issued the invoice
    // before something else answered. The run must stop here and keep the bytes, unlike with a
    // rejection.
    server_.push_answer({502, page, "text/html"});
    run();
    EXPECT_EQ(without_tally(last_notice()),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "La respuesta del servicio de facturación para la factura 1 no es "
                              "JSON válido (estado HTTP 502): la factura puede haber sido "
                              "emitida. Verifique en el servicio antes de volver a enviarla. La "
                              "respuesta recibida quedó guardada en "
                              "resultado/20111111112/respuestas/1-1.txt."}));
    // Invoice 2 was not sent. Its missing request file, checked below, shows that the run stopped
    // before preparing it.
    EXPECT_EQ(server_.request_count(), 1u);
    // No result file, not even an empty one: a result file exists whole or not at all.
    EXPECT_EQ(files_in("resultado/20111111112"), std::vector<std::string>{"respuestas"});
    EXPECT_EQ(read_text("resultado/20111111112/respuestas/1-1.txt"), page);
    EXPECT_EQ(test_support::file_mode("resultado/20111111112/respuestas/1-1.txt"), 0600u);
    EXPECT_FALSE(fs::exists("facturasRequest/20111111112/2-request.json"));
    // No invoice was rejected, so the heading for unknown outcomes follows the title directly. An
    // ID under that heading must be checked with the service before it is sent again.
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\nFacturas con resultado desconocido "
              "(verificar antes de reenviar):\n1\n");

    // A later raw answer for the same ID is kept beside the first.
    server_.push_answer({200, "tampoco"});
    // The first run left invoice 1 without an outcome and issued nothing with a CAE, so the only
    // yes queued is the one run() adds for the confirmation.
    dialogs_.choices.push_back(1); // "Emitir todas"
    run();
    EXPECT_EQ(read_text("resultado/20111111112/respuestas/1-1.txt"), page);
    // The part after the dash counts the raw answers kept for the ID: 1-1.txt from the first run,
    // 1-2.txt from this one. Neither may overwrite the other, since each may be the only trace of
    // an issued invoice.
    EXPECT_EQ(read_text("resultado/20111111112/respuestas/1-2.txt"), "tampoco");
}

TEST_F(GenerateInvoices, StopAfterARejectionStillListsIt) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}}));
    server_.push_answer(rejected(1));
    // Invoice 1 is rejected and the run goes on; invoice 2 gets an answer that cannot be read and
    // the run stops. The list has to hold both, under their own headings, though the run did not
    // reach its end.
    server_.push_answer({200, "not json"});
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\n1\nFacturas con resultado desconocido "
              "(verificar antes de reenviar):\n2\n");
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(GenerateInvoices, AnInvoiceWhoseAnswerDidNotArriveWholeIsNamedAndNeverResent) {
    using Act = test_support::RawServer::Act;
    // One way for the connection to fail after the request was delivered, with the wording the
    // notice must use for it.
    struct Case {
        Act act;
        const char* reason;
        std::string kept; // what the notice adds about the bytes that arrived
    };
    // What the partial answer is expected to deliver: the first half of the body, which is
    // compared below with the saved file.
    const std::string half = issued(12).body.substr(0, issued(12).body.size() / 2);
    const Case cases[] = {
        {Act::Close, "el servidor cerró la conexión sin responder", ""},
        {Act::Partial, "la respuesta llegó incompleta",
         " La respuesta recibida quedó guardada en resultado/20111111112/respuestas/2-1.txt."},
    };
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}}));
    for (const Case& c : cases) {
        // A new server for each case, so its request count starts at zero and its queue holds only
        // this case's answers.
        test_support::RawServer raw;
        raw.push({Act::Answer, 200, issued(11).body});
        raw.push({c.act, 200, issued(12).body});
        // Gives invoice 3 a good answer if it is sent by mistake. The count would then be 3 and
        // the test would fail at the count instead of at some connection error.
        raw.set_default({Act::Answer, 200, issued(13).body});
        common::settings::set("URL_FACTURADOR", raw.base_url());
        run();
        EXPECT_EQ(without_tally(last_notice()),
                  (RecordedNotice{NoticeKind::Error, "Error",
                                  std::string("La factura 2 puede haber sido emitida: no llegó la "
                                              "respuesta completa del servicio (") +
                                      c.reason +
                                      "). Verifique en el servicio antes de volver a enviarla." +
                                      c.kept}));
        // When the server closes without a byte there is nothing to save, so only the partial case
        // has a file to check.
        if (!c.kept.empty()) {
            EXPECT_EQ(read_text("resultado/20111111112/respuestas/2-1.txt"), half);
        }
        // Invoice 2 reached the service once; invoice 3 was never sent.
        EXPECT_EQ(raw.request_count(), 2u) << c.reason;
        EXPECT_EQ(read_text("error.txt"),
                  "Error en las siguientes IDs de facturas:\nFacturas con resultado desconocido "
                  "(verificar antes de reenviar):\n2\n");
        // The sorted list puts "1-..." before "respuestas", so the first entry is invoice 1's
        // result whether or not raw answers were kept.
        EXPECT_EQ(files_in("resultado/20111111112")[0], "1-30712345678-1-3-11-.json");
        // The next case must start as a first run. Deleting the journal alone is not enough: a run
        // that finds no journal takes issued invoices back in from the result files and would ask
        // about invoice 1.
        fs::remove_all("resultado");
        fs::remove("emisiones.sqlite");
    }
}

TEST_F(GenerateInvoices, AResultFileHoldingACaeIsNeverReplaced) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    server_.push_answer(issued(11));
    server_.push_answer(rejected(12));
    run();
    const std::string first = read_text("resultado/20111111112/1-30712345678-1-3-11-.json");
    // The same numbers again: the issued invoice's file stays, the rejection's is replaced.
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": 11, "CAE": "74000000000002")")});
    server_.push_answer(rejected(12));
    dialogs_.choices.push_back(1);    // "Emitir todas"
    // Invoice 1 already has a CAE, so sending everything asks a second time. Two replies are
    // needed, and as both are yes their order does not matter.
    dialogs_.answers.push_back(true); // (the confirmation is run()'s)
    run();                            // and yes once more
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": 11, "CAE": "74000000000003")")});
    server_.push_answer(rejected(12));
    dialogs_.choices.push_back(1);
    dialogs_.answers.push_back(true);
    run();
    // A file with a CAE stays and the newcomer gets "-2", then "-3", before the extension. The
    // rejection has no CAE to lose and is overwritten, so there is one file for it after three
    // runs. "-11--2.json" sorts before "-11-.json" because a dash comes before a full stop.
    EXPECT_EQ(files_in("resultado/20111111112"),
              (std::vector<std::string>{
                  "1-30712345678-1-3-11--2.json", "1-30712345678-1-3-11--3.json",
                  "1-30712345678-1-3-11-.json", "2-30712345678-1-3-12-Error.json"}));
    EXPECT_EQ(read_text("resultado/20111111112/1-30712345678-1-3-11-.json"), first);
    // The third CAE must be in the file numbered 3; the right set of names alone would not show
    // which answer went where.
    EXPECT_NE(
        read_text("resultado/20111111112/1-30712345678-1-3-11--3.json").find("74000000000003"),
        std::string::npos);
}

// The question of the duplicate guard as ScriptedDialogs records it.
std::string earlier_question(size_t issued, size_t total, size_t unknown,
                             const std::string& environment = "PRODUCCIÓN") {
    return "Facturas ya emitidas|" + std::to_string(issued) + " de las " + std::to_string(total) +
           " facturas ya fueron emitidas con CAE y " + std::to_string(unknown) +
           " quedaron sin respuesta en una ejecución anterior (mismo CUIT, receptor, fecha, "
           "importes e ítems). ¿Omitirlas y emitir solo las nuevas?\nAmbiente: " +
           environment + "|Omitir/Emitir todas/Cancelar|0";
}

TEST_F(GenerateInvoices, ARerunAsksOnceAndSendsOnlyWhatWasNotIssued) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}}));
    // Two issuers make the two invoices different to the guard, so both are recorded as separate
    // emissions even though they receive the same number.
    server_.set_default_answer(issued(11));
    run();
    ASSERT_EQ(server_.request_count(), 2u);
    EXPECT_EQ(test_support::file_mode("emisiones.sqlite"), 0600u);

    dialogs_.choices.push_back(0); // "Omitir"
    run();
    // Both invoices have a CAE from the first run, so the question says 2 of 2 and the request
    // count below stays at 2.
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(2, 2, 0));
    EXPECT_EQ(dialogs_.choice_details.back(), "Ya emitidas con CAE: 1, 2");
    EXPECT_EQ(server_.request_count(), 2u);
    // Nothing issued: never "exitosamente".
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Information, "Emisión terminada",
                              "No se emitió ninguna factura: las 2 ya estaban emitidas.\n"
                              "Ambiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con resultado "
                              "desconocido: 0, omitidas: 2, sin enviar: 0.\nResultados en "
                              "resultado/"}));

    // One new invoice in the sheet: only it goes.
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}, {"3", "20444444445"}}));
    dialogs_.choices.push_back(0);
    run();
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(2, 3, 0));
    ASSERT_EQ(server_.request_count(), 3u);
    // Finding the new issuer in the third request proves which invoice was sent; the count alone
    // would also be right if an old one had gone.
    EXPECT_NE(server_.requests()[2].body.find("20444444445"), std::string::npos);

    // "Cancelar" sends nothing and says nothing more.
    const size_t notices = dialogs_.notices.size();
    // The confirmation has already been answered with yes by the time this choice is made, so
    // cancelling has to hold even after that.
    dialogs_.choices.push_back(2);
    run();
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(dialogs_.notices.size(), notices);

    // "Emitir todas" asks once more, "No" first, naming how many would be issued again.
    dialogs_.choices.push_back(1);
    dialogs_.answers.push_back(true);  // the confirmation
    dialogs_.answers.push_back(false); // "Emitir todas" once more
    // Called directly because the two replies differ: run() would add its yes after the no. Three
    // invoices have a CAE by now, the third from the run that added it to the sheet, and that is
    // the number the question names.
    actions::generate_invoices(window_, dialogs_);
    EXPECT_EQ(dialogs_.questions.back(),
              "Emitir todas|Ambiente: PRODUCCIÓN\nSe emitirán por segunda vez 3 facturas que ya "
              "tienen CAE. ¿Emitirlas igual?");
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_EQ(dialogs_.notices.size(), notices);

    // On yes it sends everything, as a run without the guard does.
    dialogs_.choices.push_back(1);
    // One yes here and one from run() cover the confirmation and the second question. All three
    // invoices go, which takes the total from 3 to 6.
    dialogs_.answers.push_back(true);
    run();
    EXPECT_EQ(server_.request_count(), 6u);
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Information, "Éxito",
                              "Facturas generadas exitosamente.\nAmbiente: PRODUCCIÓN\nEmitidas: "
                              "3, rechazadas: 0, con resultado desconocido: 0, omitidas: 0, sin "
                              "enviar: 0.\nResultados en resultado/"}));
}

TEST_F(GenerateInvoices, TwoIdenticalInvoicesAreToldApartByCount) {
    // Same CUIT, receiver, date, amounts and items: one fingerprint for both.
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    server_.set_default_answer(issued(11));
    run();
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    // The journal holds this fingerprint once and the sheet holds it twice, so one occurrence is
    // left out and one is new. The question says 1 of 2, and a single request follows, the second
    // in total. A guard that only asked whether the fingerprint is known would drop both.
    dialogs_.choices.push_back(0);
    run();
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(1, 2, 0));
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(GenerateInvoices, AnAnswerThatNeverCameIsReportedByTheNextRun) {
    using Act = test_support::RawServer::Act;
    test_support::RawServer raw;
    // Three outcomes from one run: invoice 1 is answered, invoice 2 is received but not answered,
    // and invoice 3 is not sent because the run stops.
    raw.push({Act::Answer, 200, issued(11).body});
    raw.push({Act::Close});
    raw.set_default({Act::Answer, 200, issued(13).body});
    common::settings::set("URL_FACTURADOR", raw.base_url());
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}, {"3", "20444444445"}}));
    run();
    EXPECT_EQ(raw.request_count(), 2u);
    // Leaving out covers the unanswered invoice as well as the issued one, since sending it again
    // could issue it twice.
    dialogs_.choices.push_back(0);
    run();
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(1, 3, 1));
    EXPECT_EQ(dialogs_.choice_details.back(),
              "Ya emitidas con CAE: 1\nSin respuesta (verificar en el servicio): 2");
    // Only invoice 3, never sent before, goes.
    ASSERT_EQ(raw.request_count(), 3u);
    EXPECT_NE(raw.request_bodies()[2].find("20444444445"), std::string::npos);
}

TEST_F(GenerateInvoices, ResultFilesOfAFolderWithoutJournalAreTakenIn) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}}));
    // The service echoes the request it received under "Request", before its answer.
    int answered = 0;
    // Three requests reach this handler over the two runs: the first is issued as 11, the second
    // rejected, the third issued as 13. The counter is captured by reference and outlives both
    // runs.
    server_.set_handler([&](const test_support::RecordedRequest& request) {
        CannedAnswer answer = ++answered == 2 ? rejected(12) : issued(10 + answered);
        // Places the received body in front of the answer's own members: `substr(1)` drops the
        // answer's opening brace, which the new text has already supplied. The result file then
        // holds both the document sent and its outcome.
        answer.body = R"({"Request": )" + request.body + ", " + answer.body.substr(1);
        return answer;
    });
    run();
    // Only the journal goes; the result files stay and are what the next run can learn from.
    fs::remove("emisiones.sqlite");
    // The issued invoice is known again from its result file; the rejected one is not.
    dialogs_.choices.push_back(0);
    run();
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(1, 2, 0));
    ASSERT_EQ(server_.request_count(), 3u);
    EXPECT_NE(server_.requests()[2].body.find("27333333334"), std::string::npos);
}

// Another run in this folder holding invoices of the sheet: those `issued` are issued, those
// `unknown` were sent without an answer, and those `taken` it claims just before this run's
// turn comes to them (after the guard's question).
struct OtherRun {
    std::set<std::string> issued, unknown, taken;
};

// A monitor that lets the other run claim an invoice of `other.taken` as its turn comes.
class ClaimingMonitor : public actions::RunMonitor {
public:
    // Keeps references, not copies, so the case, the invoices and the journal must outlive the
    // monitor. The test declares them in that order for this reason.
    ClaimingMonitor(const OtherRun& other, std::vector<facturador::PreparedInvoice>& invoices,
                    facturador::Journal& journal)
        : other_(other), invoices_(invoices), journal_(journal) {}
    // Runs when an invoice's turn comes, before the run has claimed it. Claiming here makes the
    // run find the entry already in the journal, as if another process had been faster.
    void invoice_starting(const facturador::InvoiceProgress& progress) override {
        if (other_.taken.count(progress.id) != 0) {
            claim(progress.id);
        }
    }
    // Makes the claim from the invoice's own prepared record, document and ticket, so the entry
    // has the same fingerprint and occurrence that the run under test will compute. Calling it
    // directly imitates an earlier run; calling it from invoice_starting imitates one at the same
    // moment.
    facturador::Claim claim(const std::string& id) {
        for (const facturador::PreparedInvoice& invoice : invoices_) {
            if (invoice.id == id) {
                facturador::ClaimRequest request;
                request.cuit = invoice.record.CUIT_Representado;
                request.id = id;
                // A pointer into the prepared invoice, so `invoices_` must not change while the
                // claim is being made.
                request.document = &*invoice.document;
                request.print = invoice.ticket.print;
                request.occurrence = invoice.ticket.occurrence;
                request.fresh_above = invoice.ticket.in_sheet;
                return journal_.claim(request);
            }
        }
        // Records a failure without leaving the function. The macros that also return cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "no invoice " << id;
        return {};
    }

private:
    const OtherRun& other_;
    std::vector<facturador::PreparedInvoice>& invoices_;
    facturador::Journal& journal_;
};

// One row of the table below. In the last two rows one invoice does get issued, which is the
// difference between ending with "Emisión terminada" and ending with "Éxito".
struct NothingIssuedCase {
    OtherRun other;
    std::string notice; // the end notice's title and text
};

TEST_F(GenerateInvoices, EndNoticesCountInvoicesOtherRunsIssuedLeftUnknownOrTook) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}, {"3", "20444444445"}}));
    // The end of the first case's notice, where all three invoices were claimed at their turn.
    // They are listed apart from those left out, because the user had no say in them.
    const std::string taken_by_other =
        "\nNo se enviaron 3 facturas que el registro de emisiones ya tenía al llegar su turno (en "
        "curso / resultado desconocido: 1, 2, 3).";
    // The sets are in the order issued, unknown, taken. The breakdown in brackets after "omitidas"
    // appears only when some had no answer: two issued give a plain "2", while one unknown gives
    // "1 (ya emitidas: 0, sin respuesta: 1)". The part on invoices taken by another run appears
    // only when there are any.
    const std::vector<NothingIssuedCase> cases = {
        {{{}, {}, {"1", "2", "3"}},
         "Emisión terminada|No se emitió ninguna factura: las 3 fueron tomadas por otra "
         "emisión.\nAmbiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con resultado desconocido: "
         "0, omitidas: 0, tomadas por otra emisión: 3, sin enviar: 0.\nResultados en resultado/" +
             taken_by_other},
        {{{}, {"1", "2", "3"}, {}},
         "Emisión terminada|No se emitió ninguna factura: las 3 quedaron sin respuesta en una "
         "ejecución anterior (verificar en el servicio).\nAmbiente: PRODUCCIÓN\nEmitidas: 0, "
         "rechazadas: 0, con resultado desconocido: 0, omitidas: 3 (ya emitidas: 0, sin "
         "respuesta: 3), sin enviar: 0.\nResultados en resultado/"},
        {{{"1"}, {"2"}, {"3"}},
         "Emisión terminada|No se emitió ninguna factura: 1 ya estaba emitida, 1 quedó sin "
         "respuesta en una ejecución anterior (verificar en el servicio) y 1 fue tomada por otra "
         "emisión.\nAmbiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con resultado desconocido: "
         "0, omitidas: 2 (ya emitidas: 1, sin respuesta: 1), tomadas por otra emisión: 1, sin "
         "enviar: 0.\nResultados en resultado/\nNo se enviaron 1 facturas que el registro de "
         "emisiones ya tenía al llegar su turno (en curso / resultado desconocido: 3)."},
        {{{"1", "2"}, {}, {}},
         "Éxito|Facturas generadas exitosamente.\nAmbiente: PRODUCCIÓN\nEmitidas: 1, "
         "rechazadas: 0, con resultado desconocido: 0, omitidas: 2, sin enviar: 0.\nResultados "
         "en resultado/"},
        {{{}, {"1"}, {"3"}},
         "Éxito|Facturas generadas exitosamente.\nAmbiente: PRODUCCIÓN\nEmitidas: 1, "
         "rechazadas: 0, con resultado desconocido: 0, omitidas: 1 (ya emitidas: 0, sin "
         "respuesta: 1), tomadas por otra emisión: 1, sin enviar: 0.\nResultados en "
         "resultado/\nNo se enviaron 1 facturas que el registro de emisiones ya tenía al llegar "
         "su turno (en curso / resultado desconocido: 3)."},
    };
    server_.set_default_answer(issued(11));
    for (const NothingIssuedCase& c : cases) {
        // A case must find neither result files nor journal of the one before, or the guard would
        // count them.
        fs::remove_all("resultado");
        // SQLite may leave its write-ahead log and shared-memory file beside the database. An old
        // log next to a new database would mix two cases, so the three names go together.
        for (const char* name :
             {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            fs::remove(name);
        }
        // The server serves all the cases, so the requests of this one are counted as a
        // difference.
        const std::size_t requests = server_.request_count();
        {
            // Prepared from the same file and credentials as the run under test, so the claims
            // match its invoices. The enclosing block destroys the monitor and closes this journal
            // before the next case deletes the files.
            std::vector<facturador::PreparedInvoice> invoices = facturador::read_and_prepare(
                "facturas.csv", {window_.mail_, window_.api_key_, window_.cuit_, window_.token_,
                                 window_.sign_, false});
            std::unique_ptr<facturador::Journal> journal = facturador::open_journal(
                facturador::configured_journal_place(), facturador::JournalUse::Run);
            ClaimingMonitor other(c.other, invoices, *journal);
            for (const std::string& id : c.other.issued) {
                // A claim followed by an answer with a CAE is what a finished emission leaves in
                // the journal.
                journal->record_answer(other.claim(id).entry, {facturador::EntryState::Issued, "11",
                                                               "74000000000001", "", ""});
            }
            for (const std::string& id : c.other.unknown) {
                // A claim without an answer stands for a run that sent the invoice and never
                // learned the outcome.
                other.claim(id);
            }
            // The guard asks only about what is in the journal when the run begins. In the first
            // case the claims come later, so no choice is queued for it.
            if (!c.other.issued.empty() || !c.other.unknown.empty()) {
                dialogs_.choices.push_back(0); // "Omitir"
            }
            // Hands the run the monitor that makes the late claims. The issued and unknown ones
            // have been made above, before the run starts.
            actions::InlineRunHost host(other);
            dialogs_.answers.push_back(true);
            actions::generate_invoices(window_, dialogs_, &host);
        }
        EXPECT_EQ(last_notice().title + "|" + last_notice().text, c.notice);
        // What none of the three sets holds has to be sent. With one invoice in each set this is 3
        // - 1 - 1 - 1 = 0; with two issued it is 3 - 2 = 1.
        EXPECT_EQ(server_.request_count() - requests,
                  3 - c.other.issued.size() - c.other.unknown.size() - c.other.taken.size());
    }
}

TEST_F(GenerateInvoices, AJournalThatCannotBeWrittenStopsBeforeAnyRequest) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    server_.set_default_answer(issued(11));
    run();
    // Its write-ahead log cannot be created.
    fs::create_directories("emisiones.sqlite-wal/x");
    run();
    // Still the one request of the first run. An invoice must be in the journal before it is sent,
    // or a later run could not know about it, so a journal that cannot take the entry means no
    // sending.
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_NE(last_notice().text.find("registro de emisiones emisiones.sqlite"), std::string::npos)
        << last_notice().text;
}

TEST_F(GenerateInvoices, AnsweringNoTouchesNothing) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    // The list of an earlier run. Declining must leave it in place, as it may be the only note of
    // what still has to be looked into.
    write_text("error.txt", "Error en las siguientes IDs de facturas:\n9\n");
    run(false);
    EXPECT_TRUE(dialogs_.notices.empty());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n9\n");
    EXPECT_FALSE(fs::exists("facturasRequest"));
}

TEST_F(GenerateInvoices, AnEarlierFailureListStaysUntilARunSendsAnInvoice) {
    // An earlier run's list, naming an invoice whose outcome is unknown.
    const std::string earlier = "Error en las siguientes IDs de facturas:\nFacturas con "
                                "resultado desconocido (verificar antes de reenviar):\n9\n";
    write_text("error.txt", earlier);
    // Nothing marked: nothing is sent, and the list stays.
    write_text("facturas.csv", sheet({{"1", kCuit}}, "no"));
    run();
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Information, "Emisión terminada",
                              "No se emitió ninguna factura: la planilla no tiene facturas para "
                              "emitir.\nAmbiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con "
                              "resultado desconocido: 0, omitidas: 0, sin enviar: 0.\nResultados "
                              "en resultado/"}));
    EXPECT_EQ(read_text("error.txt"), earlier);
    // Folders for results appear only once there is something to send.
    EXPECT_FALSE(fs::exists("resultado"));
    // A run that sends goes with its own list, or none.
    server_.set_default_answer(issued(11));
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    run();
    ASSERT_EQ(server_.request_count(), 1u);
    // The invoice was issued and nothing failed, so the old list is removed instead of being left
    // to look like this run's own.
    EXPECT_FALSE(fs::exists("error.txt"));
    // Every invoice issued before and left out: nothing is sent, the list stays.
    write_text("error.txt", earlier);
    // The other way to send nothing: the sheet has an invoice, but it is left out on request. The
    // list has to survive this just as it survives a sheet without marks.
    dialogs_.choices.push_back(0); // "Omitir"
    run();
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(read_text("error.txt"), earlier);
}

TEST_F(GenerateInvoices, NoInputSelected) {
    window_.csv_.clear();
    // Called directly, since no question is expected and a queued reply would be left over.
    actions::generate_invoices(window_, dialogs_);
    EXPECT_EQ(last_notice(), (RecordedNotice{NoticeKind::Error, "Error",
                                             "Por favor, seleccione un archivo CSV o Excel."}));
    EXPECT_TRUE(dialogs_.questions.empty());
}

TEST_F(GenerateInvoices, TransportFailuresStopWithoutShowingTheQuery) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    // An address for which no answer can arrive. The four cases fail at different points: no
    // usable setting, a connection that is refused, and a scheme the transfer library does not
    // know.
    struct Case {
        std::string name;
        std::optional<std::string> url; // nullopt: URL_FACTURADOR absent
    };
    const Case cases[] = {
        {"absent address", std::nullopt},
        {"empty address", ""},
        {"refused connection", "http://127.0.0.1:1"},
        {"unknown scheme", "gopherx://127.0.0.1"},
    };
    for (const Case& c : cases) {
        // Cleared so that the check for exactly one notice covers this case alone.
        dialogs_.notices.clear();
        if (c.url) {
            common::settings::set("URL_FACTURADOR", *c.url);
        } else {
            common::settings::unset("URL_FACTURADOR");
        }
        run();
        ASSERT_EQ(dialogs_.notices.size(), 1u) << c.name;
        EXPECT_EQ(last_notice().kind, NoticeKind::Error) << c.name;
        // The full address carries the mail and the key in its query. An error text that quoted it
        // would put both on the screen, so neither the key nor the parameter name may appear.
        EXPECT_EQ(last_notice().text.find("SECRET-KEY"), std::string::npos) << last_notice().text;
        EXPECT_EQ(last_notice().text.find("mail="), std::string::npos) << last_notice().text;
        // The request is written to disk before the attempt to send it, so it remains when the
        // transfer fails. A result file needs an answer and must not exist.
        EXPECT_TRUE(fs::exists("facturasRequest/20111111112/1-request.json")) << c.name;
        EXPECT_FALSE(fs::exists("resultado/20111111112/1-30712345678-1-3-Error-Error.json"))
            << c.name;
    }
}

TEST_F(GenerateInvoices, UntrustedCertificateIsRefused) {
    FakeServer tls_server(FakeServer::Tls::On);
    tls_server.set_default_answer(issued(1));
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    // A certificate that has nothing to do with the server's becomes the only accepted authority,
    // so verification cannot succeed.
    test_support::write_unrelated_certificate("other.pem");
    test_support::set_setting("CURL_CA_BUNDLE", "other.pem");
    common::settings::set("URL_FACTURADOR", tls_server.base_url());
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(last_notice().text.find("SECRET-KEY"), std::string::npos) << last_notice().text;
    // The handshake ends before any HTTP is sent, so the service must not have seen the
    // credentials in the query.
    EXPECT_EQ(tls_server.request_count(), 0u);
    EXPECT_FALSE(fs::exists("resultado/20111111112/1-30712345678-1-3-1-.json"));

    // The same server and sheet with the matching certificate now succeed, which shows that the
    // refusal above came from the verification and from nothing else.
    test_support::set_setting("CURL_CA_BUNDLE", tls_server.certificate_path().c_str());
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Information) << last_notice().text;
    EXPECT_TRUE(fs::exists("resultado/20111111112/1-30712345678-1-3-1-.json"));
}

} // namespace

namespace {

class GenerateInvoicesFromWorkbook : public GenerateInvoices {
protected:
    void SetUp() override {
        // The base has to run first: it sets a CSV path, which the next line clears so that the
        // workbook is the only input.
        GenerateInvoices::SetUp();
        window_.csv_.clear();
        window_.excel_ = "facturas.xlsx";
        // The second row holds single quotes, to show that text passes through the conversion to
        // CSV and back without change.
        test_support::write_invoice_workbook(
            "facturas.xlsx",
            {invoice_sheet::row({{"ID", "1"}}),
             invoice_sheet::row({{"ID", "2"}, {"Descripcion", "Servicio 'mensual'"}})});
    }
};

TEST_F(GenerateInvoicesFromWorkbook, IssuesItsInvoicesAndRemovesTheConversion) {
    // While the run goes on, its conversion has a name of its own and is owner-only.
    std::vector<std::string> conversions;
    // The handler runs while the action is waiting for an answer, which is the moment when the
    // conversion must exist. It notes name and mode once for each invoice, and the list is read
    // only after the run has returned.
    server_.set_handler([&](const test_support::RecordedRequest&) {
        for (const auto& entry : fs::directory_iterator(".")) {
            std::string name = entry.path().filename().string();
            if (name.rfind("temp_from_excel", 0) == 0) {
                conversions.push_back(name + " " +
                                      std::to_string(test_support::file_mode(entry.path())));
            }
        }
        return issued(8);
    });
    run();
    // Two requests and one file seen at each. A second leftover file would make the list longer,
    // and equal entries show that one conversion serves the whole run.
    ASSERT_EQ(conversions.size(), 2u);
    EXPECT_EQ(conversions[0], conversions[1]);
    // Only the length can be compared, because six characters of the name vary. `std::to_string`
    // prints the mode in decimal: 0600 in octal is 6 × 64 = 384. The process number keeps runs of
    // different processes apart.
    EXPECT_EQ(
        conversions[0].size(),
        std::string("temp_from_excel-" + std::to_string(::getpid()) + "-XXXXXX.csv 384").size())
        << conversions[0];
    EXPECT_EQ(conversions[0].rfind("temp_from_excel-" + std::to_string(::getpid()) + "-", 0), 0u)
        << conversions[0];
    // The last eight characters are ".csv" (4), a space (1) and "384" (3).
    EXPECT_EQ(conversions[0].substr(conversions[0].size() - 8), ".csv 384") << conversions[0];
    EXPECT_EQ(last_notice().title, "Éxito");
    EXPECT_EQ(last_notice().text.rfind("Facturas generadas exitosamente.\nAmbiente: PRODUCCIÓN\n"
                                       "Emitidas: 2,",
                                       0),
              0u)
        << last_notice().text;
    ASSERT_EQ(server_.request_count(), 2u);
    EXPECT_NE(server_.requests()[1].body.find(R"("Descripcion": "Servicio 'mensual'")"),
              std::string::npos);
    EXPECT_TRUE(fs::exists("resultado/20111111112/2-30712345678-1-3-8-.json"));
    EXPECT_TRUE(no_conversion_left());
}

TEST_F(GenerateInvoicesFromWorkbook, ConversionIsRemovedWhateverTheAnswerOrOutcome) {
    // The two early ways out: the user declines, and further down the run stops on an answer that
    // is not JSON. Both have to pass through the removal of the conversion.
    run(false);
    EXPECT_TRUE(no_conversion_left());
    EXPECT_EQ(server_.request_count(), 0u);

    server_.set_default_answer({200, "<html>caído</html>"});
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_TRUE(no_conversion_left());
}

TEST_F(GenerateInvoicesFromWorkbook, AWorkbookThatCannotBeReadStopsBeforeTheQuestion) {
    // Plain text under the workbook's name, so the reading fails, not the search for the file.
    write_text("facturas.xlsx", "esto no es un libro");
    run();
    ASSERT_EQ(dialogs_.notices.size(), 1u);
    EXPECT_EQ(last_notice().title, "Error");
    EXPECT_EQ(last_notice().text.rfind(
                  "Error al procesar Excel: Error al procesar el archivo Excel: ", 0),
              0u)
        << last_notice().text;
    EXPECT_TRUE(dialogs_.questions.empty());
    // The yes that run() queued was never asked for, so it is taken out of the queue.
    dialogs_.answers.clear();
    EXPECT_TRUE(no_conversion_left());
}

} // namespace

namespace {

TEST_F(GenerateInvoices, AnIssuedInvoiceWhoseResultCannotBeSavedKeepsItsCaeAndItsAnswer) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    // A number far longer than any file name: the result file cannot be created.
    const std::string number(300, '7');
    const std::string body =
        answer_with_detail(R"("CbteDesde": ")" + number + R"(", "CAE": "74000000000001")");
    server_.push_answer({200, body});
    run();
    // The run stops although the invoice was issued: with results that cannot be saved, the next
    // one could be lost in the same way.
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(without_tally(last_notice()),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "La factura 1 fue emitida (número " + number +
                                  ", CAE \"74000000000001\") pero no se pudo guardar su "
                                  "resultado: No se pudo escribir el archivo "
                                  "resultado/20111111112/1-30712345678-1-3-" +
                                  number +
                                  "-.json: el nombre es demasiado largo La respuesta recibida "
                                  "quedó guardada en resultado/20111111112/respuestas/1-1.txt."}));
    EXPECT_EQ(read_text("resultado/20111111112/respuestas/1-1.txt"), body);
    // Invoice 1 has a CAE, so it is neither rejected nor unknown and does not belong in the list.
    // Listing it would invite sending it again.
    EXPECT_FALSE(fs::exists("error.txt"));
}

TEST_F(GenerateInvoices, AFullDiskAfterTheAnswerKeepsNumberAndCaeInTheNotice) {
    // A small file system of its own can be filled without touching the real disk. The test is
    // skipped where it cannot be mounted.
    test_support::ScratchMount disk("resultado", 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    // The issuer's folder has to exist before the space is used up, so that the failure falls on
    // writing the result and not on creating the folder.
    fs::create_directories("resultado/20111111112");
    disk.fill();
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    server_.push_answer(issued(11));
    run();
    // The full disk did not stop the request, so the notice is where the user learns the number
    // and the CAE.
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(last_notice().text.rfind("La factura 1 fue emitida (número 11, CAE "
                                       "\"74000000000001\") pero no se pudo guardar su "
                                       "resultado: No se pudo escribir el archivo "
                                       "resultado/20111111112/1-30712345678-1-3-11-.json: no "
                                       "queda espacio en el disco",
                                       0),
              0u)
        << last_notice().text;
}

TEST_F(GenerateInvoices, WhatCanBeCheckedIsCheckedBeforeSending) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    // With 230 characters the result name passes 255 bytes: the fixed part "-30712345678-1-3-"
    // adds 17 and "-Error.json" adds 11, which is 258 before the number. The request name, at 230
    // + 13 = 243, would still fit, so only a check on the result name can stop this one.
    const std::string long_id(230, 'x');
    write_text("largo.csv", sheet({{long_id, kCuit}}));
    struct Case {
        std::string name;
        // Run after the reset at the head of the loop, so it changes a window that could otherwise
        // issue.
        std::function<void()> stage;
        std::string notice; // the whole text, or its start when it ends in "..."
    };
    // Declared outside the table because the lock has to be held while the action runs, after the
    // lambda that takes it has returned.
    std::unique_ptr<common::fs::FileLock> lock;
    const Case cases[] = {
        {"placeholder token", [&] { window_.token_ = "Ejemplo-de-tu-token"; },
         "No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o \"Cargar Token y Sign "
         "desde JSON\"."},
        {"placeholder sign", [&] { window_.sign_ = "Ejemplo-de-tu-sign"; },
         "No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o \"Cargar Token y Sign "
         "desde JSON\"."},
        {"another run in this folder",
         [&] { lock = common::fs::FileLock::try_acquire(common::working_folder::kRunLockFile); },
         "Ya hay una emisión en curso en esta carpeta."},
        {"a result name too long for the file system", [&] { window_.csv_ = "largo.csv"; },
         "La factura " + long_id +
             " no se envió: el nombre de su archivo de resultado sería demasiado largo para el "
             "sistema de archivos (..."},
        {"plain http to another machine",
         [&] { common::settings::set("URL_FACTURADOR", "http://facturador.example.invalid/"); },
         "La dirección http://facturador.example.invalid/api/v1/factura/ no usa https: las "
         "credenciales viajarían sin cifrar."},
    };
    for (const Case& c : cases) {
        // Called by hand to put the window and the address back, because one case's change must
        // not be what stops the next. The lock is released and the dialogs are emptied for the
        // same reason.
        SetUp();
        lock.reset();
        dialogs_ = {};
        c.stage();
        dialogs_.answers.push_back(true);
        actions::generate_invoices(window_, dialogs_);
        ASSERT_FALSE(dialogs_.notices.empty()) << c.name;
        const std::string text = without_tally(last_notice()).text;
        // An ending of three dots marks a prefix comparison, used where the text goes on with
        // details that the case does not fix.
        if (c.notice.size() > 3 && c.notice.substr(c.notice.size() - 3) == "...") {
            EXPECT_EQ(text.rfind(c.notice.substr(0, c.notice.size() - 3), 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.notice) << c.name;
        }
        EXPECT_EQ(last_notice().kind, NoticeKind::Error) << c.name;
        // The count is not reset between cases, so zero here also confirms the cases before it.
        EXPECT_EQ(server_.request_count(), 0u) << c.name;
    }
    // The name check comes before the request is written, so not even that file is left for an
    // invoice that cannot be sent.
    EXPECT_FALSE(fs::exists("facturasRequest/20111111112/" + long_id + "-request.json"));
}

TEST_F(GenerateInvoices, AReadOnlyResultFolderStopsBeforeSending) {
    test_support::ScratchMount disk("resultado", 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    fs::create_directories("resultado/20111111112");
    // After the folder is created, as that would fail on a read-only file system. Unlike a full
    // disk, this state is found by a check beforehand, so the expected outcome is no request at
    // all.
    disk.make_read_only();
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    run();
    EXPECT_EQ(without_tally(last_notice()),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "La factura 1 no se envió: su resultado no podría guardarse. No se "
                              "puede escribir en la carpeta resultado/20111111112: el sistema de "
                              "archivos es de solo lectura"}));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(GenerateInvoices, AFailureListThatCannotBeWrittenIsCarriedByTheNotice) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    server_.push_answer(rejected(11));
    server_.push_answer(rejected(12));
    // Something in the way of the list's temporary file (the list is written by the thread
    // that started the run).
    fs::create_directories("error.txt" + common::fs::atomic_temp_suffix() + "/x");
    run();
    // The whole text is compared: with no list on disk, the notice has to carry the IDs itself,
    // together with the reason.
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "Error al generar algunas facturas. No se pudo escribir error.txt "
                              "(No se pudo escribir el archivo error.txt: ya existe). Facturas "
                              "sin CAE: 1, 2."}));
}

// Every regular file under `folder` with its bytes, by path relative to the working folder.
std::map<std::string, std::string> tree(const fs::path& folder) {
    // Comparing two of these maps finds added, missing and changed files in one step. A missing
    // folder gives an empty map.
    std::map<std::string, std::string> files;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files[entry.path().generic_string()] = read_text(entry.path());
            }
        }
    }
    return files;
}

TEST_F(GenerateInvoices, ATestingRunBesideAProductionRunKeepsEveryFileApart) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", "27333333334"}}));
    server_.push_answer(issued(11));
    server_.push_answer(rejected(12));
    run();
    // Taken after the production run, to be compared once the testing run has written its own
    // files.
    const auto requests = tree("facturasRequest");
    const auto results = tree("resultado");
    const std::string errors = read_text("error.txt");
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(results.size(), 2u);

    // The same sheet in the testing environment: the production journal entries do not count
    // (no question about earlier emissions), and nothing outside pruebas/ changes.
    window_.testing_ = true;
    // Numbers other than 11 and 12, so a testing result written to the production folder would
    // appear under a new name.
    server_.push_answer(issued(1));
    server_.push_answer(rejected(2));
    run();
    EXPECT_EQ(server_.request_count(), 4u);
    // A question about earlier emissions would make it three. No choice is queued for this run
    // either.
    EXPECT_EQ(dialogs_.questions.size(), 2u); // the two confirmations, nothing else
    EXPECT_EQ(tree("facturasRequest"), requests);
    EXPECT_EQ(tree("resultado"), results);
    EXPECT_EQ(read_text("error.txt"), errors);

    EXPECT_EQ(files_in("pruebas/facturasRequest/20111111112"),
              std::vector<std::string>{"1-request.json"});
    EXPECT_EQ(files_in("pruebas/resultado/20111111112"),
              std::vector<std::string>{"1-30712345678-1-3-1-.json"});
    EXPECT_EQ(files_in("pruebas/resultado/27333333334"),
              std::vector<std::string>{"2-30712345678-1-3-2-Error.json"});
    EXPECT_EQ(read_text("pruebas/error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    EXPECT_EQ(test_support::file_mode("pruebas/facturasRequest/20111111112/1-request.json"), 0600u);
    const auto request =
        common::json::parse(read_text("pruebas/facturasRequest/20111111112/1-request.json"));
    // The environment is part of the document too: the service has to be told that this is a test,
    // beyond the choice of folder.
    EXPECT_TRUE(request.find("Auth")->find("testing")->as_bool());
    EXPECT_EQ(
        last_notice().text.rfind("Error al generar algunas facturas. Revise pruebas/error.txt.", 0),
        0u)
        << last_notice().text;

    // A second testing run asks about the testing emissions only: one issued before.
    server_.set_default_answer(issued(3));
    // In the testing journal invoice 1 is issued and invoice 2 was rejected. A rejection does not
    // count as an emission, so the question says 1 of 2 and invoice 2 is sent again.
    dialogs_.choices.push_back(0); // "Omitir"
    run();
    EXPECT_EQ(dialogs_.questions.back(), earlier_question(1, 2, 0, "PRUEBAS"));
    EXPECT_EQ(tree("resultado"), results);
}

TEST_F(GenerateInvoices, TheConfirmationSaysWhatWillBeSent) {
    using invoice_sheet::clean_row;
    // Three rows at 15,12 each give 45,36, and the two rows further down give 30,24. The second
    // issuer ends in 9 here, where other tests use 27333333334: its weighted sum is 134, the
    // remainder by 11 is 2, and 11 - 2 = 9.
    write_text("facturas.csv", invoice_sheet::pipe_csv(
                                   {clean_row({{"ID", "1"}}),
                                    clean_row({{"ID", "2"}, {"CUIT Representado", "27333333339"}}),
                                    clean_row({{"ID", "3"}})}));
    run(false);
    EXPECT_EQ(dialogs_.questions.back(),
              "Confirmación|¿Está seguro de que desea generar las facturas?\n"
              "Archivo: facturas.csv\n"
              "Ambiente: PRODUCCIÓN\n"
              "Facturas: 3 de 2 representados\n"
              "Importe total: $ 45,36\n"
              "Revisión: 0 errores y 0 advertencias");

    // A buyer's CUIT with a wrong check digit is an error; the question says so, "No" first.
    write_text("facturas.csv",
               invoice_sheet::pipe_csv({clean_row({{"ID", "1"}}),
                                        clean_row({{"ID", "2"}, {"Doc Nro", "30712345678"}})}));
    window_.testing_ = true;
    run(false);
    EXPECT_EQ(dialogs_.questions.back(),
              "Confirmación|¿Está seguro de que desea generar las facturas?\n"
              "Archivo: facturas.csv\n"
              "Ambiente: PRUEBAS\n"
              "Facturas: 2 de 1 representado\n"
              "Importe total: $ 30,24\n"
              "Revisión: 1 error y 0 advertencias\n"
              "La planilla tiene 1 error (vea Previsualizar Datos → Validación). ¿Emitir igual?");
    // Both questions so far were answered with no, and declining leaves neither a request nor a
    // notice.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(dialogs_.notices.empty());

    // "Sí" sends it as it is (the service decides).
    server_.set_default_answer(issued(1));
    // An error in the sheet is a warning here and not a bar: a yes sends both rows, the faulty one
    // included.
    run(true);
    EXPECT_EQ(server_.request_count(), 2u);

    // The command line refuses it and sends nothing.
    std::vector<std::size_t> refused;
    actions::InvoiceRunOptions options;
    // With this option the errors found decide in place of the user, so nothing may be asked. The
    // callback receives the check's outcome.
    options.refuse_errors = true;
    options.on_refused = [&](const facturador::Validation& v) { refused.push_back(v.errors()); };
    const std::size_t questions = dialogs_.questions.size();
    actions::generate_invoices(window_, dialogs_, nullptr, options);
    // One entry means one call, and its value is the single error of the sheet. The unchanged
    // question and request counts below show that the refusal came before either.
    EXPECT_EQ(refused, std::vector<std::size_t>{1});
    EXPECT_EQ(dialogs_.questions.size(), questions);
    EXPECT_EQ(server_.request_count(), 2u);
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "La planilla tiene 1 error: no se envió nada. Corríjala o use "
                              "--aun-con-errores."}));
}

TEST_F(GenerateInvoices, ACheckThatCannotRunIsNamedAndTheRunMayGoOn) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    // Not a database: the check cannot read the journal.
    write_text("emisiones.sqlite", std::string(4096, 'x'));
    run(true);
    ASSERT_EQ(dialogs_.questions.size(), 1u);
    // The sheet is checked all the same; the question says the journal was not consulted.
    EXPECT_EQ(dialogs_.questions[0].rfind(
                  "Confirmación|¿Está seguro de que desea generar las facturas?\nArchivo: "
                  "facturas.csv\nAmbiente: PRODUCCIÓN\nFacturas: 1 de 1 representado\n",
                  0),
              0u)
        << dialogs_.questions[0];
    // Searched for anywhere in the text, since these lines follow the part compared above.
    EXPECT_NE(dialogs_.questions[0].find("\nNo se pudo leer el registro de emisiones "
                                         "emisiones.sqlite"),
              std::string::npos)
        << dialogs_.questions[0];
    EXPECT_NE(dialogs_.questions[0].find("La planilla se revisó sin consultar el registro"),
              std::string::npos)
        << dialogs_.questions[0];
    // "Sí" went on: the run itself met the journal and said why it stopped.
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_NE(last_notice().text.find("emisiones.sqlite"), std::string::npos) << last_notice().text;
}

TEST_F(GenerateInvoices, AStopOnAFailureEndsWithTheCounts) {
    // Four invoices for three answers: issued, rejected, undecodable. The third stops the run, so
    // the fourth is the one unsent, and the counts 1 + 1 + 1 + 1 add up to the sheet.
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}, {"4", kCuit}}));
    server_.push_answer(issued(1));
    server_.push_answer(rejected(2));
    server_.push_answer({200, "no es JSON"});
    run();
    const std::string text = last_notice().text;
    EXPECT_EQ(text.substr(text.find("\nAmbiente: ")),
              "\nAmbiente: PRODUCCIÓN\nEmitidas: 1, rechazadas: 1, con resultado desconocido: 1, "
              "omitidas: 0, sin enviar: 1.\nResultados en resultado/");
}

TEST_F(GenerateInvoices, TwoInvoicesStoppedSideBySideAreToldInSheetOrderWithTheRunsCounts) {
    // EMISION_PARALELA=2 and two series (two represented taxpayers): invoices 1 and 2 are in
    // flight together (each answer waits for both requests), and neither answer is JSON.
    test_support::EnvGuard parallel{"EMISION_PARALELA"};
    // Two at a time, while invoices of one issuer still follow one another. Invoices 3 and 4
    // therefore wait behind 1 and 2.
    common::settings::set("EMISION_PARALELA", "2");
    write_text("facturas.csv",
               sheet({{"1", kCuit}, {"2", "27333333334"}, {"3", kCuit}, {"4", "27333333334"}}));
    // Shared with the handler, which the server keeps beyond the end of this function. It is
    // atomic because two requests count on it at the same time.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    server_.set_handler([arrived](const test_support::RecordedRequest&) {
        ++*arrived;
        // Holds an answer back until both requests are in, so that neither invoice can stop the
        // run before the other is sent. The wait ends after 4000 × 5 ms = 20 seconds, so a run
        // that sends one at a time fails the test instead of hanging it.
        for (int i = 0; i < 4000 && arrived->load() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return test_support::CannedAnswer{200, "no es JSON"};
    });
    run();
    // Both series stopped at their first invoice, so 3 and 4 were not sent.
    EXPECT_EQ(server_.request_count(), 2u);
    const std::string text = last_notice().text;
    const std::size_t first = text.find("para la factura 1 no es JSON");
    const std::size_t second = text.find("para la factura 2 no es JSON");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    // The two answers may be handled in either order, but the notice must follow the sheet: the
    // text for invoice 1 comes first.
    EXPECT_LT(first, second) << text;
    // The counts cover the whole run and appear once: 2 unknown and 2 unsent make the four rows.
    EXPECT_EQ(text.substr(text.find("\nAmbiente: ")),
              "\nAmbiente: PRODUCCIÓN\nEmitidas: 0, rechazadas: 0, con resultado desconocido: 2, "
              "omitidas: 0, sin enviar: 2.\nResultados en resultado/");
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\nFacturas con "
              "resultado desconocido (verificar antes de reenviar):\n1\n2\n");
}

} // namespace
