// The duplicate guard's look-up: the fingerprints of a sheet of 25,000 invoices looked up in a
// journal of 100,000 entries (built once, in one transaction, in a scratch folder).
#include "common/json.h"
#include "facturador/journal/sqlite_journal.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = common::json;

// Depends on n alone, so the look-up can rebuild the very documents whose fingerprints were
// stored. For n = 1, DocNro is 30000000001 and ImpTotal 122.0.
json::Value document(int n) {
    json::Object auth;
    auth.set("Cuit", n % 2 ? "20111111112" : "27222222223");
    auth.set("testing", false);
    json::Object item;
    item.set("Descripcion", "Servicio " + std::to_string(n));
    item.set("Cantidad", 1);
    item.set("Importe", 100.0 + n);
    json::Object det;
    det.set("DocNro", std::to_string(30000000000LL + n));
    det.set("CbteFch", "20261216");
    det.set("Items", json::Array{json::Value(std::move(item))});
    det.set("ImpTotal", 121.0 + n);
    json::Object req;
    req.set("FeDetReq", std::move(det));
    json::Object doc;
    doc.set("Auth", std::move(auth));
    doc.set("FeCAEReq", std::move(req));
    return json::Value(std::move(doc));
}

void BM_GuardLookup(benchmark::State& state) {
    const fs::path previous = fs::current_path();
    const fs::path work = fs::temp_directory_path() / "quenfa-bench-journal";
    fs::remove_all(work);
    fs::create_directories(work);
    // Comes before the first opening so that the journal is created in the scratch folder. The
    // block below opens and closes it once, which leaves the table ready for the raw inserts.
    fs::current_path(work);
    { auto journal = facturador::sqlite_journal::open_for_run(); }
    {
        sqlite3* db = nullptr;
        sqlite3_open(facturador::kJournalFile, &db);
        // Without an explicit transaction SQLite would commit each of the 100,000 inserts
        // separately.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, "
                           "punto_venta, total, estado, huella, ocurrencia) VALUES ('2026-12-16 "
                           "10:00:00', '20111111112', ?1, '', '1', '3', '0', 'emitida', ?2, 1)",
                           -1, &insert, nullptr);
        for (int n = 0; n < 100000; ++n) {
            const std::string id = std::to_string(n);
            const std::string print = facturador::fingerprint(document(n));
            // SQLITE_TRANSIENT makes SQLite copy the text: the binding outlives this pass of the
            // loop, but the string does not.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, print.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A stepped statement must be reset before it can take new bindings.
            sqlite3_reset(insert);
        }
        // Must precede the close, which fails with SQLITE_BUSY while a statement is pending.
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Half of the sheet was issued before, half is new.
    std::vector<json::Value> sheet;
    // Numbers 87500 to 99999 are in the journal and 100000 to 112499 are not: 12,500 of each.
    for (int n = 87500; n < 112500; ++n) {
        sheet.push_back(document(n));
    }
    auto journal = facturador::sqlite_journal::open_for_run();
    std::size_t known = 0;
    // Fingerprinting the sheet is timed together with the look-up; opening the journal is not.
    for (auto _ : state) {
        std::vector<std::string> prints;
        prints.reserve(sheet.size());
        for (const json::Value& doc : sheet) {
            prints.push_back(facturador::fingerprint(doc));
        }
        known = journal->lookup(prints).size();
    }
    state.counters["known"] = static_cast<double>(known);
    // The journal is closed and the working directory restored before the folder is removed.
    journal.reset();
    fs::current_path(previous);
    fs::remove_all(work);
}

BENCHMARK(BM_GuardLookup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
