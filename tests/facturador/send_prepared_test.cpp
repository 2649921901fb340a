// An invoice made in memory, not read from a sheet, goes through the run's guard, claim, files
// and journal like a sheet's: against the simulator and a real journal.

#include "common/setting_keys.h"
#include "facturador/invoicing_client.h"
#include "facturador/journal/sqlite_journal.h"
#include "facturador/result_files.h"
#include "facturador/run.h"
#include "sim/server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::read_text;

const facturador::Credentials kCredentials{"yo@mail.com", "KEY", "20999999990", "T", "S", false};

// One invoice built field by field, as code that makes an invoice (a credit note) would.
facturador::InvoiceRecord record_in_memory() {
    facturador::InvoiceRecord record;
    record.CUIT_Representado = "20111111112";
    record.Denominacion_Representado = "Empresa Ñandú SA";
    record.Condicion_IVA = "Responsable Inscripto";
    record.fecha = "05/03/2024";
    record.concepto = "1";
    record.punto_venta = "3";
    record.tipo_cbte = "1";
    record.doc_tipo = "80";
    record.doc_nro = "30712345678";
    record.denominacion_receptor = "Cliente SRL";
    record.responsable_receptor = "1";
    record.condicion_venta = "Contado";
    facturador::ItemEntry item;
    item.Descripcion = "Producto";
    item.Cantidad = common::numbers::Number::real(1.0);
    item.PrecioUnitario = 12.5;
    item.AlicuotaIVA = facturador::rate_value("5");
    item.IVA = 2.63;
    item.Importe = 12.5;
    record.total_importe += item.Importe;
    record.total_IVA += item.IVA;
    record.items.push_back(item);
    return record;
}

std::size_t lines_of(const fs::path& path) {
    if (!fs::exists(path)) {
        return 0;
    }
    std::istringstream in(read_text(path));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

class SendPrepared : public test_support::InTempDir {};

TEST_F(SendPrepared, AnInvoiceMadeInMemoryIsIssuedOnceAndTheGuardHoldsItAfterwards) {
    sim::ServerOptions options;
    options.port = 0;
    options.state_file = fs::absolute("sim-estado.json");
    options.issued_log = fs::absolute("sim-emitidas.log");
    sim::Server server(options);
    server.start();
    std::unique_ptr<facturador::Journal> journal = facturador::sqlite_journal::open_for_run();
    facturador::ServiceSender sender(
        server.base_url() + std::string(common::settings::key::kEndpointFacturador.default_value),
        journal.get());

    facturador::InvoiceTable table;
    table.get_or_add("NC-1") = record_in_memory();
    const std::vector<facturador::PreparedInvoice> prepared =
        facturador::prepare_invoices(table, kCredentials);
    ASSERT_EQ(prepared.size(), 1u);
    ASSERT_TRUE(prepared[0].document.has_value()) << prepared[0].build_failure;

    std::vector<facturador::EarlierEmissions> asked;
    auto ask = [&asked](const facturador::EarlierEmissions& earlier) {
        asked.push_back(earlier);
        return facturador::EarlierChoice::Skip;
    };

    // First: nothing earlier, so no question; issued, with its request and result files and
    // its journal entry.
    facturador::RunOutcome first = facturador::send_prepared(prepared, kCredentials, sender, ask);
    EXPECT_EQ(first.issued, 1u);
    EXPECT_FALSE(first.some_failed);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(fs::exists(facturador::request_file_path("20111111112", "NC-1")));
    std::vector<facturador::JournalEntry> entries = journal->list({});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "NC-1");
    EXPECT_EQ(entries[0].state, facturador::EntryState::Issued);
    EXPECT_EQ(entries[0].occurrence, 1);
    ASSERT_FALSE(entries[0].result_file.empty());
    EXPECT_TRUE(facturador::holds_cae(entries[0].result_file)) << entries[0].result_file;
    EXPECT_EQ(fs::path(entries[0].result_file).parent_path(), fs::path("resultado/20111111112"));
    EXPECT_EQ(lines_of("sim-emitidas.log"), 1u);

    // Second: the guard's question names it, and Skip leaves it out.
    facturador::RunOutcome second = facturador::send_prepared(prepared, kCredentials, sender, ask);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].total, 1u);
    EXPECT_EQ(asked[0].issued, std::vector<std::string>{"NC-1"});
    EXPECT_TRUE(asked[0].unknown.empty());
    EXPECT_EQ(second.skipped, 1u);
    EXPECT_EQ(second.issued, 0u);

    // Third, with no question: the claim at its turn finds it issued and sends nothing.
    facturador::RunOutcome third = facturador::send_prepared(prepared, kCredentials, sender, {});
    EXPECT_EQ(third.issued, 0u);
    EXPECT_EQ(third.taken_issued, std::vector<std::string>{"NC-1"});

    EXPECT_EQ(lines_of("sim-emitidas.log"), 1u);
    EXPECT_EQ(journal->list({}).size(), 1u);
    server.stop();
}

} // namespace
