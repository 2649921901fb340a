// How a long run reports its progress and hears a stop, and where it runs (the run host).

#pragma once

#include "actions/front_end.h"
#include "facturador/run.h"
#include "pdf/mass_run.h"

#include <cstddef>
#include <functional>
#include <string>

namespace actions {

// What an action's long run (the invoice run, the PDF run) reports while it goes, and how it
// hears that the user wants it to stop. The defaults show nothing and never stop.
//
// Every call is made on the run's thread, which is a worker when the front end keeps its GUI
// thread free: an implementation that draws must hand the figures over to its GUI thread.
class RunMonitor {
public:
    virtual ~RunMonitor() = default;

    // Invoice run: before invoice i of n is sent, and once it has its result file.
    virtual void invoice_starting(const facturador::InvoiceProgress& progress) { (void)progress; }
    virtual void invoice_finished(const facturador::InvoiceProgress& progress) { (void)progress; }
    // Invoice run: the run waits for a series another run holds (facturador::RunControl::
    // on_waiting: "Esperando: otra emisión ..."), or with "" no longer waits. Only when the
    // text changes.
    virtual void invoices_waiting(const std::string& text) { (void)text; }

    // Invoice run: as it opens, the journal takes in the result files no entry names; `done`
    // of `total` so far (facturador::take_in_progress_text says it).
    virtual void results_taking_in(std::size_t done, std::size_t total) {
        (void)done;
        (void)total;
    }

    // PDF run: a folder with `files` result files starts; one render finished.
    virtual void pdf_folder_started(const std::string& folder, std::size_t files) {
        (void)folder;
        (void)files;
    }
    virtual void pdf_file_finished(const pdf::FileOutcome& outcome) { (void)outcome; }

    // Asked between two invoices, and by each PDF worker before it takes a file (several
    // threads at once): it must be safe from any thread, e.g. reading a std::atomic<bool>
    // that "Detener" or a SIGINT handler sets.
    virtual bool stop_requested() const { return false; }
};

enum class RunKind { Invoices, Pdfs };

// Where an action's long run goes. run() is called on the front end's GUI thread (the
// action's thread) and returns once `body` has returned; an exception thrown by `body` comes
// out of run().
//
// The default runs `body` right there with a monitor that shows nothing and never stops:
// front ends without an event loop (the console) keep it, or override run() to pass their
// own monitor. The window's host runs `body` on a worker thread behind a modal progress
// dialog; `body` then reaches the user only through Dialogs::post_and_wait, never directly.
class RunHost {
public:
    virtual ~RunHost() = default;
    virtual void run(RunKind kind, const std::function<void(RunMonitor&)>& body);
};

// A host that runs `body` on the calling thread with the given monitor.
class InlineRunHost : public RunHost {
public:
    explicit InlineRunHost(RunMonitor& monitor) : monitor_(monitor) {}
    void run(RunKind kind, const std::function<void(RunMonitor&)>& body) override;

private:
    RunMonitor& monitor_;
};

// Marks a stretch of work on the GUI thread that keeps it busy for a while (a workbook
// conversion, the loading of a preview): Dialogs::set_busy(true) now, false when it ends.
// End it before showing a notice, which must not carry a busy cursor.
class BusyGuard {
public:
    explicit BusyGuard(Dialogs& dialogs);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    Dialogs& dialogs_;
};

} // namespace actions
