#include "facturador/journal.h"

#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "facturador/validation.h"

#include "tests/support/invoice_sheet.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace json = common::json;

std::string print_of(const std::string& text) {
    return facturador::fingerprint(json::parse(text));
}

TEST(Fingerprint, SameInvoiceSamePrintWhateverTheTokenKeyOrderOrNumberForm) {
    const std::string base = print_of(
        R"({"Auth": {"Token": "T1", "Sign": "S1", "Cuit": "20111111112", "testing": true},
            "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678",
                                      "Items": [{"Cantidad": 1, "Importe": 100}]}}})");
    EXPECT_EQ(base.size(), 64u);
    // Other credentials, other key order, other number forms: the same invoice.
    EXPECT_EQ(base, print_of(
                        R"({"FeCAEReq": {"FeDetReq": {"DocNro": "30712345678", "ImpTotal": 121,
                                      "Items": [{"Importe": 1.0e2, "Cantidad": 1.0}]}},
            "Auth": {"Cuit": "20111111112", "Sign": "S2", "Token": "T2", "testing": true}})"));
    // Each of these is another invoice.
    for (
        const char* other : {
            R"({"Auth": {"Cuit": "27333333334", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": false}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.01, "DocNro": "30712345678", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345679", "Items": [{"Cantidad": 1, "Importe": 100}]}}})",
            R"({"Auth": {"Cuit": "20111111112", "testing": true}, "FeCAEReq": {"FeDetReq": {"ImpTotal": 121.0, "DocNro": "30712345678", "Items": [{"Importe": 100, "Cantidad": 1}, {"Cantidad": 0}]}}})",
        }) {
        EXPECT_NE(base, print_of(other)) << other;
    }
}

} // namespace

namespace {

class ValidationWithJournal : public test_support::InTempDir {};

TEST_F(ValidationWithJournal, WarnsAboutInvoicesIssuedOrUnansweredBefore) {
    const std::string sheet = invoice_sheet::pipe_csv(
        {invoice_sheet::row({{"ID", "1"}}),
         invoice_sheet::row({{"ID", "2"}, {"CUIT Representado", "27333333334"}}),
         invoice_sheet::row({{"ID", "3"}, {"CUIT Representado", "20444444445"}})});
    facturador::InvoiceTable table = facturador::read_invoice_records_from_text(sheet);
    auto journal = facturador::Journal::open_for_run();
    // A production run issued invoice 1 and got no answer for invoice 3.
    for (auto& [id, record] : table) {
        if (id == "2") {
            continue;
        }
        json::Value document = facturador::build_request_document(record, "T", "S", false);
        auto entry = journal->record_sending(record.CUIT_Representado, id, document);
        if (id == "1") {
            journal->record_answer(entry, facturador::kStateIssued, "7", "74000000000001", "x");
        }
    }

    auto earlier_warnings = [&](bool testing) {
        facturador::ValidationOptions options;
        options.journal = journal.get();
        options.testing = testing;
        std::vector<std::string> seen;
        for (const auto& problem : facturador::validate_invoice_sheet(sheet, options).problems) {
            if (problem.message.rfind("Esta factura ", 0) == 0) {
                seen.push_back(problem.id.value_or("") + ": " + problem.message);
            }
        }
        return seen;
    };
    EXPECT_EQ(earlier_warnings(false),
              (std::vector<std::string>{
                  "1: Esta factura ya fue emitida con CAE en una ejecución anterior (mismo CUIT, "
                  "receptor, fecha, importes e ítems): al emitir se preguntará si omitirla.",
                  "3: Esta factura se envió en una ejecución anterior sin respuesta completa: "
                  "verifique en el servicio si fue emitida antes de volver a enviarla."}));
    // The testing environment is another set of invoices.
    EXPECT_TRUE(earlier_warnings(true).empty());
}

} // namespace
