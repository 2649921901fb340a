// Workbook conversion benchmark. The workbook comes from QUENFA_BIG_WORKBOOK (default
// "big_workbook.xlsx" in the working directory), written by make_big_workbook. Run in a
// scratch folder: the conversion writes temp_from_excel.csv there.
//   bench_sheet                      Google Benchmark timing of excel_to_csv_format
//   bench_sheet --once               one conversion, for /usr/bin/time -v (peak memory)

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sheet/sheet.h"

namespace {

std::string workbook_path() {
    const char* p = std::getenv("QUENFA_BIG_WORKBOOK");
    return p ? p : "big_workbook.xlsx";
}

void BM_ExcelToCsvFormat(benchmark::State& state) {
    const std::string path = workbook_path();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("workbook missing: run make_big_workbook first");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sheet::excel_to_csv_format(path));
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ExcelToCsvFormat)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--once") == 0) {
        try {
            std::cout << sheet::excel_to_csv_format(workbook_path()) << '\n';
            return 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
