// The scripted dialogs declared in tests/support/scripted_dialogs.h.

#include "tests/support/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace test_support {

// Stands in for the user during a test: calls are logged in public vectors, and replies come from
// queues the test fills beforehand. Yes/no questions, choices and file dialogs each take the front
// entry of their queue; an empty queue fails the test but still returns a negative reply, so the
// action under test runs on. Notices, questions, previews, records and busy changes also go to one
// shared timeline, which shows their order across kinds. Posted work waits until the test drains
// it.
void ScriptedDialogs::notice(common::NoticeKind kind, const std::string& title,
                             const std::string& text) {
    notices.push_back({kind, title, text});
    timeline.push_back("notice " + title);
}

bool ScriptedDialogs::question(const std::string& title, const std::string& text) {
    questions.push_back(title + "|" + text);
    timeline.push_back("question " + title);
    if (answers.empty()) {
        ADD_FAILURE() << "unscripted question: " << title << " / " << text;
        return false;
    }
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

bool ScriptedDialogs::question_default_yes(const std::string& title, const std::string& text) {
    const bool answer = question(title, text);
    // question() has already appended its entry, even when no answer was scripted, so back() is
    // this question.
    questions.back() += "|Sí";
    return answer;
}

void ScriptedDialogs::notice_with_folder(common::NoticeKind kind, const std::string& title,
                                         const std::string& text, const std::string& button,
                                         const std::string& folder) {
    notice(kind, title, text);
    folder_offers.push_back(button + "|" + folder);
}

// The parameter `answers` hides the member of that name here: the reply comes from `choices`, as
// an index that is returned without a range check.
int ScriptedDialogs::choose(const std::string& title, const std::string& text,
                            const std::vector<std::string>& answers, int default_answer,
                            const std::string& details) {
    std::string joined;
    for (const std::string& answer : answers) {
        joined += (joined.empty() ? "" : "/") + answer;
    }
    // Title "T", text "x", answers "A" and "B" and default 1 give "T|x|A/B|1".
    questions.push_back(title + "|" + text + "|" + joined + "|" + std::to_string(default_answer));
    timeline.push_back("question " + title);
    choice_details.push_back(details);
    if (choices.empty()) {
        ADD_FAILURE() << "unscripted choice: " << title << " / " << text;
        return -1;
    }
    int choice = choices.front();
    choices.pop_front();
    return choice;
}

std::string ScriptedDialogs::open_file(const std::vector<actions::FileFilter>& filters) {
    file_dialogs.push_back(filters);
    if (file_answers.empty()) {
        ADD_FAILURE() << "unscripted file dialog";
        return {};
    }
    std::string answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::string ScriptedDialogs::save_file(const std::vector<actions::FileFilter>& filters,
                                       const std::string& default_extension,
                                       const std::string& initial_name) {
    save_dialogs.push_back(default_extension + "|" + initial_name);
    // Open and save dialogs share `file_answers`, so script them in call order; a save also adds
    // its filters to `file_dialogs`.
    return open_file(filters);
}

bool ScriptedDialogs::open_url(const std::string& url) {
    opened_urls.push_back(url);
    return browser_available;
}

void ScriptedDialogs::post(std::function<void()> fn) {
    posted.push_back(std::move(fn));
}

void ScriptedDialogs::post_and_wait(std::function<void()> fn) {
    // Runs at once on the caller's thread, ahead of anything still waiting in `posted`.
    fn();
}

void ScriptedDialogs::open_preview(actions::PreviewData&& data) {
    previews.push_back(std::move(data));
    timeline.push_back("preview");
}

void ScriptedDialogs::open_emission_record(actions::EmissionRecord&& record) {
    records.push_back(std::move(record));
    timeline.push_back("record");
}

actions::FolderOpening ScriptedDialogs::open_folder(const std::string& folder) {
    opened_folders.push_back(folder);
    return folder_opening;
}

void ScriptedDialogs::set_busy(bool busy) {
    // An unmatched end returns early, so the depth never drops below zero and the timeline gets no
    // stray "free".
    if (!busy && busy_depth == 0) {
        ADD_FAILURE() << "set_busy(false) without set_busy(true)";
        return;
    }
    busy_depth += busy ? 1 : -1;
    timeline.push_back(busy ? "busy" : "free");
}

void ScriptedDialogs::run_posted() {
    while (!posted.empty()) {
        // Taken off the queue before it runs, so the function may post more work; the loop runs
        // that too, in order.
        auto fn = std::move(posted.front());
        posted.pop_front();
        fn();
    }
}

} // namespace test_support
