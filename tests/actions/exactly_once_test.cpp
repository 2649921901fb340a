// Each invoice is issued once: the ways a second request for an issued invoice used to get out
// (a journal that knows nothing, result files rewritten by the PDF run, a removed lock file, a
// redirect, a journal removed during a run), the journal files that are refused, what stands
// at a result name, and what a killed run leaves behind.
#include "actions/generate_invoices.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/working_folder.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/run.h"
#include "pdf/netteador/netteador.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::FakeServer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

const char* const kCuit = "20111111112";

// `members` is a bare list of JSON members without outer braces. It lands in the innermost of
// eight nested objects, which the closing braces match one for one.
std::string detail_answer(const std::string& members) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {)" +
           members + "}}}}}}}}";
}

// A sheet of `n` different invoices "1".."n" (one line each, different amounts).
std::string sheet_of(int n) {
    std::vector<invoice_sheet::Row> rows;
    // Neto runs from 101 upwards, so no two rows share an amount and each invoice gets its own
    // fingerprint. Equal rows would be counted as one invoice issued twice.
    for (int i = 1; i <= n; ++i) {
        rows.push_back(invoice_sheet::row({{"ID", std::to_string(i)},
                                           {"CUIT Representado", kCuit},
                                           {"Neto", std::to_string(100 + i)},
                                           {"IVA", "0"},
                                           {"Alicuota IVA", "3"}}));
    }
    return invoice_sheet::pipe_csv(rows);
}

// Answers like the service: echoes the request under "Request", issues it with the next
// number, and counts how many times each invoice (by its print) was issued.
class CountingService {
public:
    FakeServer server;
    // Runs while the client is still waiting for its answer, which lets a test disturb the folder
    // in the middle of a run.
    std::function<void(int)> before_answer; // called with the request's ordinal (1-based)

    CountingService() {
        // The handler captures this object, so the service must stay in place while its server is
        // answering.
        server.set_handler([this](const test_support::RecordedRequest& request) {
            int n;
            {
                // The lock covers the counting alone. It is released before the hook, which may
                // wait for another run; a request from that run would need the same lock.
                std::lock_guard<std::mutex> lock(mutex_);
                n = ++requests_;
                // The count goes up before any answer leaves, so a request whose answer is later
                // lost still counts as an issue.
                ++issued_[facturador::fingerprint(json::parse(request.body))];
            }
            if (before_answer) {
                before_answer(n);
            }
            // substr(1) drops the opening brace of detail_answer, so its members join the object
            // begun with "Request". The CAE is 13 fixed digits plus the last digit of n: request
            // 11 has the same CAE as request 1 but a different CbteDesde.
            return CannedAnswer{200, R"({"Request": )" + request.body + ", " +
                                         detail_answer(R"("CbteDesde": )" + std::to_string(n) +
                                                       R"(, "CAE": "7400000000000)" +
                                                       std::to_string(n % 10) + "\"")
                                             .substr(1)};
        });
    }
    int requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The most times any one invoice was issued.
    int most_issued() const {
        // The test may read the counts while the server is answering, hence the lock in the
        // readers too. With no requests the result is 0.
        std::lock_guard<std::mutex> lock(mutex_);
        int most = 0;
        for (const auto& [print, count] : issued_) {
            most = std::max(most, count);
        }
        return most;
    }
    // Counts distinct fingerprints, so together with most_issued it shows that no invoice was
    // missed and none was repeated.
    std::size_t invoices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return issued_.size();
    }

private:
    mutable std::mutex mutex_;
    int requests_ = 0;
    std::map<std::string, int> issued_;
};

class ExactlyOnce : public test_support::InTempDir {
protected:
    // The folder's own journal.
    test_support::FolderJournal folder_journal_;
    test_support::EnvGuard env_{"URL_FACTURADOR", "ENDPOINT_FACTURADOR", "CURL_CA_BUNDLE"};
    CountingService service_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;

