// The invoice run: a sheet read and prepared, then its invoices sent behind the guard's
// question, with the failure list and the stop told in sheet order.

#include "facturador/run.h"

#include "common/text.h"
#include "facturador/journal/journal.h"
#include "facturador/request_document.h"
#include "facturador/scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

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

// The guard's question: false when the user cancelled. `skipped_unknown` counts the invoices
// left out whose earlier outcome is unknown.
bool ask_about_earlier(std::vector<PreparedInvoice>& prepared, InvoiceSender& sender,
                       const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                       std::size_t& skipped_unknown) {
    std::vector<std::string> prints;
    for (const PreparedInvoice& invoice : prepared) {
        if (invoice.document) {
            prints.push_back(invoice.ticket.print);
        }
    }
    const std::unordered_map<std::string, Previous> earlier = sender.earlier(prints);
    EarlierEmissions found;
    found.total = prepared.size();
    std::vector<PreparedInvoice*> earlier_ones;
    for (PreparedInvoice& invoice : prepared) {
        if (!invoice.document) {
            continue;
        }
        switch (earlier_state(earlier, invoice.ticket.print, invoice.ticket.occurrence)) {
        case Earlier::Issued:
            found.issued.push_back(invoice.id);
            earlier_ones.push_back(&invoice);
            break;
        case Earlier::Unknown:
            found.unknown.push_back(invoice.id);
            earlier_ones.push_back(&invoice);
            break;
        case Earlier::New:
            break;
        }
    }
    if (earlier_ones.empty()) {
        return true;
    }
    switch (ask(found)) {
    case EarlierChoice::Cancel:
        return false;
    case EarlierChoice::Skip:
        for (PreparedInvoice* invoice : earlier_ones) {
            invoice->skip = true;
        }
        skipped_unknown = found.unknown.size();
        return true;
    case EarlierChoice::SendAll:
        // Sent again on purpose: each claims a fresh occurrence.
        for (PreparedInvoice* invoice : earlier_ones) {
            invoice->ticket.occurrence = 0;
        }
        return true;
    }
    return true;
}

std::vector<std::string> ids_in_sheet_order(std::vector<std::pair<std::size_t, std::string>> list) {
    std::sort(list.begin(), list.end());
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (auto& entry : list) {
        ids.push_back(std::move(entry.second));
    }
    return ids;
}

// The invoices to send, in order, up to the first that cannot be built: nothing after it is
// sent, as when the run reaches it one at a time.
struct SendQueue {
    std::vector<PreparedInvoice*> invoices;
    std::size_t to_send = 0; // the invoices not skipped, the unbuilt one and those after it too
    const PreparedInvoice* unbuildable = nullptr;
};

SendQueue queue_to_send(std::vector<PreparedInvoice>& prepared) {
    SendQueue queue;
    for (PreparedInvoice& invoice : prepared) {
        if (invoice.skip) {
            continue;
        }
        ++queue.to_send;
        if (!invoice.document && queue.unbuildable == nullptr) {
            queue.unbuildable = &invoice;
        }
        if (queue.unbuildable == nullptr) {
            queue.invoices.push_back(&invoice);
        }
    }
    return queue;
}

// The failure list in sheet order, whatever order the invoices finished in, with every
// stopped invoice (`stops`, in sheet order) counted into `tally`: a stop must not hide the
// invoices that came back without a CAE, nor those whose fate is unknown.
FailureList failure_list(std::vector<std::pair<std::size_t, std::string>> failed,
                         const std::vector<Stopped>& stops, RunTally& tally) {
    std::vector<std::pair<std::size_t, std::string>> unknown;
    for (const Stopped& stop : stops) {
        switch (stop.fate) {
        case InvoiceStop::Fate::Rejected:
            failed.emplace_back(stop.row, stop.id);
            ++tally.rejected;
            break;
        case InvoiceStop::Fate::Unknown:
            unknown.emplace_back(stop.row, stop.id);
            ++tally.unknown;
            break;
        case InvoiceStop::Fate::Issued:
            ++tally.issued;
            break;
        case InvoiceStop::Fate::NotSent:
            ++tally.left;
            break;
        }
    }
    FailureList list;
    list.failed = ids_in_sheet_order(std::move(failed));
    list.unknown = ids_in_sheet_order(std::move(unknown));
    return list;
}

// Ends a run in which invoices were stopped in hand: the failure list is written, and the
// stop thrown carries every stopped invoice's text in sheet order (the first names it).
[[noreturn]] void throw_stops(const std::vector<Stopped>& stops, const FailureList& list,
                              const RunTally& tally, InvoiceSender& sender) {
    std::string text;
    std::vector<std::string> told;
    for (const Stopped& stop : stops) {
        if (std::find(told.begin(), told.end(), stop.text) == told.end()) {
            text += (text.empty() ? "" : "\n") + stop.text;
            told.push_back(stop.text);
        }
    }
    const std::string unsaved = list.empty() ? "" : write_or_describe(sender, list);
    const Stopped& first = stops.front();
    if (first.plain_error && stops.size() == 1) {
        throw common::Error(text + unsaved);
    }
    InvoiceStop stop(first.fate, first.id, text + unsaved);
    stop.set_tally(tally);
    throw stop;
}

