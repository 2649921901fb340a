#include "facturador/journal.h"

#include "common/error.h"

#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "facturador/validation.h"

#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace json = common::json;

std::string print_of(const std::string& text) {
    return facturador::fingerprint(json::parse(text));
}

TEST(Fingerprint, SameInvoiceSamePrintWhateverTheTokenKeyOrderOrNumberForm) {
    const std::string base = print_of(
        R"({"Auth": {"Token": "T1", "Sign": "S1", "Cuit": "20111111112", "testing": true},
            "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678",
                                      "Items": [{"Cantidad": 1, "Importe": 100}]}}})");
    EXPECT_EQ(base.size(), 64u);
    // Other credentials, other key order, other number forms: the same invoice.
    EXPECT_EQ(base, print_of(
                        R"({"FeCAEReq": {"FeDetReq": {"DocNro": "30712345678", "ImpTotal": 121,
                                      "Items": [{"Importe": 1.0e2, "Cantidad": 1.0}]}},
            "Auth": {"Cuit": "20111111112", "Sign": "S2", "Token": "T2", "testing": true}})"));
    // Each of these is another invoice.
    for (
        const char* other : {
            R"({"Auth": {"Cuit": "27333333334", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": false}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.01, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345679", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Importe": 100, "Cantidad": 1}, {"Cantidad": 0}]}}})",
        }) {
        EXPECT_NE(base, print_of(other)) << other;
    }
}

} // namespace

namespace {

class ValidationWithJournal : public test_support::InTempDir {};

TEST_F(ValidationWithJournal, WarnsAboutInvoicesIssuedOrUnansweredBefore) {
    const std::string sheet = invoice_sheet::pipe_csv(
        {invoice_sheet::row({{"ID", "1"}}),
         invoice_sheet::row({{"ID", "2"}, {"CUIT Representado", "27333333334"}}),
         invoice_sheet::row({{"ID", "3"}, {"CUIT Representado", "20444444445"}})});
    facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet);
    auto journal = facturador::Journal::open_for_run();
    // A production run issued invoice 1 and got no answer for invoice 3.
    for (auto& [id, record] : table) {
        if (id == "2") {
            continue;
        }
        json::Value document = facturador::build_request_document(record, "T", "S", false);
        auto entry = journal->record_sending(record.CUIT_Representado, id, document);
        if (id == "1") {
            journal->record_answer(entry, facturador::kStateIssued, "7", "74000000000001", "x");
        }
    }

    auto earlier_warnings = [&](bool testing) {
        facturador::ValidationOptions options;
        options.journal = journal.get();
        options.testing = testing;
        std::vector<std::string> seen;
        for (const auto& problem : facturador::validate_invoice_sheet(sheet, options).problems) {
            if (problem.message.rfind("Esta factura ", 0) == 0) {
                seen.push_back(problem.id.value_or("") + ": " + problem.message);
            }
        }
        return seen;
    };
    EXPECT_EQ(earlier_warnings(false),
              (std::vector<std::string>{
                  "1: Esta factura ya fue emitida con CAE en una ejecución anterior (mismo CUIT, "
                  "receptor, fecha, importes e ítems): al emitir se preguntará si omitirla.",
                  "3: Esta factura se envió en una ejecución anterior sin respuesta completa: "
                  "verifique en el servicio si fue emitida antes de volver a enviarla."}));
    // The testing environment is another set of invoices.
    EXPECT_TRUE(earlier_warnings(true).empty());
}

} // namespace

namespace {

namespace fs = std::filesystem;

// A small request document of one invoice; `n` tells invoices apart.
json::Value invoice(int n, const std::string& cuit = "20111111112") {
    return json::parse(
        R"({"Auth": {"Token": "T", "Sign": "S", "Cuit": ")" + cuit +
        R"(", "testing": false}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"},
         "FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
        std::to_string(100 + n) + R"(, "Items": [{"IVA": 21, "Importe": 100}]}}})");
}

// The result file the service's answer becomes, echoing `document` under "Request".
std::string result_file(const json::Value& document, const std::string& cae) {
    json::Object detail;
    detail.set("CbteDesde", 7);
    detail.set("CAE", cae.empty() ? json::Value() : json::Value(cae));
    json::Value answer = json::parse(
        R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {"FECAESolicitarResult": {"FeDetResp": {}}}}}}})");
    answer.find("Response")
        ->find("Envelope")
        ->find("Body")
        ->find("FECAESolicitarResponse")
        ->find("FECAESolicitarResult")
        ->find("FeDetResp")
        ->as_object()
        .set("FECAEDetResponse", json::Value(std::move(detail)));
    json::Object whole;
    whole.set("Request", document);
    for (auto& member : answer.as_object()) {
        whole.set(member.first, member.second);
    }
    return json::write_indented(json::Value(std::move(whole)));
}

