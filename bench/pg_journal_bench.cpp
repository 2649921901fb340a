// What the shared journal adds to each invoice: one claim (just before the request goes out)
// and one outcome (after the answer), each a durable commit on the server, timed over a loopback
// PostgreSQL; the folder's SQLite journal beside it for comparison.
//
//   scripts/pg_test_server.sh start /tmp/pg.info --durable      # fsync on, as a real server
//   . /tmp/pg.info; createdb -h "$PGHOST" -U emisor bench
//   build/bench/bench_pg_journal "postgresql://emisor@/bench?host=$PGHOST&port=$PGPORT" [N]
//   scripts/pg_test_server.sh stop /tmp/pg.info
//
// Prints the median, the 99th percentile and the mean per invoice, in milliseconds.
#include "common/json.h"
#include "facturador/journal/pg_journal.h"
#include "facturador/journal/sqlite_journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace json = common::json;
using Clock = std::chrono::steady_clock;

json::Value invoice(long long n) {
    return json::parse(
        R"({"Auth": {"Token": "T", "Sign": "S", "Cuit": "20111111112", "testing": true},
            "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "6"},
            "FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
        std::to_string(n) + R"(, "Items": [{"IVA": 21, "Importe": 100}]}}})");
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) {
        sum += m;
    }
    std::printf("%-34s n=%zu  median %.3f ms  p99 %.3f ms  mean %.3f ms\n", what, ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 99 / 100], sum / static_cast<double>(ms.size()));
}

std::vector<double> claim_and_outcome(facturador::Journal& journal, int count) {
    // Invoices never seen before, whatever ran earlier on the same database.
    const long long base =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count();
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const json::Value document = invoice(base + i);
        facturador::ClaimRequest request;
        request.cuit = "20111111112";
        request.id = std::to_string(i);
        request.document = &document;
        request.print = facturador::fingerprint(document);
        request.occurrence = 1;
        const auto start = Clock::now();
        const facturador::Claim claim = journal.claim(request);
        journal.record_answer(claim.entry, {facturador::EntryState::Issued, std::to_string(i),
                                            "74000000000001", "resultado/x.json", ""});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CONNINFO [INVOICES]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 500;
    try {
        auto shared = facturador::pg_journal::open(argv[1]);
        report("PostgreSQL claim + outcome", claim_and_outcome(*shared, count));

        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / "quenfa-bench-pg-journal";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
        auto own = facturador::sqlite_journal::open_for_run();
        report("SQLite (folder) claim + outcome", claim_and_outcome(*own, count));
        own.reset();
        std::filesystem::current_path("/");
        std::filesystem::remove_all(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