// The end of a run that was not stopped in hand: the failure list is written when it is not
// empty; when it cannot be, the IDs go in the thrown text.
RunOutcome end_with_failure_list(RunOutcome outcome, const FailureList& list,
                                 InvoiceSender& sender) {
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

} // namespace

Series series_of(const InvoiceRecord& record) {
    return Series{record.CUIT_Representado, record.punto_venta, record.tipo_cbte};
}

std::optional<std::size_t> parse_parallel(std::string_view text) {
    text = common::text::trim(text);
    if (text.empty()) {
        return 1;
    }
    if (text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const std::size_t n = std::stoul(std::string(text));
    if (n < 1 || n > kMaxParallel) {
        return std::nullopt;
    }
    return n;
}

std::vector<PreparedInvoice> prepare_invoices(InvoiceTable& table, const Credentials& credentials) {
    std::vector<PreparedInvoice> prepared;
    prepared.reserve(table.size());
    std::unordered_map<std::string, std::int64_t> in_sheet;
    for (auto& [id, record] : table) {
        PreparedInvoice invoice;
        invoice.row = prepared.size();
        invoice.id = id;
        invoice.series = series_of(record);
        try {
            invoice.document = build_request_document(record, credentials.token, credentials.sign,
                                                      credentials.testing);
            invoice.ticket.print = fingerprint(*invoice.document);
            invoice.ticket.occurrence = ++in_sheet[invoice.ticket.print];
        } catch (const common::Error& e) {
            invoice.build_failure = std::string(e.what()) + " (factura con ID \"" + id + "\")";
        }
        invoice.record = std::move(record);
        prepared.push_back(std::move(invoice));
    }
    for (PreparedInvoice& invoice : prepared) {
        if (invoice.document) {
            invoice.ticket.in_sheet = in_sheet[invoice.ticket.print];
        }
    }
    return prepared;
}

bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender) {
    return run_invoices(archivo, credentials, sender, {}).some_failed;
}

std::vector<PreparedInvoice> read_and_prepare(const std::filesystem::path& archivo,
                                              const Credentials& credentials) {
    // The whole file is read and every document built before anything is written or sent.
    InvoiceTable table = read_invoice_records(archivo);
    return prepare_invoices(table, credentials);
}

RunOutcome run_invoices(const std::filesystem::path& archivo, const Credentials& credentials,
                        InvoiceSender& sender,
                        const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                        const RunControl& control) {
    return send_prepared(read_and_prepare(archivo, credentials), credentials, sender, ask, control);
}

RunOutcome send_prepared(std::vector<PreparedInvoice> invoices, const Credentials& credentials,
                         InvoiceSender& sender,
                         const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                         const RunControl& control) {
    for (std::size_t row = 0; row < invoices.size(); ++row) {
        invoices[row].row = row;
    }
    RunOutcome outcome;
    if (ask && !ask_about_earlier(invoices, sender, ask, outcome.skipped_unknown)) {
        outcome.cancelled = true;
        return outcome;
    }
    SendQueue queue = queue_to_send(invoices);
    outcome.skipped = invoices.size() - queue.to_send;

    Scheduler scheduler(std::move(queue.invoices), queue.to_send, sender, credentials, control);
    scheduler.run(control.parallel);

    outcome.issued = scheduler.issued();
    outcome.failed = scheduler.failed().size();
    outcome.taken_issued = ids_in_sheet_order(std::move(scheduler.taken_issued()));
    outcome.taken_in_flight = ids_in_sheet_order(std::move(scheduler.taken_in_flight()));
    std::vector<Stopped>& stops = scheduler.stops();
    std::sort(stops.begin(), stops.end(),
              [](const Stopped& a, const Stopped& b) { return a.row < b.row; });
    RunTally tally{outcome.issued, outcome.failed, 0, queue.to_send - scheduler.dispatched(),
                   outcome.taken_issued.size() + outcome.taken_in_flight.size()};
    const FailureList list = failure_list(scheduler.failed(), stops, tally);

    if (!stops.empty()) {
        throw_stops(stops, list, tally, sender);
    }
    if (std::exception_ptr unexpected = scheduler.unexpected()) {
        if (!list.empty()) {
            write_or_describe(sender, list);
        }
        std::rethrow_exception(unexpected);
    }
    if (scheduler.stop_asked()) {
        outcome.stopped = true;
        outcome.left = queue.to_send - scheduler.dispatched();
    } else if (queue.unbuildable != nullptr) {
        if (list.empty()) {
            throw common::Error(queue.unbuildable->build_failure);
        }
        throw common::Error(queue.unbuildable->build_failure + write_or_describe(sender, list));
    }
    return end_with_failure_list(std::move(outcome), list, sender);
}

} // namespace facturador
