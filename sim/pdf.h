// The simulated PDF service: a multipart upload in, a one-page invoice PDF out.

#pragma once

#include "common/json.h"
#include "sim/answer.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One part of a multipart form: a text field has no file name.
struct FormPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// The one-page A4 PDF of one invoice from its result document (the invoicing answer with the
// request under "Request"): letter and name by invoice type, issuer, receiver, date, items,
// net, VAT per rate, total, CAE and its due date, and `png_logo` (PNG bytes) when not empty.
// With `subtotal_with_vat` the item column shows each item's "Subtotal" (IVA + Importe when
// the item has none) and the totals add "Subtotal con IVA". Missing members print as "-".
// Throws common::Error when the logo is not a PNG that can be read.
std::string invoice_pdf(const common::json::Value& result, std::string_view png_logo,
                        bool subtotal_with_vat);

// The PDF service: `query` must carry subtotal_incluido_iva ("true" or "false"); the form
// the same value as a text field subtotal_incluido_iva, a json_file part (a *.json file of
// type application/json, UTF-8, holding a result document with a CAE), and optionally a
// logo_file (drawn when it is a PNG) and a template_file (text/html; accepted, not used).
// Answers 200 with application/pdf, or 4xx {"error": ...} in Spanish.
Answer render_pdf(const Params& query, const std::vector<FormPart>& parts);

} // namespace sim
