#include "facturador/journal.h"

#include "common/json.h"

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
