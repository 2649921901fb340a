#include "cli/console.h"

#include "common/settings.h"

#include <iostream>
#include <unistd.h>

namespace cli {

void ConsoleDialogs::notice(common::NoticeKind kind, const std::string& title,
                            const std::string& text) {
    saw_notice_ = true;
    if (kind == common::NoticeKind::Error) {
        saw_error_ = true;
    }
    std::cerr << title << ": " << text << std::endl;
}

bool ConsoleDialogs::question(const std::string& title, const std::string& text) {
    std::cerr << title << ": " << text;
    if (assume_yes_) {
        std::cerr << " [s/N] s" << std::endl;
        return true;
    }
    std::cerr << " [s/N] " << std::flush;
    std::string answer;
    if (!::isatty(STDIN_FILENO) || !std::getline(std::cin, answer)) {
        std::cerr << std::endl;
        return false;
    }
    return common::settings::str_to_bool(answer, false);
}

std::string ConsoleDialogs::open_file(const std::vector<actions::FileFilter>&) {
    return {};
}

std::string ConsoleDialogs::save_file(const std::vector<actions::FileFilter>&, const std::string&,
                                      const std::string&) {
    return {};
}

void ConsoleDialogs::open_url(const std::string& url) {
    std::cout << url << std::endl;
}

void ConsoleDialogs::post(std::function<void()> fn) {
    fn();
}

void ConsoleDialogs::post_and_wait(std::function<void()> fn) {
    fn();
}

void ConsoleState::set_testing(bool v) {
    testing_ = v;
    common::settings::set("TESTING", v ? "true" : "false");
}

} // namespace cli