    void SetUp() override {
        // Requests go to the local fake server. The endpoint is unset so that its default applies,
        // whatever the surroundings had set.
        common::settings::set("URL_FACTURADOR", service_.server.base_url());
        common::settings::unset("ENDPOINT_FACTURADOR");
        window_.mail_ = "m@x.com";
        window_.api_key_ = "KEY";
        // Not the CUIT of the sheet's rows: result folders are named after the represented CUIT,
        // kCuit, and this difference would expose a mix-up.
        window_.cuit_ = "20999999999";
        window_.token_ = "TOKEN";
        window_.sign_ = "SIGN";
        window_.csv_ = "facturas.csv";
    }

    // A run that answers "Omitir" should the guard ask.
    void run() {
        // The replies are queued before the call because generate_invoices asks while it is
        // running. Choice 0 leaves out what is already issued or unknown.
        dialogs_.answers.push_back(true);
        dialogs_.choices.push_back(0);
        actions::generate_invoices(window_, dialogs_);
    }

    RecordedNotice last_notice() const {
        // With no notices this gives a blank one, so a comparison fails readably instead of
        // reading past an empty list.
        return dialogs_.notices.empty() ? RecordedNotice{} : dialogs_.notices.back();
    }

    static void remove_journal() {
        // The companions hold part of the journal's state, so removing only the main file would
        // not amount to a fresh start.
        for (const char* name :
             {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            fs::remove(name);
        }
    }
};

TEST_F(ExactlyOnce, AJournalThatExistsButKnowsNothingTakesTheResultsIn) {
    write_text("facturas.csv", sheet_of(3));
    run();
    ASSERT_EQ(service_.requests(), 3);
    // An empty journal file in its place (a copy, a first take-in killed at once).
    remove_journal();
    // SQLite accepts a zero-length file as a new, empty database. Opening therefore succeeds and
    // the missing knowledge has to come from resultado/.
    write_text("emisiones.sqlite", "");
    run();
    // Still the first run's 3 requests: the second run sent none.
    EXPECT_EQ(service_.requests(), 3);
    EXPECT_EQ(service_.most_issued(), 1);
    EXPECT_EQ(last_notice().text,
              "No se emitió ninguna factura: las 3 ya estaban emitidas.\nAmbiente: PRODUCCIÓN\n"
              "Emitidas: 0, rechazadas: 0, con resultado desconocido: 0, omitidas: 3, sin "
              "enviar: 0.\nResultados en resultado/");
}

TEST_F(ExactlyOnce, ResultFilesRewrittenByThePdfRunAreStillRecognised) {
    write_text("facturas.csv", sheet_of(3));
    run();
    ASSERT_EQ(service_.requests(), 3);
    for (const auto& file : fs::directory_iterator("resultado/20111111112")) {
        // Each result file must really pass through the PDF step's processing, so a result of 0 or
        // less stops the test before it proves nothing.
        ASSERT_GT(pdf::netteador::process_file(file.path(), "cp1252"), 0) << file.path();
    }
    // From here the rewritten result files are the only evidence that the invoices were issued.
    remove_journal();
    run();
    EXPECT_EQ(service_.requests(), 3);
    EXPECT_EQ(service_.most_issued(), 1);
}

TEST_F(ExactlyOnce, ARemovedLockFileDoesNotLetASecondRunIn) {
    write_text("facturas.csv", sheet_of(6));
    // Declared outside the hook so that the thread object and its dialogs outlive the call that
    // starts them.
    std::thread second;
    test_support::ScriptedDialogs second_dialogs;
    service_.before_answer = [&](int n) {
        // Acts on the second request only: by then one invoice is stored, one is in flight and
        // four are still to come.
        if (n != 2) {
            return;
        }
        // While the first run waits for its second answer, the lock file goes and a second
        // run of the same sheet starts in the same folder.
        fs::remove(common::working_folder::kRunLockFile);
        second = std::thread([&] {
            // The second run works on its own copy of the window and its own dialogs, so the two
            // runs share only the folder and the service.
            test_support::FakeMainWindow window = window_;
            second_dialogs.answers.push_back(true);
            second_dialogs.choices.push_back(0);
            actions::generate_invoices(window, second_dialogs);
        });
        // Waiting here holds back the second answer until the other run has ended, so the two
        // surely overlap.
        second.join();
    };
    run();
    // Six requests for six invoices: the refused run added none.
    EXPECT_EQ(service_.requests(), 6);
    EXPECT_EQ(service_.most_issued(), 1);
    ASSERT_FALSE(second_dialogs.notices.empty());
    EXPECT_EQ(second_dialogs.notices.back().text, "Ya hay una emisión en curso en esta carpeta.");
}

TEST_F(ExactlyOnce, TwoRunsRacingWithoutAnyLockIssueEachInvoiceOnce) {
    // Two runs of one sheet in one folder, each with its own journal connection and client,
    // and no lock at all: the claims alone keep every invoice to one request.
    constexpr int kInvoices = 20;
    write_text("facturas.csv", sheet_of(kInvoices));
    // Creates the journal before the threads start and closes it at once, so the race is about
    // claims and not about creating the file.
    facturador::sqlite_journal::open_for_run();
    std::atomic<int> taken{0};
    auto run_once = [&] {
        // An exception that left a thread's function would end the whole test program, so it is
        // turned into a test failure here.
        try {
            auto journal = facturador::sqlite_journal::open_for_run();
            facturador::ServiceSender sender(
                facturador::build_api_url(
                    service_.server.base_url(),
                    std::string(common::settings::key::kEndpointFacturador.default_value)),
                journal.get());
            // The final false selects production. The callback takes the place of the question to
            // the user and answers it with Skip.
            facturador::RunOutcome outcome = facturador::run_invoices(
                "facturas.csv", {"m@x.com", "KEY", "20999999999", "T", "S", false}, sender,
                [](const facturador::EarlierEmissions&) {
                    return facturador::EarlierChoice::Skip;
                });
            // Adds up the invoices this run did not send because the other had them: issued, still
            // in flight, or skipped at the start.
            taken += static_cast<int>(outcome.taken_issued.size() + outcome.taken_in_flight.size() +
                                      outcome.skipped);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    std::thread one(run_once), two(run_once);
    one.join();
    two.join();
    EXPECT_EQ(service_.most_issued(), 1);
    EXPECT_EQ(service_.invoices(), static_cast<std::size_t>(kInvoices));
    // Each run goes through 20 rows, and each row ends either as a request or as taken, so the two
    // sums make 40. With one request per invoice that is 20 sent and 20 taken.
    EXPECT_EQ(service_.requests() + taken.load(), 2 * kInvoices);
}

TEST_F(ExactlyOnce, ARedirectAfterTheRequestWentOutIsAnUnknownOutcome) {
    write_text("facturas.csv", sheet_of(3));
    int calls = 0;
    service_.server.set_handler([&](const test_support::RecordedRequest& request) {
        ++calls;
        // Only invoice 2 is redirected. The request had already reached the service, so a 302
        // cannot show that nothing was issued.
        if (calls == 2) {
            return CannedAnswer{302, "<a href=\"https://otro\">movido</a>", "text/html"};
        }
        return CannedAnswer{200, R"({"Request": )" + request.body + ", " +
                                     detail_answer(R"("CbteDesde": 1, "CAE": "74")").substr(1)};
    });
    run();
    // Two calls: the redirect was not followed by another request, and the run stopped before
    // invoice 3, the "sin enviar: 1" of the notice.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "La factura 2 puede haber sido emitida: no llegó la respuesta "
                              "completa del servicio (respondió con una redirección (estado HTTP "
                              "302)). Verifique en el servicio antes de volver a enviarla. La "
                              "respuesta recibida quedó guardada en "
                              "resultado/20111111112/respuestas/2-1.txt.\nAmbiente: PRODUCCIÓN\n"
                              "Emitidas: 1, rechazadas: 0, con resultado desconocido: 1, "
                              "omitidas: 0, sin enviar: 1.\nResultados en resultado/"}));
    // The answer is kept with its status line so that a person can judge afterwards what the
    // service said.
    EXPECT_NE(read_text("resultado/20111111112/respuestas/2-1.txt").find("HTTP 302\n"),
              std::string::npos);
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\nFacturas con resultado desconocido "
              "(verificar antes de reenviar):\n2\n");
    auto journal = facturador::sqlite_journal::open_read_only();
    const auto entries = journal->list({});
    // Invoice 3 has no entry, because an invoice is claimed just before it is sent and the run
    // never got that far.
    ASSERT_EQ(entries.size(), 2u);
    // The unknown outcome stays "enviando" and is listed first, but with a reason, unlike a claim
    // that nothing ever answered.
    EXPECT_EQ(entries[0].id + ":" + facturador::state_text(entries[0]), "2:enviando");
    EXPECT_NE(entries[0].reason.find("redirección"), std::string::npos) << entries[0].reason;
    // Closes the reading connection before the next run opens the journal for writing.
    journal.reset();
    // The next run asks about it and, told to leave it out, sends only invoice 3.
    run();
    // One more call: 1 is skipped as issued, 2 is left out by the queued choice, and 3 goes out.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(dialogs_.choice_details.back(),
              "Ya emitidas con CAE: 1\nSin respuesta (verificar en el servicio): 2");
}

