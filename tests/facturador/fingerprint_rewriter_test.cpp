// The fingerprint of a stored result is the same before and after the subtotal rewriter adds
// its members, over realistic result files: the sample sheet issued by the simulator's
// invoicing service, stored as the run stores them.
#include "common/fs.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/journal/journal.h"
#include "facturador/request_document.h"
#include "pdf/netteador/netteador.h"
#include "sim/invoicing.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

namespace json = common::json;

class FingerprintAndRewriter : public test_support::InTempDir {};

TEST_F(FingerprintAndRewriter, EveryResultOfTheSampleKeepsItsPrint) {
    facturador::InvoiceTable table = facturador::read_invoice_records(
        std::string(test_support::source_dir()) + "/examples/facturas_ejemplo.csv");
    ASSERT_GT(table.size(), 3u);
    sim::NumberBook book("numeros.json");
    std::mt19937_64 random(7);
    const sim::Params query = {
        {"mail", "m@x.com"}, {"api_key", "K"}, {"cuit_representante", "20111111112"}};
    std::size_t rewritten = 0;
    for (auto& [id, record] : table) {
        for (bool testing : {false, true}) {
            json::Value document =
                facturador::build_request_document(record, "TOKEN", "SIGN", testing);
            sim::Answer answer = sim::invoice(query, json::write_compact(document), book,
                                              std::chrono::system_clock::now(), random);
            ASSERT_EQ(answer.status, 200) << id << " " << answer.body;
            const std::string path = "resultado-" + id + (testing ? "-t" : "") + ".json";
            common::fs::write_file_atomic(path, json::write_indented(json::parse(answer.body)));

            const json::Value before = json::parse(common::fs::read_file(path));
            const std::string print = facturador::fingerprint(*before.find("Request"));
            // The echoed request gives the print of the document that was sent.
            EXPECT_EQ(print, facturador::fingerprint(document)) << id;

            const int items = pdf::netteador::process_file(path, "cp1252");
            const json::Value after = json::parse(common::fs::read_file(path));
            const json::Value* detail = after.find("Request")->find("FeCAEReq")->find("FeDetReq");
            if (items > 0) {
                ++rewritten;
                EXPECT_NE(detail->find("Subsubtotal"), nullptr) << id;
            }
            EXPECT_EQ(facturador::fingerprint(*after.find("Request")), print) << id;
        }
    }
    // The sample exercises the rewriter on every invoice.
    EXPECT_EQ(rewritten, 2 * table.size());
}

TEST(Fingerprint, OnlyTheRewritersOwnMembersAreLeftOut) {
    auto print = [](const std::string& text) { return facturador::fingerprint(json::parse(text)); };
    const std::string base = print(
        R"({"Auth": {"Cuit": "1"}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [{"IVA": 21, "Importe": 100}]}}})");
    EXPECT_EQ(
        base,
        print(
            R"({"Auth": {"Cuit": "1"}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Subsubtotal": 121.0, "Items": [{"IVA": 21, "Importe": 100, "Subtotal": 121.0}]}}})"));
    // The same names anywhere else are part of the invoice.
    EXPECT_NE(
        base,
        print(
            R"({"Auth": {"Cuit": "1"}, "Subtotal": 1, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121, "Items": [{"IVA": 21, "Importe": 100}]}}})"));
    EXPECT_NE(
        base,
        print(
            R"({"Auth": {"Cuit": "1"}, "FeCAEReq": {"Subsubtotal": 1, "FeDetReq": {"ImpTotal": 121, "Items": [{"IVA": 21, "Importe": 100}]}}})"));
}

} // namespace