facturador::ClaimRequest claim_of(const json::Value& document, std::int64_t occurrence,
                                  std::int64_t in_sheet = 0) {
    facturador::ClaimRequest request;
    request.cuit = "20111111112";
    request.id = "1";
    request.document = &document;
    request.print = facturador::fingerprint(document);
    request.occurrence = occurrence;
    request.fresh_above = in_sheet;
    return request;
}

std::vector<std::string> states(const facturador::Journal& journal) {
    std::vector<std::string> out;
    for (const auto& e : journal.list("", "", "")) {
        out.push_back(e.id + ":" + e.state + ":" + std::to_string(e.occurrence));
    }
    return out;
}

class JournalClaims : public test_support::InTempDir {};

TEST_F(JournalClaims, OneHolderPerInvoiceAndOccurrenceWhoeverAsks) {
    auto journal = facturador::Journal::open_for_run();
    const json::Value a = invoice(1);
    const facturador::Claim first = journal->claim(claim_of(a, 1));
    ASSERT_FALSE(first.taken);
    // In flight: a second claim finds it taken, and says so.
    facturador::Claim again = journal->claim(claim_of(a, 1));
    EXPECT_TRUE(again.taken);
    EXPECT_FALSE(again.taken_issued);
    // Another identical invoice of the sheet is another occurrence.
    EXPECT_FALSE(journal->claim(claim_of(a, 2)).taken);
    journal->record_answer(first.entry, {facturador::kStateIssued, "7", "CAE1", "r.json", ""});
    again = journal->claim(claim_of(a, 1));
    EXPECT_TRUE(again.taken);
    EXPECT_TRUE(again.taken_issued);
    // "Emitir todas": a fresh occurrence above every one known and those of the sheet.
    EXPECT_FALSE(journal->claim(claim_of(a, 0, 5)).taken);
    // A rejection does not hold the invoice: the next claim gets it.
    const json::Value b = invoice(2);
    const facturador::Claim rejected = journal->claim(claim_of(b, 1));
    journal->record_answer(rejected.entry, {facturador::kStateRejected, "8", "", "", "10016: x"});
    EXPECT_FALSE(journal->claim(claim_of(b, 1)).taken);
    EXPECT_EQ(states(*journal),
              (std::vector<std::string>{"1:enviando:2", "1:enviando:6", "1:enviando:1",
                                        "1:emitida:1", "1:rechazada:1"}));
}

TEST_F(JournalClaims, TwoConnectionsClaimingAtOnceGetEachInvoiceOnce) {
    facturador::Journal::open_for_run(); // created and taken in
    constexpr int kInvoices = 40;
    std::vector<json::Value> documents;
    for (int i = 0; i < kInvoices; ++i) {
        documents.push_back(invoice(i));
    }
    std::atomic<int> won{0};
    std::atomic<int> lost{0};
    auto claimer = [&] {
        auto journal = facturador::Journal::open_for_run();
        for (const json::Value& document : documents) {
            (journal->claim(claim_of(document, 1)).taken ? lost : won)++;
        }
    };
    std::thread one(claimer), two(claimer);
    one.join();
    two.join();
    EXPECT_EQ(won.load(), kInvoices);
    EXPECT_EQ(lost.load(), kInvoices);
}

TEST_F(JournalClaims, TheDatabaseItselfRefusesASecondHolder) {
    auto journal = facturador::Journal::open_for_run();
    const json::Value a = invoice(1);
    journal->claim(claim_of(a, 1));
    journal.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    const std::string insert =
        "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, estado, "
        "huella, ocurrencia) VALUES ('x','c','2','r','t','p','1','emitida','" +
        facturador::fingerprint(a) + "', 1)";
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
    sqlite3_close(db);
}

class JournalTakeIn : public test_support::InTempDir {};

