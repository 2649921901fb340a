// Issues 240 invoices in 12 numbering series against a loopback invoicing service that answers
// each request after 200 ms, with 1, 4 and 8 invoices in flight (RunControl::parallel), and
// prints each run's time beside its floor: the longer of the longest series one after another
// and all invoices N at a time, at the service's latency. Every invoice's files and journal
// entry are flushed as in a real run, so the disk's flush time shows too.
//
//   bench_parallel_run [INVOICES] [SERIES] [LATENCY_MS] [N...]
//
// The service refuses nothing but counts any request of a series that arrived while another of
// that series was in flight (printed; 0 is the only right figure).
#include "bench/invoice_bench_support.h"
#include "common/json.h"
#include "common/setting_keys.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/run.h"
#include "tests/support/fake_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = common::json;

// `invoices` one-item invoices spread round-robin over `series` series: six represented
// taxpayers, two points of sale each (and more taxpayers beyond twelve series).
void write_sheet(const std::filesystem::path& path, int invoices, int series) {
    std::vector<invoice_sheet::Row> rows;
    for (int i = 0; i < invoices; ++i) {
        const int s = i % series;
        const std::string cuit = "20" + std::to_string(11111111 + s / 2) + "2";
        rows.push_back(invoice_sheet::row({{"ID", std::to_string(i + 1)},
                                           {"CUIT Representado", cuit},
                                           {"Punto de Venta", std::to_string(3 + s % 2)}}));
    }
    std::ofstream(path) << invoice_sheet::pipe_csv(rows);
}

} // namespace

int main(int argc, char** argv) {
    const int invoices = argc > 1 ? std::atoi(argv[1]) : 240;
    const int series = argc > 2 ? std::atoi(argv[2]) : 12;
    const int latency_ms = argc > 3 ? std::atoi(argv[3]) : 200;
    std::vector<std::size_t> parallels;
    for (int i = 4; i < argc; ++i) {
        parallels.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
    }
    if (parallels.empty()) {
        parallels = {1, 4, 8};
    }
    if (invoices <= 0 || series <= 0 || latency_ms < 0) {
        std::fprintf(stderr, "Uso: bench_parallel_run [FACTURAS] [SERIES] [LATENCIA_MS] [N...]\n");
        return 2;
    }

    const bench_support::ScratchFolder work("quenfa-bench-parallel");
    write_sheet("facturas.csv", invoices, series);

    test_support::FakeServer server;
    std::mutex mutex;
    std::set<std::string> in_flight;
    std::map<std::string, int> numbers;
    int overlaps = 0;
    server.set_handler([&](const test_support::RecordedRequest& request) {
        const json::Value document = json::parse(request.body);
        const json::Value& cab = *document.find("FeCAEReq")->find("FeCabReq");
        const std::string key = document.find("Auth")->find("Cuit")->as_string() + "-" +
                                cab.find("PtoVta")->as_string() + "-" +
                                cab.find("CbteTipo")->as_string();
        {
            std::lock_guard lock(mutex);
            if (!in_flight.insert(key).second) {
                ++overlaps;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms));
        std::lock_guard lock(mutex);
        in_flight.erase(key);
        return test_support::CannedAnswer{200, bench_support::issued_answer(++numbers[key])};
    });
    const std::optional<std::string> api_url = facturador::build_api_url(
        server.base_url(), std::string(common::settings::key::kEndpointFacturador.default_value));

    const int longest_series = (invoices + series - 1) / series;
    std::printf("%d facturas en %d series, servicio a %d ms por pedido\n", invoices, series,
                latency_ms);
    double one_at_a_time = 0;
    for (std::size_t n : parallels) {
        std::error_code ignored;
        for (const char* path :
             {"facturasRequest", "resultado", "error.txt", facturador::kJournalFile,
              "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
            std::filesystem::remove_all(path, ignored);
        }
        std::unique_ptr<facturador::Journal> journal = facturador::sqlite_journal::open_for_run();
        facturador::ServiceSender sender(api_url, journal.get());
        facturador::RunControl control;
        control.parallel = n;
        const auto start = std::chrono::steady_clock::now();
        facturador::RunOutcome outcome;
        try {
            outcome = facturador::run_invoices(
                "facturas.csv", {"yo@estudio.com", "KEY", "20999999999", "TOKEN", "SIGN", true},
                sender, {}, control);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "N=%zu: la emisión se detuvo: %s\n", n, e.what());
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (n == 1) {
            one_at_a_time = seconds;
        }
        const double floor = std::max(
            longest_series * latency_ms / 1000.0,
            static_cast<double>((invoices + static_cast<int>(n) - 1) / static_cast<int>(n)) *
                latency_ms / 1000.0);
        std::printf("N=%zu: %.2f s (piso %.2f s, %.2f veces el piso%s), %zu emitidas, "
                    "%d pedidos de una serie en curso\n",
                    n, seconds, floor, seconds / floor,
                    one_at_a_time > 0 && n > 1
                        ? (", " + std::to_string(one_at_a_time / seconds).substr(0, 4) +
                           " veces más rápido que N=1")
                              .c_str()
                        : "",
                    outcome.issued, overlaps);
        std::fflush(stdout);
    }
    return overlaps == 0 ? 0 : 1;
}
