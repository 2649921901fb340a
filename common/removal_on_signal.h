// Files a signal ending the process removes, such as a workbook's temporary conversion.

#pragma once

#include <signal.h>

#include <string>

namespace common {

// Files that a signal ending the process must not leave behind, such as the temporary copy
// of a whole sheet made while a workbook is converted. The paths are kept in a fixed table a
// signal handler can read; remove_files_on_signal() only calls unlink(), so a handler may call
// it. Nothing is removed unless a handler does (the command-line program's handlers do).
class RemoveOnSignal {
public:
    // Registers `path` (made absolute now, so a later change of folder does not matter).
    // When the table is full the path is not registered.
    explicit RemoveOnSignal(const std::string& path);
    // Unregisters the path; the file itself is left as it is.
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

private:
    int slot_ = -1;
};

// Holds back SIGINT, SIGTERM and SIGHUP on the calling thread while it lives; one that came
// meanwhile is delivered when it ends. Wraps the creation of a file and its registration, so
// that no signal falls between the two.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// Removes every registered file. Async-signal-safe.
void remove_files_on_signal() noexcept;

} // namespace common
