#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace cli {

// One line of progress on a terminal, rewritten in place ("\r" + text + erase to the end of
// the line). Disabled, it writes nothing at all: progress is for a person watching, never for
// a log or a pipe. Not thread-safe: calls come from one thread at a time.
class ProgressLine {
public:
    // `columns`: the terminal's width; the text is cut to columns - 1 characters so that it
    // never wraps (a wrapped line cannot be rewritten in place).
    ProgressLine(std::ostream& out, bool enabled, std::size_t columns = 80);

    // Shows `text` in place of the line shown before.
    void show(std::string_view text);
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

} // namespace cli