TEST_F(JournalTakeIn, ResultFilesAreTakenInUntilTheMarkIsWritten) {
    test_support::write_text("resultado/20111111112/1-30712345678-1-3-7-.json",
                             result_file(invoice(1), "74000000000001"));
    test_support::write_text("resultado/20111111112/2-30712345678-1-3-8-Error.json",
                             result_file(invoice(2), ""));
    struct Case {
        const char* name;
        std::function<void()> stage; // the journal file before the run
    };
    const Case cases[] = {
        {"no journal", [] {}},
        {"0 bytes", [] { test_support::write_text(facturador::kJournalFile, ""); }},
        {"tables but no mark (a take-in cut short)",
         [] {
             facturador::Journal::open_for_run();
             sqlite3* db = nullptr;
             sqlite3_open(facturador::kJournalFile, &db);
             sqlite3_exec(db, "DELETE FROM marcas; DELETE FROM emisiones", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        for (const char* name :
             {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            fs::remove(name);
        }
        c.stage();
        auto journal = facturador::Journal::open_for_run();
        EXPECT_EQ(states(*journal), (std::vector<std::string>{"1:emitida:1", "2:rechazada:0"}))
            << c.name;
        // Idempotent: once more changes nothing.
        journal.reset();
        journal = facturador::Journal::open_for_run();
        EXPECT_EQ(journal->list("", "", "").size(), 2u) << c.name;
        auto held = journal->lookup({facturador::fingerprint(invoice(1))});
        EXPECT_EQ(facturador::earlier_state(held, facturador::fingerprint(invoice(1)), 1),
                  facturador::Earlier::Issued)
            << c.name;
    }
}

TEST_F(JournalTakeIn, AJournalOfTheEarlierLayoutIsBroughtUpToDate) {
    // The layout before occurrences: two holders of one print, a rejection.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &db), SQLITE_OK);
    const std::string print = facturador::fingerprint(invoice(1));
    const std::string sql =
        "CREATE TABLE emisiones (enviada TEXT NOT NULL, cuit TEXT NOT NULL, id TEXT NOT NULL, "
        "receptor TEXT NOT NULL, tipo TEXT NOT NULL, punto_venta TEXT NOT NULL, total TEXT NOT "
        "NULL, numero TEXT NOT NULL DEFAULT '', cae TEXT NOT NULL DEFAULT '', archivo TEXT NOT "
        "NULL DEFAULT '', estado TEXT NOT NULL, huella TEXT NOT NULL);"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:00','c','1','r','t','p','1','7','C','',"
        "'emitida','" +
        print +
        "');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:01','c','2','r','t','p','1','','','',"
        "'rechazada','" +
        print +
        "');"
        "INSERT INTO emisiones VALUES ('2026-01-01 00:00:02','c','3','r','t','p','1','','','',"
        "'enviando','" +
        print + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Read-only (emitidas, validar) it reads as it stands.
    auto read_only = facturador::Journal::open_read_only();
    auto held = read_only->lookup({print});
    EXPECT_EQ(facturador::earlier_state(held, print, 1), facturador::Earlier::Issued);
    EXPECT_EQ(facturador::earlier_state(held, print, 2), facturador::Earlier::Unknown);
    EXPECT_EQ(read_only->list("", "", "").size(), 3u);
    read_only.reset();

    auto journal = facturador::Journal::open_for_run();
    EXPECT_EQ(states(*journal),
              (std::vector<std::string>{"3:enviando:2", "1:emitida:1", "2:rechazada:0"}));
    EXPECT_TRUE(journal->claim(claim_of(invoice(1), 2)).taken);
    EXPECT_FALSE(journal->claim(claim_of(invoice(1), 3)).taken);
}

TEST_F(JournalTakeIn, AnEntryLeftSendingWhoseResultHoldsTheAnswerIsCompleted) {
    const json::Value a = invoice(1);
    const json::Value b = invoice(2);
    {
        auto journal = facturador::Journal::open_for_run();
        facturador::ClaimRequest request = claim_of(a, 1);
        request.id = "1";
        journal->claim(request);
        request = claim_of(b, 1);
        request.id = "2";
        journal->claim(request);
    }
    // Killed after writing invoice 1's result, before its journal update.
    test_support::write_text("resultado/20111111112/1-30712345678-1-3-7-.json",
                             result_file(a, "74000000000001"));
    auto journal = facturador::Journal::open_for_run();
    const auto entries = journal->list("", "", "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id + ":" + entries[0].state, "2:enviando");
    EXPECT_EQ(entries[1].id + ":" + entries[1].state + ":" + entries[1].cae + ":" +
                  entries[1].result_file,
              "1:emitida:74000000000001:resultado/20111111112/1-30712345678-1-3-7-.json");
}

TEST_F(JournalTakeIn, AJournalWithoutItsTablesReadsAsEmpty) {
    test_support::write_text(facturador::kJournalFile, "");
    auto journal = facturador::Journal::open_read_only();
    ASSERT_NE(journal, nullptr);
    EXPECT_TRUE(journal->list("", "", "").empty());
    EXPECT_TRUE(journal->lookup({"x"}).empty());
}

TEST_F(JournalClaims, AJournalRemovedOrReplacedIsNoticed) {
    auto journal = facturador::Journal::open_for_run();
    EXPECT_NO_THROW(journal->check_in_place());
    fs::rename(facturador::kJournalFile, "aparte.sqlite");
    EXPECT_THROW(journal->check_in_place(), common::Error);
    test_support::write_text(facturador::kJournalFile, "");
    EXPECT_THROW(journal->check_in_place(), common::Error);
    fs::remove(facturador::kJournalFile);
    fs::rename("aparte.sqlite", facturador::kJournalFile);
    EXPECT_NO_THROW(journal->check_in_place());
}

} // namespace
