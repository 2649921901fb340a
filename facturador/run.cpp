#include "facturador/run.h"

#include "common/text.h"
#include "facturador/request_document.h"

#include <optional>
#include <unordered_set>

namespace facturador {
namespace {

// Writes the list; when that fails, the IDs travel in the text instead so none is lost.
// Returns "" on success, else the sentence to add to the user's notice.
std::string write_or_describe(InvoiceSender& sender, const FailureList& list) {
    try {
        sender.write_error_list(list);
        return {};
    } catch (const std::exception& e) {
        std::string text = " No se pudo escribir error.txt (" + std::string(e.what()) + ").";
        if (!list.failed.empty()) {
            text += " Facturas sin CAE: " + common::text::join_list(list.failed) + ".";
        }
        if (!list.unknown.empty()) {
            text += " Facturas con resultado desconocido (verificar antes de reenviar): " +
                    common::text::join_list(list.unknown) + ".";
        }
        return text;
    }
}

} // namespace

bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender) {
    return run_invoices(archivo, credentials, sender, {}).some_failed;
}

RunOutcome run_invoices(const std::filesystem::path& archivo, const Credentials& credentials,
                        InvoiceSender& sender,
                        const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                        const RunControl& control) {
    // Phase 1: the whole file is read before anything is built, written or sent.
    InvoiceTable table = read_invoice_records(archivo);

    auto build = [&](const std::string& id, InvoiceRecord& record) {
        try {
            return build_request_document(record, credentials.token, credentials.sign,
                                          credentials.testing);
        } catch (const common::Error& e) {
            throw common::Error(std::string(e.what()) + " (factura con ID \"" + id + "\")");
        }
    };

    // The guard: documents built up front (a document that cannot be built stops the run at
    // its turn, as without the guard). Invoice k of a print in sheet order is occurrence k.
    RunOutcome outcome;
    std::vector<std::optional<common::json::Value>> documents;
    std::vector<std::optional<ClaimTicket>> tickets;
    std::unordered_set<std::string> skip;
    if (ask) {
        std::vector<std::string> prints;
        std::unordered_map<std::string, std::int64_t> in_sheet;
        for (auto& [id, record] : table) {
            // Built on a copy: a record that fails to build is left as the run will see it.
            InvoiceRecord copy = record;
            try {
                documents.emplace_back(build(id, copy));
                record = std::move(copy);
                ClaimTicket ticket;
                ticket.print = fingerprint(*documents.back());
                ticket.occurrence = ++in_sheet[ticket.print];
                prints.push_back(ticket.print);
                tickets.emplace_back(std::move(ticket));
            } catch (const common::Error&) {
                documents.emplace_back();
                tickets.emplace_back();
            }
        }
        std::unordered_map<std::string, Previous> earlier = sender.earlier(prints);
        EarlierEmissions found;
        found.total = table.size();
        std::vector<std::size_t> earlier_at; // table positions of the invoices found
        std::size_t at = 0;
        for (const auto& entry : table) {
            std::optional<ClaimTicket>& ticket = tickets[at];
            if (ticket) {
                ticket->in_sheet = in_sheet[ticket->print];
                switch (earlier_state(earlier, ticket->print, ticket->occurrence)) {
                case Earlier::Issued:
                    found.issued.push_back(entry.first);
                    earlier_at.push_back(at);
                    break;
                case Earlier::Unknown:
                    found.unknown.push_back(entry.first);
                    earlier_at.push_back(at);
                    break;
                case Earlier::New:
                    break;
                }
            }
            ++at;
        }
        if (!found.issued.empty() || !found.unknown.empty()) {
            switch (ask(found)) {
            case EarlierChoice::Cancel:
                outcome.cancelled = true;
                return outcome;
            case EarlierChoice::Skip:
                skip.insert(found.issued.begin(), found.issued.end());
                skip.insert(found.unknown.begin(), found.unknown.end());
                break;
            case EarlierChoice::SendAll:
                // Sent again on purpose: each claims a fresh occurrence.
                for (std::size_t i : earlier_at) {
                    tickets[i]->occurrence = 0;
                }
                break;
            }
        }
    }

    // Phase 2: one invoice at a time, in first-seen ID order.
    std::size_t to_send = 0;
    for (const auto& entry : table) {
        to_send += skip.count(entry.first) == 0 ? 1 : 0;
    }
    outcome.skipped = table.size() - to_send;
    FailureList list;
    try {
        std::size_t index = 0;
        // Occurrences of the documents built at their turn (no guard).
        std::unordered_map<std::string, std::int64_t> seen;
        InvoiceProgress progress;
        progress.total = to_send;
        for (auto& [id, record] : table) {
            const std::size_t at = index++;
            if (skip.count(id) != 0) {
                continue;
            }
            // Only here, between two invoices: a request in flight is never cut short.
            if (control.stop_requested && control.stop_requested()) {
                outcome.stopped = true;
                outcome.left = to_send - progress.position;
                break;
            }
            ++progress.position;
            progress.id = id;
            progress.cuit_representado = record.CUIT_Representado;
            if (control.on_invoice_starting) {
                control.on_invoice_starting(progress);
            }
            common::json::Value document = at < documents.size() && documents[at]
                                               ? std::move(*documents[at])
                                               : build(id, record);
            ClaimTicket ticket;
            if (at < tickets.size() && tickets[at]) {
                ticket = std::move(*tickets[at]);
            } else {
                ticket.print = fingerprint(document);
                ticket.occurrence = ++seen[ticket.print];
            }
            switch (sender.send_invoice(record, id, document, credentials, ticket)) {
            case SendResult::Issued:
                ++outcome.issued;
                break;
            case SendResult::Failed:
                ++outcome.failed;
                list.failed.push_back(id);
                break;
            case SendResult::TakenIssued:
                outcome.taken_issued.push_back(id);
                break;
            case SendResult::TakenInFlight:
                outcome.taken_in_flight.push_back(id);
                break;
            }
            progress.issued = outcome.issued;
            progress.failed = outcome.failed;
            if (control.on_invoice_finished) {
                control.on_invoice_finished(progress);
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
        return outcome;
    }
    if (std::string unsaved = write_or_describe(sender, list); !unsaved.empty()) {
        if (outcome.stopped) {
            throw common::Error("Se detuvo la emisión: " + std::to_string(outcome.issued) +
                                " facturas emitidas, " + std::to_string(outcome.failed) +
                                " con error y " + std::to_string(outcome.left) + " sin enviar." +
                                unsaved);
        }
        throw common::Error("Error al generar algunas facturas." + unsaved);
    }
    outcome.some_failed = true;
    return outcome;
}

} // namespace facturador
