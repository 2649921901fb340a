// Data preview benchmark over the large workbook written by make_big_workbook (path from
// QUENFA_BIG_WORKBOOK, default "big_workbook.xlsx"):
//   bench_preview --once   one preview as "Previsualizar Datos" runs it: load, the sheet
//                          check, "Facturar" filter, the three summaries, then the preview
//                          window built and shown offscreen; prints each step's time and the
//                          peak memory
//   bench_preview          Google Benchmark timing of the three summaries over the loaded table
// Run under QT_QPA_PLATFORM=offscreen (set by the program when unset).

#include "actions/preview_data.h"
#include "actions/validate_sheet.h"
#include "app/preview_window.h"
#include "sheet/preview.h"
#include "sheet/sheet.h"
#include "sheet/summaries.h"

#include <QApplication>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

std::string workbook_path() {
    const char* p = std::getenv("QUENFA_BIG_WORKBOOK");
    return p ? p : "big_workbook.xlsx";
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread, which a busy machine does not inflate the way it does the
// wall clock.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the whole process (the workbook reader inflates on a second thread).
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The three summaries as the preview window computes them (shared amounts and keys).
std::size_t summaries(const sheet::SheetTable& table) {
    const sheet::Summaries s = sheet::build_summaries(table);
    return s.by_representado.rows.size() + s.by_representado_and_type.rows.size() +
           s.by_client.rows.size();
}

// Each builder on its own, as three separate calls would run them.
std::size_t separate_summaries(const sheet::SheetTable& table) {
    return sheet::_build_summary_by_representado(table).rows.size() +
           sheet::_build_summary_by_representado_and_type(table).rows.size() +
           sheet::_build_client_summary(table).rows.size();
}

// Dialogs of a run without a user: notices go to standard error, dialogs are cancelled.
class BenchDialogs : public actions::Dialogs {
public:
    void notice(common::NoticeKind, const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
    bool question(const std::string&, const std::string&) override { return false; }
    int choose(const std::string&, const std::string&, const std::vector<std::string>&, int,
               const std::string&) override {
        return -1;
    }
    std::string open_file(const std::vector<actions::FileFilter>&) override { return {}; }
    std::string save_file(const std::vector<actions::FileFilter>&, const std::string&,
                          const std::string&) override {
        return {};
    }
    bool open_url(const std::string&) override { return true; }
    void post(std::function<void()> fn) override { fn(); }
    void post_and_wait(std::function<void()> fn) override { fn(); }
};

int run_once(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication qt(argc, argv);
    BenchDialogs dialogs;
    const Clock::time_point start = Clock::now();

    Clock::time_point step = Clock::now();
    const double process_cpu = process_cpu_ms();
    sheet::SheetTable table =
        sheet::load_sheet_table(workbook_path(), sheet::column_range_from_settings());
    const double load_ms = ms_since(step);
    const double load_cpu_ms = process_cpu_ms() - process_cpu;

    // The check before an invoice run, made on the table before the filter as the action does
    // (its journal is the one of the working folder, if any).
    // Its first part, the pipe CSV text the check reads, timed on its own beforehand. The
    // action does not do this, so its time is left out of the "action only" figure (as is the
    // separate timing of the summaries below, which the window computes again).
    step = Clock::now();
    double cpu = thread_cpu_ms();
    const std::size_t csv_bytes = sheet::to_pipe_csv(table).size();
    const double csv_cpu_ms = thread_cpu_ms() - cpu;
    const double csv_ms = ms_since(step);

    step = Clock::now();
    cpu = thread_cpu_ms();
    facturador::Validation validation = actions::validate_workbook_table(table);
    const double validation_ms = ms_since(step);
    const double validation_cpu_ms = thread_cpu_ms() - cpu;
    const std::size_t problems = validation.problems.size();

    step = Clock::now();
    const std::size_t rows_before = table.rows.size();
    const sheet::FacturarFilter filter = sheet::apply_facturar_filter(table);
    actions::PreviewValidation placed =
        actions::place_problems(std::move(validation), filter, rows_before);
    const double filter_ms = ms_since(step);

    step = Clock::now();
    cpu = thread_cpu_ms();
    const std::size_t summary_rows = summaries(table);
    const double summaries_ms = ms_since(step);
    const double summaries_cpu_ms = thread_cpu_ms() - cpu;

    // The window computes its own summaries again (once, for its statistics and its charts), as
    // the action does.
    step = Clock::now();
    cpu = thread_cpu_ms();
    const std::size_t rows = table.rows.size();
    app::PreviewWindow* window = app::open_preview_window(
        actions::PreviewData{"big_workbook.xlsx", std::move(table), filter, std::move(placed)},
        dialogs);
    QApplication::processEvents();
    const double window_ms = ms_since(step);
    const double window_cpu_ms = thread_cpu_ms() - cpu;
    const double total_ms = ms_since(start);
    const double action_ms = total_ms - csv_ms - summaries_ms;

    std::printf("rows kept: %zu, filtered: %zu, summary rows: %zu\n", rows, filter.filtered,
                summary_rows);
    std::printf("load workbook:        %8.1f ms (CPU of both threads %.1f ms)\n", load_ms,
                load_cpu_ms);
    std::printf("sheet check:          %8.1f ms (CPU %.1f ms, %zu problems)\n", validation_ms,
                validation_cpu_ms, problems);
    std::printf("  of which pipe CSV:  %8.1f ms CPU (%zu bytes)\n", csv_cpu_ms, csv_bytes);
    std::printf("Facturar filter:      %8.1f ms (problems placed included)\n", filter_ms);
    std::printf("three summaries:      %8.1f ms (CPU %.1f ms)\n", summaries_ms, summaries_cpu_ms);
    std::printf("window built, shown:  %8.1f ms (CPU %.1f ms, summaries included)\n", window_ms,
                window_cpu_ms);
    std::printf("total, load to shown: %8.1f ms\n", total_ms);
    std::printf("action only, load to shown: %8.1f ms (without the benchmark's separate CSV and "
                "summaries timings)\n",
                action_ms);
    std::printf("peak memory (RSS):    %8ld MiB\n", peak_rss_mib());
    delete window;
    return 0;
}

// The big workbook, loaded and filtered once for every timing below.
const sheet::SheetTable& big_table() {
    static const sheet::SheetTable table = [] {
        sheet::SheetTable t =
            sheet::load_sheet_table(workbook_path(), sheet::column_range_from_settings());
        sheet::apply_facturar_filter(t);
        return t;
    }();
    return table;
}

template <std::size_t (*Summarise)(const sheet::SheetTable&)>
void BM_Summaries(benchmark::State& state) {
    if (!std::filesystem::exists(workbook_path())) {
        state.SkipWithError("workbook missing: run make_big_workbook first");
        return;
    }
    const sheet::SheetTable& table = big_table();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Summarise(table));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(table.rows.size()));
}
BENCHMARK(BM_Summaries<summaries>)
    ->Name("BM_ThreeSummariesTogether")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Summaries<separate_summaries>)
    ->Name("BM_ThreeSummariesSeparately")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--once") == 0) {
        try {
            return run_once(argc, argv);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
