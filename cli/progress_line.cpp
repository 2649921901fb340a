// The terminal progress line declared in cli/progress_line.h.

#include "cli/progress_line.h"

#include "cli/interrupt.h"
#include "common/text.h"
#include "facturador/journal/journal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace cli {

// Run callbacks become one status text that is cut to the terminal width and rewritten in place.
// ConsoleRunHost creates a new ConsoleRunMonitor for each run, so counts and clock start afresh;
// the monitor builds its texts with progress_text and hands them to ProgressLine.
// LineClearingStream shares that ProgressLine and clears it before report output, while shown_
// keeps repeated clears from writing anything until the next show.
ProgressLine::ProgressLine(std::ostream& out, bool enabled, std::size_t columns)
    : out_(out), enabled_(enabled), columns_(columns < 2 ? 2 : columns) {}

ProgressLine ProgressLine::for_standard_error() {
    if (!::isatty(STDERR_FILENO)) {
        return ProgressLine(std::cerr, false);
    }
    winsize size{};
    std::size_t columns = 80;
    // A terminal may report a width of 0; the default of 80 then stays.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
    }
    return ProgressLine(std::cerr, true, columns);
}

void ProgressLine::show(std::string_view text) {
    if (!enabled_) {
        return;
    }
    // Cut at a character boundary; one character is taken as one column.
    std::size_t pos = 0;
    // pos counts bytes and chars counts characters: "·" moves pos by 2 but uses one column. With
    // 80 columns the loop stops after 79 characters; the constructor's minimum of 2 leaves room
    // for one.
    for (std::size_t chars = 0; pos < text.size() && chars + 1 < columns_; ++chars) {
        pos += common::text::utf8_sequence_length(text, pos);
    }
    // Erasing after the text removes the tail of a longer earlier line. The flush is needed
    // because no newline ends the text.
    out_ << '\r' << text.substr(0, pos) << "\x1b[K" << std::flush;
    shown_ = true;
}

void ProgressLine::note(std::string_view text) {
    if (!enabled_) {
        out_ << text << '\n' << std::flush;
    }
}

void ProgressLine::clear() {
    if (enabled_ && shown_) {
        out_ << "\r\x1b[K" << std::flush;
        shown_ = false;
    }
}

std::string format_duration(double seconds) {
    // NaN and the infinities have no integer value for llround to give; like negatives, they print
    // as "0:00".
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    auto total = static_cast<unsigned long long>(std::llround(seconds));
    char buf[48];
    // Rounding comes first, so 59.6 gives "1:00". For 3723: 3723 / 3600 = 1, 62 % 60 = 2 and 3723
    // % 60 = 3, hence "1:02:03".
    if (total >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", total / 60, total % 60);
    }
    return buf;
}

std::string progress_text(std::size_t done, std::size_t total, std::string_view current,
                          double elapsed_seconds) {
    std::string text = "[" + std::to_string(done) + "/" + std::to_string(total) + "]";
    if (!current.empty()) {
        text += " ";
        text += current;
    }
    // Both divisors depend on this: elapsed time divides the rate, and a rate of 0 would divide
    // the time left.
    if (done == 0 || elapsed_seconds <= 0) {
        return text + " · calculando";
    }
    const double rate = static_cast<double>(done) / elapsed_seconds;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", rate);
    std::string rate_text = buf;
    for (char& c : rate_text) {
        if (c == '.') {
            c = ',';
        }
    }
    // The subtraction is unsigned and would wrap if done passed total. With 20 of 200 done in 10
    // s, the rate is 2.0 and 180 / 2.0 = 90 s, shown as "1:30".
    const double left = done >= total ? 0.0 : static_cast<double>(total - done) / rate;
    return text + " · " + rate_text + " por segundo · faltan " + format_duration(left);
}

ConsoleRunMonitor::ConsoleRunMonitor(ProgressLine& line)
    : line_(line), start_(std::chrono::steady_clock::now()) {}

double ConsoleRunMonitor::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ConsoleRunMonitor::show_invoices(const facturador::InvoiceProgress& progress) {
    invoices_ = progress;
    show_invoices();
}

