// The invoice run without sending: a generated pipe CSV of 100,000 rows (25,000 invoices of
// several taxpayers, mixed rates, tributes and vouchers) is read into records, and every
// request document is built and written in both layouts.

#include "common/csv.h"
#include "common/json.h"
#include "common/sheet_columns.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Four consecutive rows share an invoice ID. If the row count stops being a multiple of four, the
// last invoice simply has fewer rows.
constexpr int kRows = 100000;
constexpr int kRowsPerInvoice = 4;

// Builds the same text on every call, because the seed is fixed and each row draws from it in the
// same order: tax code, net, VAT offset, tribute. Adding or moving a draw changes every later row,
// so timings stop being comparable.
std::string generate_sheet() {
    const std::vector<std::optional<std::string>> header(common::columns::kInvoiceColumns.begin(),
                                                         common::columns::kInvoiceColumns.end());
    const char* cuits[] = {"20111111112", "27222222223", "30712345678", "23333333339",
                           "20444444445"};
    // Parallel to the rates below: one index k picks both, so k = 3 gives code "6" with 27.0. Both
    // tables need ten entries to match the draw modulo 10.
    const char* codes[] = {"5", "5", "4", "6", "3", "E", "NG", "M", "9", "8"};
    const double rates[] = {21.0, 21.0, 10.5, 27.0, 0.0, 0.0, 0.0, 0.0, 2.5, 5.0};

    std::string out;
    // A size estimate of 30 MB that avoids regrowing the text; a longer sheet would still be
    // correct.
    out.reserve(static_cast<std::size_t>(kRows) * 300);
    common::csv::append_record(out, header);
    std::uint32_t seed = 42;
    // Unsigned wrap-around serves as the modulus. The low eight bits are dropped because in such a
    // generator they repeat after short cycles, which the small modulos below would expose.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<std::optional<std::string>> fields;
    for (int r = 0; r < kRows; ++r) {
        const int invoice = r / kRowsPerInvoice;
        const int k = static_cast<int>(next() % 10);
        const double net = static_cast<double>(next() % 100000) / 100.0;
        // VAT sometimes off by a cent so that reconciliation adds items.
        const double vat = net * rates[k] / 100.0 + ((next() % 3 == 0) ? 0.01 : 0.0);
        const bool tribute = next() % 4 == 0;
        // Decided per invoice, while the tribute is drawn per row: all four rows of invoices 0,
        // 10, 20... carry the voucher.
        const bool voucher = invoice % 10 == 0;
        char net_text[32];
        char vat_text[32];
        std::snprintf(net_text, sizeof net_text, "%.2f", net);
        std::snprintf(vat_text, sizeof vat_text, "%.2f", vat);
        std::string net_cell = net_text;
        std::string vat_cell = vat_text;
        // Only the net gets a decimal comma; the VAT keeps its point, so the reader meets both
        // notations.
        for (char& c : net_cell) {
            c = c == '.' ? ',' : c;
        }
        // The cells are positional and must follow the order of the header's columns. Row 16 is
        // the first "no"; as these come 17 rows apart, an invoice has at most one.
        fields = {r % 17 == 16 ? "no" : "si",
                  std::to_string(invoice),
                  cuits[invoice % 5],
                  "Empresa Ñandú S.A.",
                  "IVA Responsable Inscripto",
                  "15/03/2024",
                  invoice % 3 == 0 ? "2" : "1",
                  "01/03/2024",
                  "31/03/2024",
                  "15/04/2024",
                  "3",
                  "1",
                  "80",
                  "30" + std::to_string(10000000 + invoice) + "9",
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
                  vat_cell,
                  net_cell,
                  voucher ? "1" : "",
                  voucher ? "3" : "",
                  voucher ? std::to_string(invoice) : "",
                  tribute ? "7" : "",
                  tribute ? "Percepción IIBB" : "",
                  tribute ? net_cell : "0",
                  tribute ? "3" : "0",
                  tribute ? "12,34" : "0"};
        common::csv::append_record(out, fields);
    }
    return out;
}

// The sheet is generated outside the timed loop. Each pass times reading, building, both writings
// and the release of the table.
void BM_ReadBuildAndWriteAllDocuments(benchmark::State& state) {
    const std::string sheet = generate_sheet();
    std::size_t bytes = 0;
    std::size_t invoices = 0;
    for (auto _ : state) {
        facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet);
        invoices = table.size();
        for (auto& [id, record] : table) {
            common::json::Value doc =
                facturador::build_request_document(record, "TOKEN", "SIGN", true);
            std::string indented = common::json::write_indented(doc);
            std::string compact = common::json::write_compact(doc);
            // Summed over all passes, as SetBytesProcessed expects a total. The resulting rate
            // therefore measures JSON written, not sheet read.
            bytes += indented.size() + compact.size();
            benchmark::DoNotOptimize(indented.data());
            benchmark::DoNotOptimize(compact.data());
        }
    }
    state.counters["invoices"] = static_cast<double>(invoices);
    state.counters["sheet_MB"] = static_cast<double>(sheet.size()) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Reads the same sheet without building documents, so subtracting its time from the other
// benchmark's leaves roughly the cost of building and writing.
void BM_ReadOnly(benchmark::State& state) {
    const std::string sheet = generate_sheet();
    for (auto _ : state) {
        facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet);
        benchmark::DoNotOptimize(table.size());
    }
}

} // namespace

BENCHMARK(BM_ReadBuildAndWriteAllDocuments)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
