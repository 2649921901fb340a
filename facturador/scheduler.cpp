// The scheduler that hands a run's prepared invoices to its workers, never two of one series
// at once.

#include "facturador/scheduler.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace facturador {

// Members are initialized in declaration order, so handed_ can take its size from queue_ only
// while the class declares queue_ first. The queue holds bare pointers: the prepared invoices must
// outlive the scheduler.
Scheduler::Scheduler(std::vector<PreparedInvoice*> queue, std::size_t total, InvoiceSender& sender,
                     const Credentials& credentials, const RunControl& control)
    : queue_(std::move(queue)), handed_(queue_.size(), false), sender_(sender),
      credentials_(credentials), control_(control) {
    progress_.total = total;
    for (const PreparedInvoice* invoice : queue_) {
        // Counts the invoices each series still has to finish; finish counts it down to learn when
        // a series' hold can be let go.
        ++remaining_[invoice->series];
    }
}

// The calling thread is a worker too, so only workers - 1 threads are started. With 8 asked for
// and 3 invoices queued, progress reports parallel as 8 but just two threads join the caller. An
// empty queue still leaves one worker, whose first take returns at once.
void Scheduler::run(std::size_t workers) {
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

// The lock is held throughout except around send, so picking, bookkeeping and the start and finish
// callbacks run one at a time while requests overlap.
void Scheduler::work() {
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
        // Only the first exception is kept; later ones from other workers are dropped.
        if (!unexpected_) {
            unexpected_ = std::current_exception();
        }
        close();
    }
}

// Returns the queue index of the next invoice with its series marked busy, or nullopt when the
// worker should end. Call it with the lock held; waiting releases it.
std::optional<std::size_t> Scheduler::take(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (closed_) {
            return std::nullopt;
        }
        // Moves past the leading run of handed-out invoices so the scan below doesn't start from
        // zero each time. Entries after first_open_ may already be handed out too.
        while (first_open_ < queue_.size() && handed_[first_open_]) {
            ++first_open_;
        }
        if (first_open_ == queue_.size()) {
            return std::nullopt;
        }
        // With a queue of A1, A2, B1 and two workers, the first takes A1 and the second passes
        // over A2, because A is busy, and takes B1. If B1 finishes first, its worker waits below
        // until A1 finishes and frees A2.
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

// Runs without the lock and turns failures into a Stopped entry instead of letting them escape. A
// null hold means this is the first invoice of its series, so the hold is acquired here and passed
// back through the reference.
Scheduler::Sent Scheduler::send(const PreparedInvoice& invoice, std::unique_ptr<SeriesHold>& hold) {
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
        // Set before the call, so an invoice whose sending throws still counts as dispatched,
        // while one that never got its series does not.
        sent.dispatched = true;
        sent.result = sender_.send_invoice(invoice, credentials_);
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

// Must be called without mutex_, which the callbacks below take themselves. Returning false from
// waiting tells the sender to give up, and the resulting null hold becomes gave_up in send.
std::unique_ptr<SeriesHold> Scheduler::hold_series(const Series& series) {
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

// Call with mutex_ held. An empty text removes the series from those waiting. The callback runs
// only when the text at the front of waiting_ changes, so an update for a series further back
// stays silent.
void Scheduler::show_waiting(const Series& series, std::string text) {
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

// Expects the lock held and returns with it held, though it may be released briefly at the end.
void Scheduler::finish(const PreparedInvoice& invoice, Sent sent, std::unique_ptr<SeriesHold> hold,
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
        // The result is set here, since send leaves it empty only when it gave up or recorded a
        // stop. Rows are stored with the IDs because invoices can finish out of sheet order.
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
        // Taken invoices count as done but as neither issued nor failed: 5 issued, 1 failed and 1
        // taken make 7 done.
        ++progress_.done;
    }
    // The series' hold stays for its next invoice; it goes once the series is done or
    // nothing more is handed out.
    if (!series_done && !closed_) {
        // Moving the hold away leaves it null, so the release at the end is skipped and the next
        // worker in this series reuses it.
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
        // The series is no longer marked busy, but no worker can enter it during this gap: it has
        // no invoices left, or the run is closed.
        hold.reset();
        lock.lock();
    }
}

// Call with mutex_ held. The wake-up matters for workers waiting in take, which would otherwise
// not notice that the run has closed.
void Scheduler::close() {
    closed_ = true;
    changed_.notify_all();
}

} // namespace facturador
