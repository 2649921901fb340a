#include "facturador/run.h"

#include "common/text.h"
#include "facturador/journal/journal.h"
#include "facturador/request_document.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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

// One invoice of the sheet from its preparation to its sending: its document is built and
// printed once, before anything is sent.
struct PreparedInvoice {
    std::size_t row = 0; // place among the sheet's invoices, in first-seen ID order
    std::string id;
    InvoiceRecord record;
    std::optional<common::json::Value> document; // absent when it could not be built
    std::string build_failure;                   // then why, naming the ID
    ClaimTicket ticket;
    Series series;
    bool skip = false; // left out at the guard's question
};

// Builds every document and its claim ticket: invoice k of a print in sheet order is
// occurrence k.
std::vector<PreparedInvoice> prepare(InvoiceTable& table, const Credentials& credentials) {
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

// The guard's question: false when the user cancelled.
bool ask_about_earlier(std::vector<PreparedInvoice>& prepared, InvoiceSender& sender,
                       const std::function<EarlierChoice(const EarlierEmissions&)>& ask) {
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

// An invoice in hand when the run had to stop.
struct Stopped {
    std::size_t row = 0;
    std::string id;
    InvoiceStop::Fate fate = InvoiceStop::Fate::NotSent;
    std::string text;
    bool plain_error = false; // a common::Error (nothing sent), not an InvoiceStop
};

// What one worker brings back from the sender.
struct Sent {
    bool dispatched = false; // handed to send_invoice
    bool gave_up = false;    // the series could not be held: the user stopped the run
    std::optional<SendResult> result;
    std::optional<Stopped> stop;
};

// Hands out the invoices to N workers: never two of one series at once, each series in sheet
// order, always the next invoice of the series whose next invoice comes first in the sheet.
// Everything below the mutex is the run's shared state; the callbacks are called under it, so
// they come one at a time.
class Scheduler {
public:
    Scheduler(std::vector<PreparedInvoice*> queue, std::size_t total, InvoiceSender& sender,
              const Credentials& credentials, const RunControl& control)
        : queue_(std::move(queue)), handed_(queue_.size(), false), sender_(sender),
          credentials_(credentials), control_(control) {
        progress_.total = total;
        for (const PreparedInvoice* invoice : queue_) {
            ++remaining_[invoice->series];
        }
    }

    void run(std::size_t workers) {
        workers = std::clamp<std::size_t>(workers, 1, kMaxParallel);
        progress_.parallel = workers;
        workers = std::min(workers, std::max<std::size_t>(queue_.size(), 1));
        std::vector<std::thread> threads;
        try {
            for (std::size_t i = 1; i < workers; ++i) {
                threads.emplace_back([this] { work(); });
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the run goes on with those it has.
        }
        work();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // After run(): what came back, each list in sheet order.
    bool stop_asked() const { return stop_asked_; }
    std::size_t dispatched() const { return dispatched_; }
    std::size_t issued() const { return issued_; }
    std::vector<std::pair<std::size_t, std::string>>& failed() { return failed_; }
    std::vector<std::pair<std::size_t, std::string>>& taken_issued() { return taken_issued_; }
    std::vector<std::pair<std::size_t, std::string>>& taken_in_flight() { return taken_in_flight_; }
    std::vector<Stopped>& stops() { return stops_; }
    std::exception_ptr unexpected() const { return unexpected_; }

private:
    void work() {
        std::unique_lock lock(mutex_);
        try {
            while (std::optional<std::size_t> at = take(lock)) {
                PreparedInvoice& invoice = *queue_[*at];
                // Only this worker is in the series now: it carries the series' hold.
                std::unique_ptr<SeriesHold> hold = std::move(holds_[invoice.series]);
                lock.unlock();
                Sent sent = send(invoice, hold);
                lock.lock();
                finish(invoice, std::move(sent), std::move(hold), lock);
            }
        } catch (...) {
            // A callback threw: nothing more is handed out, and the run ends with it.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (!unexpected_) {
                unexpected_ = std::current_exception();
            }
            close();
        }
    }

    // The next invoice to send, or nullopt when this worker is done: the run closed, or every
    // invoice was handed out. Waits while every invoice left is of a series in flight.
    std::optional<std::size_t> take(std::unique_lock<std::mutex>& lock) {
        for (;;) {
            if (closed_) {
                return std::nullopt;
            }
            while (first_open_ < queue_.size() && handed_[first_open_]) {
                ++first_open_;
            }
            if (first_open_ == queue_.size()) {
                return std::nullopt;
            }
            std::optional<std::size_t> pick;
            for (std::size_t i = first_open_; i < queue_.size(); ++i) {
                if (!handed_[i] && busy_.count(queue_[i]->series) == 0) {
                    pick = i;
                    break;
                }
            }
            if (!pick) {
                changed_.wait(lock);
                continue;
            }
            // Only here, between two invoices of every worker: a request in flight is never
            // cut short.
            if (control_.stop_requested && control_.stop_requested()) {
                stop_asked_ = true;
                close();
                return std::nullopt;
            }
            const PreparedInvoice& invoice = *queue_[*pick];
            handed_[*pick] = true;
            busy_.insert(invoice.series);
            ++progress_.position;
            ++progress_.in_flight;
            if (control_.on_invoice_starting) {
                InvoiceProgress report = progress_;
                report.id = invoice.id;
                report.cuit_representado = invoice.record.CUIT_Representado;
                control_.on_invoice_starting(report);
            }
            return pick;
        }
    }

    Sent send(const PreparedInvoice& invoice, std::unique_ptr<SeriesHold>& hold) {
        Sent sent;
        auto stopped = [&](InvoiceStop::Fate fate, std::string text, bool plain_error) {
            sent.stop = Stopped{invoice.row, invoice.id, fate, std::move(text), plain_error};
        };
        try {
            if (!hold) {
                hold = hold_series(invoice.series);
                if (!hold) {
                    sent.gave_up = true;
                    return sent;
                }
            }
            sent.dispatched = true;
            sent.result = sender_.send_invoice(invoice.record, invoice.id, *invoice.document,
                                               credentials_, invoice.ticket);
        } catch (const InvoiceStop& stop) {
            stopped(stop.fate(), stop.what(), false);
        } catch (const common::Error& e) {
            stopped(InvoiceStop::Fate::NotSent, e.what(), true);
        } catch (const std::exception& e) {
            // Whatever it was, the request may have gone out: the safe side is to say so.
            stopped(InvoiceStop::Fate::Unknown,
                    "La factura " + invoice.id +
                        " puede haber sido emitida: falló algo inesperado durante su envío (" +
                        e.what() + "). Verifique en el servicio antes de volver a enviarla.",
                    false);
        } catch (...) {
            stopped(InvoiceStop::Fate::Unknown,
                    "La factura " + invoice.id +
                        " puede haber sido emitida: falló algo inesperado durante su envío. "
                        "Verifique en el servicio antes de volver a enviarla.",
                    false);
        }
        return sent;
    }

    // The series' hold from the sender; while it waits for another run, the user is told who
    // holds the series (on_waiting), and told again once it no longer waits.
    std::unique_ptr<SeriesHold> hold_series(const Series& series) {
        bool waited = false;
        auto waiting = [this, &series, &waited](const std::string& holder) {
            {
                std::lock_guard lock(mutex_);
                show_waiting(series, series_wait_text(series, holder));
            }
            waited = true;
            return !closed_ && !(control_.stop_requested && control_.stop_requested());
        };
        auto waited_no_more = [this, &series, &waited] {
            if (waited) {
                std::lock_guard lock(mutex_);
                show_waiting(series, {});
            }
        };
        std::unique_ptr<SeriesHold> hold;
        try {
            hold = sender_.hold_series(series, waiting);
        } catch (...) {
            waited_no_more();
            throw;
        }
        waited_no_more();
        return hold;
    }

    // Under the mutex: `series` waits with `text` ("" when it waits no more); on_waiting
    // hears the text shown when it changes.
    void show_waiting(const Series& series, std::string text) {
        if (text.empty()) {
            waiting_.erase(series);
        } else {
            waiting_[series] = std::move(text);
        }
        std::string shown = waiting_.empty() ? std::string() : waiting_.begin()->second;
        if (shown != waiting_shown_) {
            waiting_shown_ = std::move(shown);
            if (control_.on_waiting) {
                control_.on_waiting(waiting_shown_);
            }
        }
    }

    void finish(const PreparedInvoice& invoice, Sent sent, std::unique_ptr<SeriesHold> hold,
                std::unique_lock<std::mutex>& lock) {
        busy_.erase(invoice.series);
        --progress_.in_flight;
        dispatched_ += sent.dispatched ? 1 : 0;
        const bool series_done = --remaining_[invoice.series] == 0;
        if (sent.gave_up) {
            stop_asked_ = true;
            close();
        } else if (sent.stop) {
            stops_.push_back(std::move(*sent.stop));
            close();
        } else {
            switch (*sent.result) {
            case SendResult::Issued:
                ++issued_;
                break;
            case SendResult::Failed:
                failed_.emplace_back(invoice.row, invoice.id);
                break;
            case SendResult::TakenIssued:
                taken_issued_.emplace_back(invoice.row, invoice.id);
                break;
            case SendResult::TakenInFlight:
                taken_in_flight_.emplace_back(invoice.row, invoice.id);
                break;
            }
            progress_.issued = issued_;
            progress_.failed = failed_.size();
            ++progress_.done;
        }
        // The series' hold stays for its next invoice; it goes once the series is done or
        // nothing more is handed out.
        if (!series_done && !closed_) {
            holds_[invoice.series] = std::move(hold);
        }
        changed_.notify_all();
        if (!sent.gave_up && !sent.stop && control_.on_invoice_finished) {
            InvoiceProgress report = progress_;
            report.id = invoice.id;
            report.cuit_representado = invoice.record.CUIT_Representado;
            control_.on_invoice_finished(report);
        }
        if (hold) {
            // Released outside the lock: a shared journal's release may take a moment.
            lock.unlock();
            hold.reset();
            lock.lock();
        }
    }

    void close() {
        closed_ = true;
        changed_.notify_all();
    }

    std::vector<PreparedInvoice*> queue_; // to send, in sheet order
    std::vector<bool> handed_;
    InvoiceSender& sender_;
    const Credentials& credentials_;
    const RunControl& control_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t first_open_ = 0; // every invoice before it was handed out
    std::set<Series> busy_;      // series with an invoice in flight
    std::map<Series, std::size_t> remaining_;
    std::map<Series, std::unique_ptr<SeriesHold>> holds_;
    std::map<Series, std::string> waiting_; // series a worker waits for, with the text shown
    std::string waiting_shown_;
    std::atomic<bool> closed_{false}; // nothing more is handed out
    bool stop_asked_ = false;
    InvoiceProgress progress_;
    std::size_t dispatched_ = 0;
    std::size_t issued_ = 0;
    std::vector<std::pair<std::size_t, std::string>> failed_, taken_issued_, taken_in_flight_;
    std::vector<Stopped> stops_;
    std::exception_ptr unexpected_;
};

std::vector<std::string> ids_in_sheet_order(std::vector<std::pair<std::size_t, std::string>> list) {
    std::sort(list.begin(), list.end());
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (auto& entry : list) {
        ids.push_back(std::move(entry.second));
    }
    return ids;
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

bool procesar_csv_facturas(const std::filesystem::path& archivo, const Credentials& credentials,
                           InvoiceSender& sender) {
    return run_invoices(archivo, credentials, sender, {}).some_failed;
}

RunOutcome run_invoices(const std::filesystem::path& archivo, const Credentials& credentials,
                        InvoiceSender& sender,
                        const std::function<EarlierChoice(const EarlierEmissions&)>& ask,
                        const RunControl& control) {
    // Phase 1: the whole file is read and every document built before anything is written or
    // sent. A document that cannot be built stops the run at its turn.
    InvoiceTable table = read_invoice_records(archivo);
    std::vector<PreparedInvoice> prepared = prepare(table, credentials);

    // Phase 2: the guard.
    RunOutcome outcome;
    if (ask && !ask_about_earlier(prepared, sender, ask)) {
        outcome.cancelled = true;
        return outcome;
    }

    // Phase 3: the invoices to send, in sheet order, up to the first that cannot be built:
    // nothing of a later row is sent after it, as when the run reaches it one at a time.
    std::vector<PreparedInvoice*> queue;
    std::size_t to_send = 0;
    const PreparedInvoice* unbuildable = nullptr;
    for (PreparedInvoice& invoice : prepared) {
        if (invoice.skip) {
            continue;
        }
        ++to_send;
        if (!invoice.document && unbuildable == nullptr) {
            unbuildable = &invoice;
        }
        if (unbuildable == nullptr) {
            queue.push_back(&invoice);
        }
    }
    outcome.skipped = prepared.size() - to_send;

    Scheduler scheduler(std::move(queue), to_send, sender, credentials, control);
    scheduler.run(control.parallel);

    outcome.issued = scheduler.issued();
    outcome.failed = scheduler.failed().size();
    outcome.taken_issued = ids_in_sheet_order(std::move(scheduler.taken_issued()));
    outcome.taken_in_flight = ids_in_sheet_order(std::move(scheduler.taken_in_flight()));

    // The failure list, in sheet order whatever order the invoices finished in. A stop must
    // not hide the invoices that came back without a CAE, nor those whose fate is unknown.
    std::vector<Stopped>& stops = scheduler.stops();
    std::sort(stops.begin(), stops.end(),
              [](const Stopped& a, const Stopped& b) { return a.row < b.row; });
    std::vector<std::pair<std::size_t, std::string>> failed = scheduler.failed();
    std::vector<std::pair<std::size_t, std::string>> unknown;
    RunTally tally{outcome.issued, outcome.failed, 0, to_send - scheduler.dispatched()};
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

    if (!stops.empty()) {
        // Every stopped invoice's text, in sheet order; the first names the stop.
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
    if (std::exception_ptr unexpected = scheduler.unexpected()) {
        if (!list.empty()) {
            write_or_describe(sender, list);
        }
        std::rethrow_exception(unexpected);
    }
    if (scheduler.stop_asked()) {
        outcome.stopped = true;
        outcome.left = to_send - scheduler.dispatched();
    } else if (unbuildable != nullptr) {
        if (list.empty()) {
            throw common::Error(unbuildable->build_failure);
        }
        throw common::Error(unbuildable->build_failure + write_or_describe(sender, list));
    }

    // Phase 4.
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
