// Dialogs that record notices and answer from a script, for driving the actions in tests.

#pragma once

#include "actions/emission_record.h"
#include "actions/front_end.h"
#include "actions/plain_state.h"
#include "actions/preview_data.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct RecordedNotice {
    common::NoticeKind kind;
    std::string title;
    std::string text;
    bool operator==(const RecordedNotice&) const = default;
};

// Dialogs that record every notice and answer questions and file dialogs from a script.
// An unscripted question or file dialog fails the test (and answers no / cancel).
class ScriptedDialogs : public actions::Dialogs {
public:
    std::vector<RecordedNotice> notices;
    std::vector<std::string> questions; // "title|text" of each question asked
    std::vector<std::vector<actions::FileFilter>> file_dialogs; // filters of each file dialog
    std::vector<std::string> opened_urls;
    std::vector<std::string> folder_offers;       // "button|folder" of each notice_with_folder()
    bool browser_available = true;                // what open_url answers
    std::deque<bool> answers;                     // next answers to question()
    std::deque<int> choices;                      // next answers to choose()
    std::vector<std::string> choice_details;      // details of each choose()
    std::deque<std::string> file_answers;         // next answers to open/save dialogs
    std::deque<std::function<void()>> posted;     // post() queue; run_posted() drains it
    std::vector<std::string> save_dialogs;        // "default extension|initial name" of each
    std::vector<actions::PreviewData> previews;   // every preview window asked for
    std::vector<actions::EmissionRecord> records; // every record window asked for
    std::vector<std::string> opened_folders;      // every open_folder() asked for
    // What open_folder answers.
    actions::FolderOpening folder_opening = actions::FolderOpening::Opened;
    int busy_depth = 0; // set_busy(true) calls not yet ended
    // "busy", "free", "notice <title>", "question <title>", "preview", in the order of calls.
    std::vector<std::string> timeline;

    void notice(common::NoticeKind kind, const std::string& title,
                const std::string& text) override;
    bool question(const std::string& title, const std::string& text) override;
    // Recorded in `questions` as "title|text|Sí" (the default answer), answered from `answers`.
    bool question_default_yes(const std::string& title, const std::string& text) override;
    // Recorded in `notices`, and "button|folder" in `folder_offers`.
    void notice_with_folder(common::NoticeKind kind, const std::string& title,
                            const std::string& text, const std::string& button,
                            const std::string& folder) override;
    // Recorded in `questions` as "title|text|answer 1/answer 2/...|default index".
    int choose(const std::string& title, const std::string& text,
               const std::vector<std::string>& answers, int default_answer,
               const std::string& details) override;
    std::string open_file(const std::vector<actions::FileFilter>& filters) override;
    std::string save_file(const std::vector<actions::FileFilter>& filters,
                          const std::string& default_extension,
                          const std::string& initial_name) override;
    bool open_url(const std::string& url) override;
    void post(std::function<void()> fn) override;
    void post_and_wait(std::function<void()> fn) override;
    void open_preview(actions::PreviewData&& data) override;
    void open_emission_record(actions::EmissionRecord&& record) override;
    actions::FolderOpening open_folder(const std::string& folder) override;
    void set_busy(bool busy) override;

    void run_posted();
};

// Main window state over plain members, starting as the window does without credentials.
class FakeMainWindow : public actions::PlainMainWindowState {
public:
    FakeMainWindow() {
        token_ = "Ejemplo-de-tu-token";
        sign_ = "Ejemplo-de-tu-sign";
        title_ = "Quenfa";
    }
    // What the actions told of the token's expiry, as the window keeps it: a new token text
    // forgets it, set_token_expiration tells it.
    std::string expiration_;
    void set_token(const std::string& v) override {
        if (v != token_) {
            expiration_.clear();
        }
        token_ = v;
    }
    void set_token_expiration(const std::string& v) override { expiration_ = v; }
};

} // namespace test_support
