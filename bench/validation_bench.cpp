// Validating a sheet before an invoice run: a generated pipe CSV of 100,000 rows (25,000
// invoices of several taxpayers, mixed rates, tributes, vouchers, and a sprinkling of problems:
// wrong check digits, disagreeing header cells, VAT off its rate, bad dates) already in memory
// is checked row by row and invoice by invoice. The run's own reading of the same text is
// measured beside it for comparison.

#include "common/csv.h"
#include "common/sheet_columns.h"
#include "facturador/invoice_record.h"
#include "facturador/validation.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// kRows must stay a multiple of kRowsPerInvoice for the last invoice to be complete: rows 0 to 3
// are invoice 0, rows 4 to 7 invoice 1, and so on.
constexpr int kRows = 100000;
constexpr int kRowsPerInvoice = 4;

// The text depends on nothing but constants and a fixed seed, so each run of the program measures
// the same bytes. Cells computed from `invoice` agree across its four rows, while those computed
// from `r` or next() can differ from row to row.
std::string generate_sheet() {
    const std::vector<std::optional<std::string>> header(common::columns::kInvoiceColumns.begin(),
                                                         common::columns::kInvoiceColumns.end());
    const char* cuits[] = {"20111111112", "27000000006", "30712345671", "20400000000",
                           "20111111113"}; // the last one has a wrong check digit
    // codes and rates are parallel arrays read with the same k, so an entry added to one needs its
    // partner in the other, and the `% 10` below must follow their length. For example, k = 2
    // gives code "4" with 10.5.
    const char* codes[] = {"5", "5", "4", "6", "3", "E", "NG", "M", "9", "8"};
    const double rates[] = {21.0, 21.0, 10.5, 27.0, 0.0, 0.0, 0.0, 0.0, 2.5, 5.0};

    std::string out;
    out.reserve(static_cast<std::size_t>(kRows) * 300);
    common::csv::append_record(out, header);
    std::uint32_t seed = 42;
    // The unsigned product wraps modulo 2^32, which is well defined. The shift drops the low 8
    // bits, which repeat with short periods in a generator of this form; the small remainders
    // taken below would show that.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<std::optional<std::string>> fields;
    for (int r = 0; r < kRows; ++r) {
        const int invoice = r / kRowsPerInvoice;
        // A row draws four times, in the order rate, net, VAT error, tribute. Adding, removing or
        // moving a draw changes the later rows too, and with them the problem count.
        const int k = static_cast<int>(next() % 10);
        const double net = static_cast<double>(next() % 100000) / 100.0;
        // VAT sometimes off by a few cents.
        const double vat = net * rates[k] / 100.0 + ((next() % 50 == 0) ? 0.05 : 0.0);
        const bool tribute = next() % 4 == 0;
        const bool voucher = invoice % 10 == 0;
        char net_text[32];
        char vat_text[32];
        std::snprintf(net_text, sizeof net_text, "%.2f", net);
        std::snprintf(vat_text, sizeof vat_text, "%.2f", vat);
        // The net amount is written with a decimal comma and the VAT keeps its point, so a row
        // holds both notations: 123.45 becomes "123,45".
        std::string net_cell = net_text;
        for (char& c : net_cell) {
            c = c == '.' ? ',' : c;
        }
        // The cells follow the order of kInvoiceColumns, which wrote the header, so a new column
        // needs a cell in the same place here. The row with r % 97 == 1 changes the customer
        // number within an invoice: row 1 disagrees with rows 0, 2 and 3 of invoice 0. The
        // customer name contains the separator and quotes, so append_record has to escape it.
        fields = {r % 17 == 16 ? "no" : "si",
                  std::to_string(invoice),
                  cuits[invoice % 5],
                  "Empresa Ñandú S.A.",
                  "IVA Responsable Inscripto",
                  invoice % 101 == 0 ? "2024-03-15 00:00:00" : "15/03/2024",
                  invoice % 3 == 0 ? "2" : "1",
                  "01/03/2024",
                  "31/03/2024",
                  "15/04/2024",
                  "3",
                  "1",
                  "80",
                  r % 97 == 1 ? "30712345678" : "30712345671",
                  "Cliente 'Uno' | Sucursal " + std::to_string(invoice % 50),
                  "1",
                  "Contado",
                  "Av. Siempre Viva 742, CABA",
                  "Calle Falsa 123",
                  "Artículo número " + std::to_string(r),
                  "2",
                  net_cell,
                  "0",
                  codes[k],
                  vat_text,
                  net_cell,
                  voucher ? "1" : "",
                  voucher ? "3" : "",
                  voucher ? std::to_string(invoice) : "",
                  tribute ? "7" : "",
                  tribute ? "Percepción IIBB" : "",
                  tribute ? net_cell : "0",
                  tribute ? "3" : "0",
                  tribute ? "1,5" : "0"};
        common::csv::append_record(out, fields);
    }
    return out;
}

// Built on the first call and kept until the program ends, so both benchmarks read the same string
// and generation is paid once.
const std::string& sheet() {
    static const std::string text = generate_sheet();
    return text;
}

void BM_ValidateSheet(benchmark::State& state) {
    facturador::ValidationOptions options;
    // A fixed day keeps checks against today from giving other results when the benchmark runs on
    // another date.
    options.today = std::chrono::year_month_day{std::chrono::year(2024), std::chrono::March,
                                                std::chrono::day(20)};
    std::size_t problems = 0;
    sheet(); // generated before the clock starts
    for (auto _ : state) {
        facturador::Validation v = facturador::validate_invoice_sheet(sheet(), options);
        // Each pass overwrites the count with that of the same input, so the counter is the
        // problems of one validation, not a sum over iterations.
        problems = v.problems.size();
        benchmark::DoNotOptimize(v);
    }
    state.counters["problems"] = static_cast<double>(problems);
    state.counters["rows"] = kRows;
}
BENCHMARK(BM_ValidateSheet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RunReadingOnly(benchmark::State& state) {
    // Builds the text outside the timed loop, which matters when a filter runs this benchmark
    // alone.
    sheet();
    for (auto _ : state) {
        facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet());
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_RunReadingOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
