// How a component reaches the user: the notice sink and the console line sink it is handed.

#pragma once

#include <functional>
#include <string>

namespace common {

enum class NoticeKind { Information, Warning, Error };

// Where a component shows a notice (kind, title, text). The caller decides how: a
// free-standing box at start-up, a post to the GUI thread that waits for the box to close,
// the console in quenfa-cli, a recorder in tests.
using NoticeSink =
    std::function<void(NoticeKind kind, const std::string& title, const std::string& text)>;

// Where a component prints a plain console line (without its line break): standard output in
// the program, a recorder in tests.
using ConsoleSink = std::function<void(const std::string& line)>;

} // namespace common
