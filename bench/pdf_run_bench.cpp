// The mass PDF run over 500 result files in one folder, against the loopback PDF service with
// a fixed 50 ms per render and 10 workers. The ideal is 500 x 0.05 s / 10 = 2.5 s; the target
// is within 10 % of it (2.75 s) with at most one connection per worker. Reports the seconds
// per run, the ratio to the ideal, the connections opened, the most uploads in flight and the
// CPU time per render. QUENFA_BENCH_DELAY_MS=0 measures the run's own cost per render.
#include "common/fs.h"
#include "pdf/mass_run.h"
#include "tests/support/fake_pdf_service.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

// CPU seconds used so far by every thread of this process (the run and the fake service).
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr int kFiles = 500;
constexpr int kWorkers = 10;
const auto kRenderDelay = std::chrono::milliseconds(
    std::getenv("QUENFA_BENCH_DELAY_MS") ? std::atoi(std::getenv("QUENFA_BENCH_DELAY_MS")) : 50);

// Swallows the report so that only the benchmark's own lines reach the console.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

std::string result_file(int number) {
    return R"({"Request": {"FeCAEReq": {"FeCabReq": {"CantReg": 1, "PtoVta": 3, "CbteTipo": 6}, )"
           R"("FeDetReq": {"Concepto": 1, "DocTipo": 80, "DocNro": 30712345678, "CbteDesde": )" +
           std::to_string(number) +
           R"(, "ImpTotal": 121.0, "ImpNeto": 100.0, "ImpIVA": 21.0, )"
           R"("Items": [{"Descripcion": "Servicio", "IVA": 21.0, "Importe": 100.0}]}}}, )"
           R"("Response": {"CAE": "74123456789012", "CAEFchVto": "20301231"}})";
}

void BM_MassPdfRun(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path previous = fs::current_path();
    const fs::path work = fs::temp_directory_path() / "quenfa-bench-pdfs";
    fs::remove_all(work);
    fs::create_directories(work / "resultado" / "20111111112");
    fs::current_path(work);
    for (int i = 1; i <= kFiles; ++i) {
        common::fs::write_file_atomic("resultado/20111111112/" + std::to_string(i) +
                                          "-30712345678-6-3-" + std::to_string(i) + "-.json",
                                      result_file(i), common::fs::Mode::Default,
                                      common::fs::Durability::Deferred);
    }

    test_support::FakePdfService service;
    test_support::PdfAnswer answer;
    answer.delay = kRenderDelay;
    service.set_default_answer(answer);
    NullBuffer null_buffer;
    std::ostream null_console(&null_buffer);

    pdf::RunOptions options;
    options.service = pdf::capture_service_settings(std::nullopt, service.base_url(), "/pdf/");
    options.subtotal_incluido_iva = false;
    options.max_workers = kWorkers;
    options.console = &null_console;

    std::size_t connections = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        const std::size_t before = service.connection_count();
        const double cpu_before = process_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        pdf::RunResult result = pdf::genacion_masiva_pdf(options);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        connections = service.connection_count() - before;
        cpu = process_cpu_seconds() - cpu_before;
        if (result.made != static_cast<std::size_t>(kFiles)) {
            state.SkipWithError("some render failed");
        }
    }
    const double ideal = kFiles * std::chrono::duration<double>(kRenderDelay).count() / kWorkers;
    state.counters["seconds_last_run"] = seconds;
    state.counters["ratio_to_ideal"] = seconds / ideal;
    // CPU the run and the fake spend per render: what the machine adds to the 50 ms.
    state.counters["cpu_ms_per_render"] = cpu * 1000 / kFiles;
    state.counters["connections_per_run"] = static_cast<double>(connections);
    state.counters["max_in_flight"] = static_cast<double>(service.max_in_flight());
    state.counters["max_in_flight_per_connection"] =
        static_cast<double>(service.max_in_flight_per_connection());

    fs::current_path(previous);
    fs::remove_all(work);
}

// The floor this machine sets at the moment: ten threads that each sleep 50 times for the
// render delay, without any work. On a busy machine each wake-up comes late, and the run
// cannot be faster than this.
void BM_SleepFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w) {
            threads.emplace_back([] {
                for (int i = 0; i < kFiles / kWorkers; ++i) {
                    std::this_thread::sleep_for(kRenderDelay);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
}

BENCHMARK(BM_SleepFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MassPdfRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
