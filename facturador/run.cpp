#include "facturador/run.h"

#include "facturador/request_document.h"

namespace facturador {
namespace {

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        out += (out.empty() ? "" : ", ") + id;
    }
    return out;
}

// Writes the list; when that fails, the IDs travel in the text instead so none is lost.
// Returns "" on success, else the sentence to add to the user's notice.
std::string write_or_describe(InvoiceSender& sender, const FailureList& list) {
    try {
        sender.write_error_list(list);
        return {};
    } catch (const std::exception& e) {
        std::string text = " No se pudo escribir error.txt (" + std::string(e.what()) + ").";
        if (!list.failed.empty()) {
            text += " Facturas sin CAE: " + joined(list.failed) + ".";
        }
        if (!list.unknown.empty()) {
            text += " Facturas con resultado desconocido (verificar antes de reenviar): " +
                    joined(list.unknown) + ".";
        }
        return text;
    }
}

} // namespace

bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender) {
    // Phase 1: the whole file is read before anything is built, written or sent.
    InvoiceTable table = read_invoice_records(archivo);

    // Phase 2: one invoice at a time, in first-seen ID order.
    FailureList list;
    try {
        for (auto& [id, record] : table) {
            common::json::Value document;
            try {
                document = build_request_document(record, credentials.token, credentials.sign,
                                                  credentials.testing);
            } catch (const common::Error& e) {
                throw common::Error(std::string(e.what()) + " (factura con ID \"" + id + "\")");
            }
            if (!sender.send_invoice(record, id, document, credentials)) {
                list.failed.push_back(id);
            }
        }
    } catch (const InvoiceStop& stop) {
        // A stop must not hide the invoices that came back without a CAE, nor the one whose
        // fate is unknown.
        if (stop.fate() == InvoiceStop::Fate::Rejected) {
            list.failed.push_back(stop.id());
        } else if (stop.fate() == InvoiceStop::Fate::Unknown) {
            list.unknown.push_back(stop.id());
        }
        if (list.empty()) {
            throw;
        }
        std::string unsaved = write_or_describe(sender, list);
        if (unsaved.empty()) {
            throw;
        }
        throw InvoiceStop(stop.fate(), stop.id(), stop.what() + unsaved);
    } catch (const std::exception& e) {
        if (list.empty()) {
            throw;
        }
        std::string unsaved = write_or_describe(sender, list);
        if (unsaved.empty()) {
            throw;
        }
        throw common::Error(e.what() + unsaved);
    }

    // Phase 3.
    if (list.empty()) {
        return false;
    }
    if (std::string unsaved = write_or_describe(sender, list); !unsaved.empty()) {
        throw common::Error("Error al generar algunas facturas." + unsaved);
    }
    return true;
}

} // namespace facturador
