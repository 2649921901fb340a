#include "cli/progress_line.h"

#include "common/text.h"

#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace cli {

ProgressLine::ProgressLine(std::ostream& out, bool enabled, std::size_t columns)
    : out_(out), enabled_(enabled), columns_(columns < 2 ? 2 : columns) {}

ProgressLine ProgressLine::for_standard_error() {
    if (!::isatty(STDERR_FILENO)) {
        return ProgressLine(std::cerr, false);
    }
    winsize size{};
    std::size_t columns = 80;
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
    for (std::size_t chars = 0; pos < text.size() && chars + 1 < columns_; ++chars) {
        pos += common::text::utf8_sequence_length(text, pos);
    }
    out_ << '\r' << text.substr(0, pos) << "\x1b[K" << std::flush;
    shown_ = true;
}

void ProgressLine::clear() {
    if (enabled_ && shown_) {
        out_ << "\r\x1b[K" << std::flush;
        shown_ = false;
    }
}

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    auto total = static_cast<unsigned long long>(std::llround(seconds));
    char buf[48];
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
    const double left = done >= total ? 0.0 : static_cast<double>(total - done) / rate;
    return text + " · " + rate_text + " por segundo · faltan " + format_duration(left);
}

} // namespace cli