TEST_F(ExactlyOnce, AJournalRemovedDuringARunStopsItBeforeTheNextInvoice) {
    write_text("facturas.csv", sheet_of(3));
    service_.before_answer = [](int n) {
        // On Unix an open file can be unlinked and its connection keeps working on a file the
        // folder no longer has. Claims written there would be lost to the next run, so the run has
        // to notice and stop.
        if (n == 1) {
            fs::remove("emisiones.sqlite");
        }
    };
    run();
    // Invoice 1 was already with the service and is finished and stored; no second request
    // follows.
    EXPECT_EQ(service_.requests(), 1);
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(last_notice().text.rfind("La factura 1 fue emitida (número 1, CAE "
                                       "\"74000000000001\") y su resultado está en "
                                       "resultado/20111111112/1-30712345678-1-3-1-.json, pero el "
                                       "registro de emisiones emisiones.sqlite fue borrado o "
                                       "reemplazado durante la emisión: se detuvo la emisión "
                                       "antes de la siguiente factura.",
                                       0),
              0u)
        << last_notice().text;
    // The next run knows invoice 1 from its result file and sends only 2 and 3.
    service_.before_answer = nullptr;
    // The main file is gone already; this clears any companions so that the next run starts a new
    // journal.
    remove_journal();
    run();
    // One request from the stopped run plus two from this one.
    EXPECT_EQ(service_.requests(), 3);
    EXPECT_EQ(service_.most_issued(), 1);
}

