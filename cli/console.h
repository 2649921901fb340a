// The actions' dialogs and window state over the console.

#pragma once

#include "actions/front_end.h"
#include "actions/plain_state.h"
#include "cli/progress_line.h"
#include "facturador/validation.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Dialogs over the console: notices go to standard error as "title: text"; questions are
// answered yes by `assume_yes`, otherwise asked on the terminal (no answer means no).
// Records the kind of the last notice so the command can pick its exit code.
class ConsoleDialogs : public actions::Dialogs {
public:
    explicit ConsoleDialogs(bool assume_yes) : assume_yes_(assume_yes) {}

    void notice(common::NoticeKind kind, const std::string& title,
                const std::string& text) override;
    bool question(const std::string& title, const std::string& text) override;
    // The preset answer when one was given (set_choice), else asked on the terminal; with no
    // terminal the details are printed and the answer is -1.
    int choose(const std::string& title, const std::string& text,
               const std::vector<std::string>& answers, int default_answer,
               const std::string& details) override;
    void set_choice(int index) { preset_choice_ = index; }
    // A progress line on the same terminal, erased before anything is written.
    void set_progress_line(ProgressLine* line) { progress_ = line; }
    std::string open_file(const std::vector<actions::FileFilter>& filters) override;
    std::string save_file(const std::vector<actions::FileFilter>& filters,
                          const std::string& default_extension,
                          const std::string& initial_name) override;
    bool open_url(const std::string& url) override;
    void post(std::function<void()> fn) override;
    void post_and_wait(std::function<void()> fn) override;

    bool saw_error() const { return saw_error_; }
    void reset_outcome() { saw_error_ = saw_notice_ = false; }
    bool saw_notice() const { return saw_notice_; }

private:
    bool assume_yes_;
    int preset_choice_ = -2; // -2: none
    bool saw_error_ = false;
    bool saw_notice_ = false;
    ProgressLine* progress_ = nullptr;
};

// Main window state for commands run without a window; the Testing value is written to
// TESTING like the window's check box does.
class ConsoleState : public actions::PlainMainWindowState {
public:
    void set_testing(bool v) override;
};

// The problems of a sheet as `quenfa-cli validar` prints them: an aligned table sorted by row
// (nothing when there are none) and the count line.
void print_validation_table(const facturador::Validation& validation, std::ostream& out);

// True when the sheet at `path` is a workbook: its name ends in ".xlsx" in any letter case
// ("planilla.XLSX" too); anything else is read as a pipe CSV.
bool is_workbook_path(std::string_view path);

} // namespace cli
