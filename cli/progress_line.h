// One line of progress on a terminal, rewritten in place.

#pragma once

#include "actions/run_progress.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace cli {

// One line of progress on a terminal, rewritten in place ("\r" + text + erase to the end of
// the line). Disabled, show() writes nothing at all: progress is for a person watching, never
// for a log or a pipe; only note() writes there. Not thread-safe: calls come from one thread
// at a time.
class ProgressLine {
public:
    // `columns`: the terminal's width; the text is cut to columns - 1 characters so that it
    // never wraps (a wrapped line cannot be rewritten in place).
    ProgressLine(std::ostream& out, bool enabled, std::size_t columns = 80);

    // Shows `text` in place of the line shown before.
    void show(std::string_view text);
    // A text worth a line of its own where nobody watches a terminal (why a run stands
    // still): written as "text\n" when disabled; nothing when enabled (show it instead).
    void note(std::string_view text);
    // Erases the line, so that what is written next starts on a clean line. Nothing when no
    // line is shown.
    void clear();

    bool enabled() const { return enabled_; }

    // A line on standard error when it is a terminal (its width from the terminal), else off.
    static ProgressLine for_standard_error();

private:
    std::ostream& out_;
    bool enabled_;
    std::size_t columns_;
    bool shown_ = false;
};

// Elapsed or remaining time: "0:07", "12:34", "1:02:03".
std::string format_duration(double seconds);

// "[12/200] ID 0012 · CUIT 20123456789 · 1,8 por segundo · faltan 1:45": `done` of `total`
// finished after `elapsed_seconds`, `current` the work in hand. The rate and the time left
// read "calculando" until something finished.
std::string progress_text(std::size_t done, std::size_t total, std::string_view current,
                          double elapsed_seconds);

// The progress of an invoice or PDF run on a ProgressLine; stop is asked by Ctrl-C
// (InterruptGuard). Calls come one at a time from the run's workers (the console runs its
// runs in place).
//   invoices: "[2/10] ID 0003 · CUIT 20111111112 · 1,8 por segundo · faltan 0:04"; a run with
//             several invoices in flight adds how many ("· 4 en curso") after the CUIT, and
//             the rate is the run's (invoices finished per second of the whole run)
//   PDFs:     "[120/500] carpeta 20111111112 · 9,8 por segundo · faltan 0:39"
// While the run waits for a series another run holds, the wait's text takes the place of the
// invoice in hand ("[2/10] Esperando: otra emisión (...) está enviando la serie ... · ...");
// without a terminal each new wait text is written as a line of its own. While the journal
// opens, its take-in of earlier result files shows "Incorporando resultados anteriores: 1200
// de 40000".
class ConsoleRunMonitor : public actions::RunMonitor {
public:
    explicit ConsoleRunMonitor(ProgressLine& line);

    void invoice_starting(const facturador::InvoiceProgress& progress) override;
    void invoice_finished(const facturador::InvoiceProgress& progress) override;
    void invoices_waiting(const std::string& text) override;
    void results_taking_in(std::size_t done, std::size_t total) override;
    void pdf_folder_started(const std::string& folder, std::size_t files) override;
    void pdf_file_finished(const pdf::FileOutcome& outcome) override;
    bool stop_requested() const override;

private:
    double elapsed() const;
    void show_invoices(const facturador::InvoiceProgress& progress);
    void show_invoices();

    ProgressLine& line_;
    facturador::InvoiceProgress invoices_; // as last reported
    std::string waiting_;                  // the wait's text, "" when the run does not wait
    std::chrono::steady_clock::time_point start_;
    std::string folder_;
    std::size_t pdf_done_ = 0;
    std::size_t pdf_found_ = 0;
};

// Runs an action's long run in place with a ConsoleRunMonitor, Ctrl-C asking it to stop
// (InterruptGuard) while it goes; the progress line is erased when it ends.
class ConsoleRunHost : public actions::RunHost {
public:
    explicit ConsoleRunHost(ProgressLine& line) : line_(line) {}
    void run(actions::RunKind kind, const std::function<void(actions::RunMonitor&)>& body) override;
    // A run was asked to stop with Ctrl-C.
    bool interrupted() const { return interrupted_; }

private:
    ProgressLine& line_;
    bool interrupted_ = false;
};

// An output stream over `target` that erases the progress line before the first character
// of each line it writes, so that a report written to the same terminal is not mixed with
// it. The bytes written to `target` are exactly those given. Once a line could not be
// written, every flush fails (the stream goes bad), so its writer can tell the output is cut.
class LineClearingStream : public std::ostream {
public:
    LineClearingStream(std::ostream& target, ProgressLine& line);

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::streambuf* target, ProgressLine& line) : target_(target), line_(line) {}

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        void before_write();
        void after_write(char last);

        std::streambuf* target_;
        ProgressLine& line_;
        bool at_line_start_ = true;
        // A write that failed once (the standard C library drops what it could not write,
        // so a later flush would find nothing to fail on): every later flush fails too.
        bool failed_ = false;
    };
    Buffer buffer_;
};

} // namespace cli