TEST_F(ExactlyOnce, AJournalThatCannotBeUsedIsRefusedWithWhatToDo) {
    write_text("facturas.csv", sheet_of(1));
    // A good journal to cut short.
    run();
    ASSERT_EQ(service_.requests(), 1);
    {
        // Closing moves what is pending in the write-ahead log into the main file, so the copy
        // read next is complete by itself.
        auto journal = facturador::sqlite_journal::open_for_run(); // checkpoints on close
    }
    const std::string whole = read_text("emisiones.sqlite");
    // The ending shared by the notices whose remedy is to move the file aside. The read-only case
    // has its own, since that journal is good and only needs permission.
    const std::string aside = " No se envió ninguna factura. Mueva emisiones.sqlite a otra "
                              "carpeta (o cámbiele el nombre) y vuelva a emitir: los archivos de "
                              "resultado/ se incorporarán de nuevo a un registro nuevo.";
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::string noise(4096, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    // `stage` puts the unusable journal in place just before the run, and `notice` is the full
    // text expected for it.
    struct Case {
        std::string name;
        std::function<void()> stage;
        std::string notice;
    };
    // Half of a good file keeps its header, so SQLite takes it for a database and finds it
    // malformed; random bytes fail at the header instead. That is why the two details in
    // parentheses differ.
    const Case cases[] = {
        {"random bytes", [&] { write_text("emisiones.sqlite", noise); },
         "El registro de emisiones emisiones.sqlite no es una base de datos SQLite o está dañado "
         "(file is not a database)." +
             aside},
        {"truncated", [&] { write_text("emisiones.sqlite", whole.substr(0, whole.size() / 2)); },
         "El registro de emisiones emisiones.sqlite no es una base de datos SQLite o está dañado "
         "(database disk image is malformed)." +
             aside},
        {"a folder", [] { fs::create_directory("emisiones.sqlite"); },
         "El registro de emisiones emisiones.sqlite es una carpeta, no un archivo." + aside},
        {"a link",
         [&] {
             // The link's target is a complete, usable journal, so the refusal can only come from
             // its being a link.
             write_text("otro.sqlite", whole);
             fs::create_symlink("otro.sqlite", "emisiones.sqlite");
         },
         "El registro de emisiones emisiones.sqlite es un enlace simbólico, no un archivo." +
             aside},
        {"read-only",
         [&] {
             write_text("emisiones.sqlite", whole);
             ::chmod("emisiones.sqlite", 0400);
         },
         "El registro de emisiones emisiones.sqlite es de solo lectura: no se envió ninguna "
         "factura. Dele permiso de escritura (chmod u+w emisiones.sqlite) y vuelva a emitir."},
    };
    for (const Case& c : cases) {
        remove_journal();
        fs::remove("otro.sqlite");
        c.stage();
        if (c.name == "read-only" && ::access("emisiones.sqlite", W_OK) == 0) {
            continue; // the superuser writes whatever the mode
        }
        // Without this, last_notice could return the previous case's text if a run gave none.
        dialogs_.notices.clear();
        run();
        EXPECT_EQ(last_notice(), (RecordedNotice{NoticeKind::Error, "Error", c.notice})) << c.name;
        // The count stays at the first run's single request: a journal that is refused stops the
        // run before anything is sent.
        EXPECT_EQ(service_.requests(), 1) << c.name;
        ::chmod("emisiones.sqlite", 0600);
        // remove_all because one case leaves a folder; the mode was restored first.
        fs::remove_all("emisiones.sqlite");
    }
}

TEST_F(ExactlyOnce, WhatIsNotARegularFileAtAResultNameIsNeverReadNorFollowed) {
    write_text("facturas.csv", sheet_of(1));
    // The name the first answer leads to: its last number is CbteDesde, 1 here.
    const std::string name = "resultado/20111111112/1-30712345678-1-3-1-.json";
    struct Case {
        std::string name;
        std::function<void()> stage;
    };
    // Each kind would do harm if treated as a file: the folder is not empty and cannot be
    // replaced, /dev/zero never ends when read, a pipe with no writer blocks the reader, and
    // writing through a dangling link would aim at its target.
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(name + "/x"); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", name); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
        {"a dangling link", [&] { fs::create_symlink("/nonexistent/x", name); }},
    };
    int sent = 0;
    for (const Case& c : cases) {
        // Each case starts with neither results nor journal, so the obstacle is all that the run
        // finds.
        fs::remove_all("resultado");
        remove_journal();
        fs::create_directories("resultado/20111111112");
        c.stage();
        service_.before_answer = nullptr;
        // Each case starts the numbers again: the answer names the same file.
        service_.server.set_handler([&](const test_support::RecordedRequest& request) {
            ++sent;
            return CannedAnswer{200, R"({"Request": )" + request.body + ", " +
                                         detail_answer(R"("CbteDesde": 1, "CAE": "74")").substr(1)};
        });
        run();
        EXPECT_EQ(last_notice().kind, NoticeKind::Information) << c.name << last_notice().text;
        // With the name taken, the result goes beside it with "-2" added, so the CAE is stored
        // without disturbing what stands there.
        const std::string second = "resultado/20111111112/1-30712345678-1-3-1--2.json";
        // symlink_status looks at the entry itself; plain status would follow a link and describe
        // its target.
        EXPECT_EQ(fs::symlink_status(second).type(), fs::file_type::regular) << c.name;
        EXPECT_NE(read_text(second).find("\"CAE\": \"74\""), std::string::npos) << c.name;
        // The obstacle is still there and was not replaced by a regular file.
        EXPECT_NE(fs::symlink_status(name).type(), fs::file_type::regular) << c.name;
    }
    // One request per case: something at a result name is not taken as proof that the invoice was
    // issued.
    EXPECT_EQ(sent, 4);
}

