// Issues 1,000 invoices against a loopback invoicing service that answers at once, and
// reports invoices per second and how many TCP connections the run opened, without and with
// the emission journal. Every invoice's files are flushed to disk before the next is sent, so
// the figure depends on the disk's flush time.
#include "facturador/invoicing_client.h"
#include "facturador/journal.h"
#include "facturador/run.h"

#include "common/settings.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

constexpr int kInvoices = 1000;

std::string answer(int number) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) + R"(, "CAE": "74123456789012"}}}}}}}})";
}

void BM_IssueInvoices(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path previous = fs::current_path();
    const fs::path work = fs::temp_directory_path() / "quenfa-bench-invoices";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);

    std::vector<invoice_sheet::Row> rows;
    for (int i = 0; i < kInvoices; ++i) {
        rows.push_back(
            invoice_sheet::row({{"ID", std::to_string(i + 1)},
                                {"CUIT Representado", i % 2 ? "20111111112" : "27222222223"}}));
    }
    std::ofstream("facturas.csv") << invoice_sheet::pipe_csv(rows);

    test_support::FakeServer server;
    int counter = 0;
    server.set_handler([&](const test_support::RecordedRequest&) {
        return test_support::CannedAnswer{200, answer(++counter)};
    });
    common::settings::set("URL_FACTURADOR", server.base_url());

    const bool with_journal = state.range(0) != 0;
    size_t connections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(facturador::kJournalFile);
        std::unique_ptr<facturador::Journal> journal;
        if (with_journal) {
            journal = facturador::Journal::open_for_run();
        }
        state.ResumeTiming();
        facturador::ServiceSender sender(journal.get());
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

    fs::current_path(previous);
    fs::remove_all(work);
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
