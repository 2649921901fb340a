// The invoicing service's request document built from one invoice record.

#pragma once

#include "common/json.h"
#include "facturador/invoice_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace facturador {

// The invoice request document of one record: Auth, then FeCAEReq with its header and one
// detail, members in the order the invoicing service and the result files expect. The VAT
// adjustment items (one per rate whose items' VAT differs from the VAT due at that rate) follow
// the record's items in the document, and their differences are in its ImpIVA and ImpTotal;
// the record itself is left as read. Throws common::Error naming the value when an item's
// rate is outside the rate table.
common::json::Value build_request_document(const InvoiceRecord& record, const std::string& token,
                                           const std::string& sign, bool testing);

// The rate as the builder names it when it refuses `rate` (a value outside the rate table),
// nullopt when the builder accepts it: "e" -> "e", "21" -> "21"; 21.0, "No Gravado", "Exento",
// "Monotributo" -> nullopt.
std::optional<std::string> rate_outside_table(const RateValue& rate);

// Characters 7.. then 4..5 then 1..2 (counting from one, by code point), nothing validated:
// "05/03/2024" -> "20240305", "5/3/2024" -> "24/25/", "" -> "".
std::string convertir_fecha(std::string_view fecha);

} // namespace facturador
