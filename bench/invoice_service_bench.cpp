// Issues 1,000 invoices against a loopback invoicing service that answers at once, and
// reports invoices per second and how many TCP connections the run opened, without and with
// the emission journal. Every invoice's files are flushed to disk before the next is sent, so
// the figure depends on the disk's flush time.
#include "bench/invoice_bench_support.h"
#include "common/setting_keys.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/run.h"
#include "tests/support/fake_server.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

constexpr int kInvoices = 1000;

void BM_IssueInvoices(benchmark::State& state) {
    const bench_support::ScratchFolder work("quenfa-bench-invoices");
    bench_support::write_invoice_sheet("facturas.csv", kInvoices);

    test_support::FakeServer server;
    int counter = 0;
    server.set_handler([&](const test_support::RecordedRequest&) {
        return test_support::CannedAnswer{200, bench_support::issued_answer(++counter)};
    });
    const std::optional<std::string> api_url = facturador::build_api_url(
        server.base_url(), std::string(common::settings::key::kEndpointFacturador.default_value));

    const bool with_journal = state.range(0) != 0;
    size_t connections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(facturador::kJournalFile);
        std::unique_ptr<facturador::Journal> journal;
        if (with_journal) {
            journal = facturador::sqlite_journal::open_for_run();
        }
        state.ResumeTiming();
        facturador::ServiceSender sender(api_url, journal.get());
        const size_t before = server.connection_count();
        bool failed = facturador::procesar_csv_facturas(
            "facturas.csv", {"yo@estudio.com", "KEY", "20999999999", "TOKEN", "SIGN", true},
            sender);
        connections = server.connection_count() - before;
        if (failed) {
            state.SkipWithError("some invoice got no CAE");
        }
    }
    state.counters["invoices_per_s"] =
        benchmark::Counter(static_cast<double>(kInvoices) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["connections_per_run"] = static_cast<double>(connections);
}

// Argument: 0 without the emission journal, 1 with it (two durable commits per invoice).
BENCHMARK(BM_IssueInvoices)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
