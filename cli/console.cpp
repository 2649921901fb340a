// The console dialogs and state declared in cli/console.h.

#include "cli/console.h"

#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace cli {

bool is_workbook_path(std::string_view path) {
    // The length test must come first: size() - 5 is unsigned and would wrap around for a shorter
    // name.
    return path.size() >= 5 &&
           common::text::to_lower_ascii(path.substr(path.size() - 5)) == ".xlsx";
}

void ConsoleDialogs::notice(common::NoticeKind kind, const std::string& title,
                            const std::string& text) {
    if (progress_) {
        progress_->clear();
    }
    // Both flags stay set until reset_outcome(), so an error followed by a milder notice still
    // counts as an error.
    saw_notice_ = true;
    if (kind == common::NoticeKind::Error) {
        saw_error_ = true;
    }
    std::cerr << title << ": " << text << std::endl;
}

bool ConsoleDialogs::question(const std::string& title, const std::string& text) {
    if (progress_) {
        progress_->clear();
    }
    std::cerr << title << ": " << text;
    if (assume_yes_) {
        std::cerr << " [s/N] s" << std::endl;
        return true;
    }
    std::cerr << " [s/N] " << std::flush;
    std::string answer;
    // The terminal test comes first, so piped input is never consumed as an answer. The line break
    // ends the line the prompt left open.
    if (!::isatty(STDIN_FILENO) || !std::getline(std::cin, answer)) {
        std::cerr << std::endl;
        return false;
    }
    return common::settings::str_to_bool(answer, false);
}

int ConsoleDialogs::choose(const std::string& title, const std::string& text,
                           const std::vector<std::string>& answers, int default_answer,
                           const std::string& details) {
    if (progress_) {
        progress_->clear();
    }
    std::cerr << title << ": " << text << std::endl;
    if (!details.empty()) {
        std::cerr << details << std::endl;
    }
    // Any negative preset means none. at() throws std::out_of_range when the preset lies beyond
    // the answers.
    if (preset_choice_ >= 0) {
        std::cerr << "-> " << answers.at(static_cast<size_t>(preset_choice_)) << std::endl;
        return preset_choice_;
    }
    for (size_t i = 0; ::isatty(STDIN_FILENO) && i < answers.size(); ++i) {
        std::cerr << "  " << i + 1 << ") " << answers[i]
                  << (static_cast<int>(i) == default_answer ? " (predeterminada)" : "") << '\n';
    }
    if (!::isatty(STDIN_FILENO)) {
        // Going through notice() also sets saw_error_, so the caller can tell this -1 from an
        // invalid answer.
        notice(common::NoticeKind::Error, "Error",
               "Sin terminal no se puede responder: use --omitir-emitidas o --emitir-todas.");
        return -1;
    }
    std::cerr << "Opción: " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::cerr << std::endl;
        return -1;
    }
    if (answer.empty()) {
        return default_answer;
    }
    // As atoi reads it (leading blanks, a sign, the digits up to the first other character),
    // with an out-of-range number read as too large instead of undefined.
    const long chosen = std::strtol(answer.c_str(), nullptr, 10);
    // Turns the number shown into an index: with three answers "2" gives 1, while "0", "4" and
    // "abc" (read as 0) give -1. The lower bound is tested first, so the unsigned cast never sees
    // a negative number.
    return chosen >= 1 && static_cast<unsigned long>(chosen) <= answers.size()
               ? static_cast<int>(chosen - 1)
               : -1;
}

std::string ConsoleDialogs::open_file(const std::vector<actions::FileFilter>&) {
    // Nothing is asked on the console; the caller gets an empty path at once.
    return {};
}

std::string ConsoleDialogs::save_file(const std::vector<actions::FileFilter>&, const std::string&,
                                      const std::string&) {
    return {};
}

bool ConsoleDialogs::open_url(const std::string& url) {
    // The address goes to standard output while the dialogs use standard error, so it can be
    // captured by itself. True means it was printed; no browser is started.
    std::cout << url << std::endl;
    return true;
}

void ConsoleDialogs::post(std::function<void()> fn) {
    // Runs `fn` at once on the calling thread, so it has finished before post returns and its
    // exceptions reach the caller.
    fn();
}

void ConsoleDialogs::post_and_wait(std::function<void()> fn) {
    fn();
}

void ConsoleState::set_testing(bool v) {
    // The member and the setting change together, so code that reads the setting afresh sees the
    // environment chosen here.
    testing_ = v;
    common::settings::set(common::settings::key::kTesting.name, v ? "true" : "false");
}

} // namespace cli