TEST_F(ExactlyOnce, AnUnavailableServiceIsNoRejectionAndARejectionKeepsItsReason) {
    write_text("facturas.csv", sheet_of(2));
    int calls = 0;
    service_.server.set_handler([&](const test_support::RecordedRequest&) {
        ++calls;
        // A 503 says that this invoice was not processed, so the run goes on to the next one,
        // unlike after a redirect.
        if (calls == 1) {
            return CannedAnswer{503, R"({"error": "mantenimiento"})"};
        }
        // The null CAE makes this a rejection even though CbteDesde carries a number. Both
        // observations must reach the journal, joined by "; ".
        return CannedAnswer{
            200, detail_answer(R"("CbteDesde": 9, "CAE": null, "Observaciones": {"Obs": [)"
                               R"({"Code": 10016, "Msg": "Fecha fuera de rango"}, )"
                               R"({"Code": 10048, "Msg": "Importe inválido"}]})")};
    });
    run();
    auto journal = facturador::sqlite_journal::open_read_only();
    const auto entries = journal->list({});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(facturador::state_text(entries[0]) + "|" + entries[0].reason,
              "fallida (servicio no disponible)|estado HTTP 503");
    EXPECT_EQ(facturador::state_text(entries[1]) + "|" + entries[1].reason,
              "rechazada|10016: Fecha fuera de rango; 10048: Importe inválido");
    // Both IDs stand in the plain list; the heading for unknown outcomes is missing because
    // neither is in doubt.
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n1\n2\n");
}

