// The scheduler that hands a run's prepared invoices to its workers, one invoice of a series
// at a time.

#pragma once

#include "facturador/journal/journal.h"
#include "facturador/prepared_invoice.h"
#include "facturador/run.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace facturador {

// An invoice in hand when the run had to stop.
struct Stopped {
    std::size_t row = 0;
    std::string id;
    InvoiceStop::Fate fate = InvoiceStop::Fate::NotSent;
    std::string text;
    bool plain_error = false; // a common::Error (nothing sent), not an InvoiceStop
};

// Hands out the invoices to N workers: never two of one series at once, each series in sheet
// order, always the next invoice of the series whose next invoice comes first in the sheet.
// Everything below the mutex is the run's shared state; the callbacks are called under it, so
// they come one at a time.
class Scheduler {
public:
    // `queue`: the invoices to send, in sheet order, each with its document; `total`: the
    // invoices the run reports as its n.
    Scheduler(std::vector<PreparedInvoice*> queue, std::size_t total, InvoiceSender& sender,
              const Credentials& credentials, const RunControl& control);

    // Sends the queue with up to `workers` invoices in flight, the calling thread among them.
    void run(std::size_t workers);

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
    // What one worker brings back from the sender.
    struct Sent {
        bool dispatched = false; // handed to send_invoice
        bool gave_up = false;    // the series could not be held: the user stopped the run
        std::optional<SendResult> result;
        std::optional<Stopped> stop;
    };

    void work();
    // The next invoice to send, or nullopt when this worker is done: the run closed, or every
    // invoice was handed out. Waits while every invoice left is of a series in flight.
    std::optional<std::size_t> take(std::unique_lock<std::mutex>& lock);
    Sent send(const PreparedInvoice& invoice, std::unique_ptr<SeriesHold>& hold);
    // The series' hold from the sender; while it waits for another run, the user is told who
    // holds the series (on_waiting), and told again once it no longer waits.
    std::unique_ptr<SeriesHold> hold_series(const Series& series);
    // Under the mutex: `series` waits with `text` ("" when it waits no more); on_waiting
    // hears the text shown when it changes.
    void show_waiting(const Series& series, std::string text);
    void finish(const PreparedInvoice& invoice, Sent sent, std::unique_ptr<SeriesHold> hold,
                std::unique_lock<std::mutex>& lock);
    void close();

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

} // namespace facturador
