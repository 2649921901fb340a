#pragma once

// What the journal tests stage and read: small request documents, the result files their
// answers become, claims of them, and the entries' states.

#include "common/json.h"
#include "facturador/journal/journal.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace journal_documents {

// A small request document of one invoice; `n` tells invoices apart.
inline common::json::Value invoice(int n, const std::string& cuit = "20111111112",
                                   bool testing = false) {
    return common::json::parse(R"({"Auth": {"Token": "T", "Sign": "S", "Cuit": ")" + cuit +
                               R"(", "testing": )" + (testing ? "true" : "false") +
                               R"(}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"},
         "FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
                               std::to_string(100 + n) +
                               R"(, "Items": [{"IVA": 21, "Importe": 100}]}}})");
}

// `document` as sent to the testing environment.
inline common::json::Value in_testing(common::json::Value document) {
    document.find("Auth")->as_object().set("testing", true);
    return document;
}

// The result file the service's answer becomes, echoing `document` under "Request"; without
// a CAE, a rejection.
inline std::string result_file(const common::json::Value& document, const std::string& cae) {
    namespace json = common::json;
    json::Object detail;
    detail.set("CbteDesde", 7);
    detail.set("CAE", cae.empty() ? json::Value() : json::Value(cae));
    json::Value answer = json::parse(
        R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {"FECAESolicitarResult": {"FeDetResp": {}}}}}}})");
    answer.find("Response")
        ->find("Envelope")
        ->find("Body")
        ->find("FECAESolicitarResponse")
        ->find("FECAESolicitarResult")
        ->find("FeDetResp")
        ->as_object()
        .set("FECAEDetResponse", json::Value(std::move(detail)));
    json::Object whole;
    whole.set("Request", document);
    for (auto& member : answer.as_object()) {
        whole.set(member.first, member.second);
    }
    return json::write_indented(json::Value(std::move(whole)));
}

// A claim of `document` (which must outlive it) for occurrence `occurrence` (0: a fresh one
// above the `in_sheet` of the sheet) by sheet ID `id`.
inline facturador::ClaimRequest claim_of(const common::json::Value& document,
                                         std::int64_t occurrence, std::int64_t in_sheet = 0,
                                         const std::string& id = "1") {
    facturador::ClaimRequest request;
    request.cuit = "20111111112";
    request.id = id;
    request.document = &document;
    request.print = facturador::fingerprint(document);
    request.occurrence = occurrence;
    request.fresh_above = in_sheet;
    return request;
}

// "{id}:{state}:{occurrence}" of every entry of `journal`, sorted.
inline std::vector<std::string> sorted_states(const facturador::Journal& journal) {
    std::vector<std::string> out;
    for (const auto& e : journal.list({})) {
        out.push_back(e.id + ":" + facturador::state_text(e) + ":" + std::to_string(e.occurrence));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace journal_documents