// A process id that no process has: a child that has ended.
pid_t gone_pid() {
    // The child leaves through _exit, so it runs none of the test program's exit handlers. Waiting
    // for it matters as well: until it is reaped, an ended child still occupies its process id.
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(ExactlyOnce, WhatAKilledRunLeftIsClearedAndACaeInATemporaryResultIsKept) {
    write_text("facturas.csv", sheet_of(2));
    // A real run first: it leaves a request file to build on and two finished results beside the
    // debris.
    run();
    ASSERT_EQ(service_.requests(), 2);
    const std::string dead = std::to_string(gone_pid());
    // The parent of the test process is certainly running and is not this process, so its files
    // stand for those of another live run.
    const std::string alive = std::to_string(::getppid());
    // Left by a run killed while invoice 3 was being stored: its request, its conversion, an
    // error list, and its result (CAE included) still under the temporary name.
    // The atomic writer's temporaries carry the writing thread too ("-{tid}"); older versions
    // wrote them without it.
    write_text("facturasRequest/20111111112/3-request.json.tmp-" + dead + "-4242",
               "{\"Token\": \"T\"}");
    // Here the process id comes before the random part rather than at the end, so clearing has to
    // recognise this form too.
    write_text("temp_from_excel-" + dead + "-a8Zq1x.csv", "ID|...\n");
    write_text("error.txt.tmp-" + dead, "Error");
    write_text("resultado/20111111112/.escritura-Q1w2E3.tmp-" + dead, ""); // writability probe
    // ... and of a killed PDF run, and of a killed run in the testing environment.
    write_text("salida-PDF/20111111112/PDF/1-30712345678-1-3-31-.pdf.tmp-" + dead, "%PDF-1.4");
    write_text("errores_generacion_pdf.txt.tmp-" + dead, "Error");
    write_text("pruebas/facturasRequest/20111111112/5-request.json.tmp-" + dead,
               "{\"Sign\": \"S\"}");
    write_text("pruebas/error.txt.tmp-" + dead, "Error");
    write_text("pruebas/salida-PDF/20111111112/PDF/5-x.pdf.tmp-" + dead, "%PDF-1.4");
    // Both name forms again, with and without a thread id, but owned by a live process: age or
    // shape alone must not condemn them.
    write_text("facturasRequest/20111111112/4-request.json.tmp-" + alive, "{}");
    write_text("facturasRequest/20111111112/6-request.json.tmp-" + alive + "-77", "{}");
    // A file of the user's own that merely looks like one.
    write_text("notas.tmp-" + dead, "mías");
    // Invoice 3 is made from invoice 1's request with a total of 999. Without that change it would
    // carry the same fingerprint as an invoice already issued.
    json::Value document = json::parse(read_text("facturasRequest/20111111112/1-request.json"));
    document.find("FeCAEReq")->find("FeDetReq")->as_object().set("ImpTotal", 999.0);
    const std::string result =
        R"({"Request": )" + json::write_compact(document) + ", " +
        detail_answer(R"("CbteDesde": 33, "CAE": "74000000000033")").substr(1);
    // A complete result that was never renamed: its CAE exists nowhere else, so deleting it with
    // the other temporaries would lose an issued invoice.
    write_text("resultado/20111111112/3-30712345678-1-3-33-.json.tmp-" + dead + "-4243", result);
    {
        // Its journal entry was claimed: "enviando".
        auto journal = facturador::sqlite_journal::open_for_run();
        // Claimed but not answered, and the journal closes with this block before the run opens
        // it.
        journal->record_sending(kCuit, "3", document);
    }
    // The sheet holds only invoices 1 and 2, so what happens to 3 comes from clearing up and not
    // from sending it.
    run();
    EXPECT_FALSE(fs::exists("facturasRequest/20111111112/3-request.json.tmp-" + dead + "-4242"));
    EXPECT_FALSE(fs::exists("temp_from_excel-" + dead + "-a8Zq1x.csv"));
    EXPECT_FALSE(fs::exists("error.txt.tmp-" + dead));
    EXPECT_FALSE(fs::exists("resultado/20111111112/.escritura-Q1w2E3.tmp-" + dead));
    for (const std::string& left :
         {"salida-PDF/20111111112/PDF/1-30712345678-1-3-31-.pdf.tmp-" + dead,
          "errores_generacion_pdf.txt.tmp-" + dead,
          "pruebas/facturasRequest/20111111112/5-request.json.tmp-" + dead,
          "pruebas/error.txt.tmp-" + dead,
          "pruebas/salida-PDF/20111111112/PDF/5-x.pdf.tmp-" + dead}) {
        EXPECT_FALSE(fs::exists(left)) << left;
    }
    // A live process's file stays.
    EXPECT_TRUE(fs::exists("facturasRequest/20111111112/4-request.json.tmp-" + alive));
    EXPECT_TRUE(fs::exists("facturasRequest/20111111112/6-request.json.tmp-" + alive + "-77"));
    EXPECT_TRUE(fs::exists("notas.tmp-" + dead));
    // The temporary name is gone because the result was moved to its final name, as the next check
    // shows.
    EXPECT_FALSE(
        fs::exists("resultado/20111111112/3-30712345678-1-3-33-.json.tmp-" + dead + "-4243"));
    // Both sides are parsed, so the comparison is about content and not about spacing.
    EXPECT_EQ(json::parse(read_text("resultado/20111111112/3-30712345678-1-3-33-.json")),
              json::parse(result));
    auto journal = facturador::sqlite_journal::open_read_only();
    bool recorded = false;
    for (const auto& e : journal->list({})) {
        // Looks for the entry anywhere in the listing. It must have gone from "enviando" to
        // issued, with the CAE taken from the recovered file.
        recorded |=
            e.id == "3" && e.state == facturador::EntryState::Issued && e.cae == "74000000000033";
    }
    EXPECT_TRUE(recorded);
}

} // namespace
