// The take-in of earlier result files as a run opens the folder's journal: 8,000 and 40,000
// result files that no entry names, of distinct invoices or of one invoice issued again and
// again (every file the same print, each with its own CAE), taken into a new journal; and the
// opening of a run whose files the journal already names (what every later run costs).
#include "common/json.h"
#include "facturador/journal/sqlite_journal.h"
#include "tests/support/journal_documents.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

enum Kind { kDistinct = 0, kSameInvoice = 1 };

// A scratch working folder holding `files` result files of `kind`, made once per shape.
fs::path folder_with(int files, Kind kind) {
    const fs::path folder =
        fs::temp_directory_path() / ("quenfa-bench-takein-" + std::to_string(files) + "-" +
                                     (kind == kDistinct ? "distintas" : "iguales"));
    const fs::path results = folder / "resultado" / "20111111112";
    if (fs::exists(results / (std::to_string(files) + "-30712345678-1-3-7-.json"))) {
        return folder;
    }
    fs::remove_all(folder);
    fs::create_directories(results);
    for (int n = 1; n <= files; ++n) {
        const std::string digits = std::to_string(n);
        const std::string cae = "74" + std::string(12 - digits.size(), '0') + digits;
        std::ofstream(results / (digits + "-30712345678-1-3-7-.json"))
            << journal_documents::result_file(journal_documents::invoice(kind == kDistinct ? n : 1),
                                              cae);
    }
    return folder;
}

void remove_journal() {
    for (const char* name : {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
        fs::remove(name);
    }
}

// A new journal takes in every file.
void BM_TakeInIntoANewJournal(benchmark::State& state) {
    const fs::path previous = fs::current_path();
    fs::current_path(folder_with(static_cast<int>(state.range(0)), Kind(state.range(1))));
    std::size_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        remove_journal();
        state.ResumeTiming();
        auto journal = facturador::sqlite_journal::open_for_run();
        state.PauseTiming();
        entries = journal->list({}).size();
        journal.reset();
        state.ResumeTiming();
    }
    state.counters["entradas"] = static_cast<double>(entries);
    remove_journal();
    fs::current_path(previous);
}
BENCHMARK(BM_TakeInIntoANewJournal)
    ->Args({8000, kDistinct})
    ->Args({40000, kDistinct})
    ->Args({40000, kSameInvoice})
    ->ArgNames({"archivos", "iguales"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A run whose result files the journal names already: a listing and one indexed query.
void BM_OpenWithEveryFileNamed(benchmark::State& state) {
    const fs::path previous = fs::current_path();
    fs::current_path(folder_with(static_cast<int>(state.range(0)), kDistinct));
    remove_journal();
    facturador::sqlite_journal::open_for_run();
    for (auto _ : state) {
        benchmark::DoNotOptimize(facturador::sqlite_journal::open_for_run());
    }
    remove_journal();
    fs::current_path(previous);
}
BENCHMARK(BM_OpenWithEveryFileNamed)
    ->Arg(40000)
    ->ArgName("archivos")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
