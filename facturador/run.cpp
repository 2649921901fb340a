#include "facturador/run.h"

#include "common/error.h"
#include "facturador/request_document.h"

namespace facturador {

bool procesar_csv_facturas(const std::filesystem::path& archivo, const std::string& mail,
                           const std::string& api_key, const std::string& token,
                           const std::string& sign, const std::string& cuit_representante,
                           bool testing, InvoiceSender& sender) {
    // Phase 1: the whole file is read before anything is built, written or sent.
    InvoiceTable table = read_invoice_records(archivo);

    // Phase 2: one invoice at a time, in first-seen ID order.
    std::vector<std::string> failed;
    try {
        for (auto& [id, record] : table) {
            common::json::Value document;
            try {
                document = build_request_document(record, token, sign, testing);
            } catch (const common::Error& e) {
                throw common::Error(std::string(e.what()) + " (factura con ID \"" + id + "\")");
            }
            if (!sender.send_invoice(record, id, document, mail, api_key, cuit_representante)) {
                failed.push_back(id);
            }
        }
    } catch (...) {
        // A stop must not hide the invoices that already came back without a CAE.
        if (!failed.empty()) {
            try {
                sender.write_error_list(failed);
            } catch (...) {
                // The stop's own failure is the one reported.
            }
        }
        throw;
    }

    // Phase 3.
    if (failed.empty()) {
        return false;
    }
    sender.write_error_list(failed);
    return true;
}

} // namespace facturador
