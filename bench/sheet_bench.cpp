// Workbook conversion benchmark. The workbook comes from QUENFA_BIG_WORKBOOK (default
// "big_workbook.xlsx" in the working directory), written by make_big_workbook. Run in a
// scratch folder: the conversion writes temp_from_excel.csv there.
//   bench_sheet                      Google Benchmark timings (conversion, inflate only, and
//                                    the scanner on one long text or tag)
//   bench_sheet --ratio [RUNS]       best of RUNS (default 5) conversions against best of RUNS
//                                    inflations of the worksheet and shared strings, elapsed
//                                    and processor time, their ratios, and the peak memory
//   bench_sheet --once               one conversion, for /usr/bin/time -v (peak memory)
//   bench_sheet --inflate            only inflates the two XML parts, once: the whole-process
//                                    floor that scripts/bench_big.sh times the conversion against

#include "sheet/detail/xlsx.h"
#include "sheet/sheet.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string workbook_path() {
    const char* p = std::getenv("QUENFA_BIG_WORKBOOK");
    return p ? p : "big_workbook.xlsx";
}

// Inflates the two XML parts that the conversion reads whole, discarding the bytes: the floor
// under any conversion. Returns the inflated size.
std::size_t inflate_parts(const std::string& path) {
    struct ZipDiscard {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    int err = 0;
    std::unique_ptr<zip_t, ZipDiscard> z(zip_open(path.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<char> buf(256 * 1024);
    std::size_t total = 0;
    for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}) {
        zip_file_t* f = zip_fopen(z.get(), part, 0);
        if (!f) {
            throw std::runtime_error(std::string("missing part ") + part);
        }
        zip_int64_t n;
        while ((n = zip_fread(f, buf.data(), buf.size())) > 0) {
            total += static_cast<std::size_t>(n);
        }
        zip_fclose(f);
    }
    return total;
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

void BM_InflateParts(benchmark::State& state) {
    const std::string path = workbook_path();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("workbook missing: run make_big_workbook first");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(inflate_parts(path));
    }
}
BENCHMARK(BM_InflateParts)->Unit(benchmark::kMillisecond)->Iterations(3);

class NullSink : public sheet::CellSink {
public:
    void row(std::string_view) override {}
    void cell(const sheet::RawCell&) override {}
};

// One text or one start tag of state.range(0) MiB, fed in 256 KiB chunks as the worksheet
// arrives: the time per byte stays flat as the size grows (no byte is looked at again).
void scan_long(benchmark::State& state, bool tag) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    std::string xml = "<worksheet><sheetData>";
    xml += tag ? "<row spans=\"" + std::string(size, '1') + "\"/>" : std::string(size, ' ');
    xml += "</sheetData></worksheet>";
    constexpr std::size_t kChunk = 256 * 1024;
    for (auto _ : state) {
        NullSink sink;
        sheet::FastCellScanner scanner(sink);
        for (std::size_t off = 0; off < xml.size(); off += kChunk) {
            scanner.feed(std::string_view(xml).substr(off, kChunk));
        }
        scanner.finish();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(xml.size()));
}
void BM_ScanLongText(benchmark::State& state) {
    scan_long(state, false);
}
void BM_ScanLongTag(benchmark::State& state) {
    scan_long(state, true);
}
BENCHMARK(BM_ScanLongText)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLongTag)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 1e300;   // best elapsed time
    double caller = 1e300; // best processor time of the calling thread
    double others = 1e300; // best processor time of the threads it started
};

template <class F> Timing best_of(int runs, F&& f) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const double caller_start = cpu_seconds(RUSAGE_THREAD);
        const double all_start = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double caller = cpu_seconds(RUSAGE_THREAD) - caller_start;
        best.wall = std::min(best.wall, took.count());
        best.caller = std::min(best.caller, caller);
        best.others = std::min(best.others, cpu_seconds(RUSAGE_SELF) - all_start - caller);
    }
    return best;
}

// The ratio asked of the conversion is elapsed time against inflating alone, on an idle
// machine with two cores. On a busy machine elapsed times swing with the load, so processor
// times are printed beside them: with a core for each thread, the conversion takes as long as
// its busier thread, and "idle estimate" is that thread's time against inflating alone.
int print_ratio(int runs) {
    const std::string path = workbook_path();
    if (!std::filesystem::exists(path)) {
        std::cerr << "workbook missing: run make_big_workbook first\n";
        return 1;
    }
    std::size_t inflated = 0;
    const Timing inflate = best_of(runs, [&] { inflated = inflate_parts(path); });
    const Timing convert = best_of(runs, [&] { sheet::excel_to_csv_format(path); });
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double load[1] = {0};
    getloadavg(load, 1);
    const double busier = std::max(convert.caller, convert.others);
    std::printf("inflated XML:  %.1f MB\n", static_cast<double>(inflated) / 1e6);
    std::printf("load average:  %.2f\n", load[0]);
    std::printf("inflate only:  %.3f s elapsed, %.3f s processor (best of %d)\n", inflate.wall,
                inflate.caller, runs);
    std::printf("conversion:    %.3f s elapsed; processor %.3f s calling thread, %.3f s second "
                "thread (best of %d)\n",
                convert.wall, convert.caller, convert.others, runs);
    std::printf("ratio:         %.2f elapsed, %.2f idle estimate\n", convert.wall / inflate.wall,
                busier / inflate.caller);
    std::printf("peak memory:   %.1f MB (whole process)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--once") == 0) {
            std::cout << sheet::excel_to_csv_format(workbook_path()) << '\n';
            return 0;
        }
        if (argc >= 2 && std::strcmp(argv[1], "--inflate") == 0) {
            std::cout << inflate_parts(workbook_path()) << " bytes inflated\n";
            return 0;
        }
        if (argc >= 2 && std::strcmp(argv[1], "--ratio") == 0) {
            return print_ratio(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