void ConsoleRunMonitor::show_invoices() {
    const facturador::InvoiceProgress& progress = invoices_;
    std::string current = waiting_;
    if (current.empty()) {
        current = "ID " + progress.id + " · CUIT " + progress.cuit_representado;
        if (progress.parallel > 1) {
            current += " · " + std::to_string(progress.in_flight) + " en curso";
        }
    }
    line_.show(progress_text(progress.done, progress.total, current, elapsed()));
}

// The text stays in force through later invoice reports until an empty one arrives; the redraw
// then returns to the invoice last reported.
void ConsoleRunMonitor::invoices_waiting(const std::string& text) {
    waiting_ = text;
    if (!text.empty()) {
        line_.note(text);
    }
    show_invoices();
}

void ConsoleRunMonitor::results_taking_in(std::size_t done, std::size_t total) {
    line_.show(facturador::take_in_progress_text(done, total));
}

void ConsoleRunMonitor::invoice_starting(const facturador::InvoiceProgress& progress) {
    show_invoices(progress);
}

void ConsoleRunMonitor::invoice_finished(const facturador::InvoiceProgress& progress) {
    // One at a time the next start redraws the line at once; side by side the finishes are
    // what moves the count.
    if (progress.parallel > 1) {
        show_invoices(progress);
    }
}

// The total grows as folders start: 30 files and then 20 show 30, then 50. The time left therefore
// covers only the folders started so far.
void ConsoleRunMonitor::pdf_folder_started(const std::string& folder, std::size_t files) {
    folder_ = folder;
    pdf_found_ += files;
    line_.show(progress_text(pdf_done_, pdf_found_, "carpeta " + folder_, elapsed()));
}

void ConsoleRunMonitor::pdf_file_finished(const pdf::FileOutcome&) {
    ++pdf_done_;
    line_.show(progress_text(pdf_done_, pdf_found_, "carpeta " + folder_, elapsed()));
}

bool ConsoleRunMonitor::stop_requested() const {
    return InterruptGuard::requested();
}

void ConsoleRunHost::run(actions::RunKind, const std::function<void(actions::RunMonitor&)>& body) {
    struct Finish {
        ConsoleRunHost& host;
        ~Finish() {
            host.interrupted_ = host.interrupted_ || InterruptGuard::requested();
            host.line_.clear();
        }
    };
    ConsoleRunMonitor monitor(line_);
    InterruptGuard interrupt;
    // Declared last, so destroyed first: the request is read while the InterruptGuard still
    // exists, even when body throws.
    Finish finish{*this};
    body(monitor);
}

LineClearingStream::LineClearingStream(std::ostream& target, ProgressLine& line)
    : std::ostream(nullptr), buffer_(target.rdbuf(), line) {
    // The base class is constructed before buffer_, so the buffer is attached here; rdbuf also
    // resets the bad state a null buffer causes.
    rdbuf(&buffer_);
}

void LineClearingStream::Buffer::before_write() {
    if (at_line_start_) {
        line_.clear();
    }
}

void LineClearingStream::Buffer::after_write(char last) {
    at_line_start_ = last == '\n';
    if (at_line_start_ && target_->pubsync() == -1) { // whole before the progress line is back
        failed_ = true;
    }
}

LineClearingStream::Buffer::int_type LineClearingStream::Buffer::overflow(int_type ch) {
    // An eof argument carries no character to write; not_eof reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    before_write();
    if (traits_type::eq_int_type(target_->sputc(traits_type::to_char_type(ch)),
                                 traits_type::eof())) {
        return traits_type::eof();
    }
    after_write(traits_type::to_char_type(ch));
    return ch;
}

std::streamsize LineClearingStream::Buffer::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) {
        return 0;
    }
    before_write();
    // A partial write counts only up to the last byte accepted: if 2 bytes of "a\nb" go out, the
    // next write is at a line start.
    std::streamsize written = target_->sputn(s, n);
    if (written > 0) {
        after_write(s[written - 1]);
    }
    return written;
}

int LineClearingStream::Buffer::sync() {
    if (target_->pubsync() == -1) {
        failed_ = true;
    }
    return failed_ ? -1 : 0;
}

} // namespace cli
