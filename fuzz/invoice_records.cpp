// Invoice records from the pipe CSV, and the request document of each record.
#include "common/error.h"
#include "common/json.h"
#include "facturador/invoice_record.h"
#include "facturador/request_document.h"
#include "fuzz/fuzz_entry.h"

QUENFA_FUZZ_ENTRY(invoice_records) {
    facturador::InvoiceTable table;
    try {
        table = facturador::read_invoice_records_from_text(fuzz_support::as_text(data, size));
    } catch (const common::Error&) {
        return 0;
    }
    for (auto& [id, record] : table) {
        try {
            common::json::Value document =
                facturador::build_request_document(record, "token", "sign", false);
            std::string body = common::json::write_compact(document);
            FUZZ_CHECK(common::json::parse(body) == document);
        } catch (const common::Error&) {
        }
    }
    return 0;
}
