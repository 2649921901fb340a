#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "facturador/invoice_record.h"

namespace facturador {

// What the run needs from the invoicing service client: issuing one invoice and writing the
// failure list. The real one stores the request file, sends, and stores the result file.
class InvoiceSender {
public:
    virtual ~InvoiceSender() = default;

    // Issues one invoice; true when the answer carried a CAE. Throws to stop the run.
    virtual bool send_invoice(const InvoiceRecord& record, const std::string& id,
                              const common::json::Value& document, const std::string& mail,
                              const std::string& api_key,
                              const std::string& cuit_representante) = 0;

    // Writes "error.txt" listing the IDs that got no CAE, in processing order.
    virtual void write_error_list(const std::vector<std::string>& ids) = 0;
};

// The invoice run over the pipe CSV `archivo`: reads every record (nothing is sent when
// reading fails), then builds and sends one invoice at a time in first-seen ID order. Returns
// true when some invoice got no CAE and the failure list was written, false otherwise.
// When building or sending stops the run, the IDs that got no CAE before the stop are still
// written to the failure list (when there are any) and the failure is rethrown.
bool procesar_csv_facturas(const std::filesystem::path& archivo, const std::string& mail,
                           const std::string& api_key, const std::string& token,
                           const std::string& sign, const std::string& cuit_representante,
                           bool testing, InvoiceSender& sender);

} // namespace facturador
