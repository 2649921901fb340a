// quenfa-cli started as a program, for the console tests.

#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct CliResult {
    int exit_code = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs quenfa-cli with `args` in the current folder, with no standard input, and waits.
CliResult run_cli(const std::vector<std::string>& args);

// quenfa-cli running in the background, for tests that signal it while it works.
class CliProcess {
public:
    enum class Output {
        Files,    // standard output and error to files, standard input from /dev/null
        Terminal, // all three on a pseudo-terminal; what it writes comes back in `err`
        // Standard output a pipe whose reading end is closed (a reader that went away, as
        // `| head -1` does), with SIGPIPE at its default; standard error to a file.
        ClosedPipe,
        // Standard output on /dev/full (every write that reaches it fails with ENOSPC), or
        // closed (`>&-`); standard error to a file.
        FullDisk,
        ClosedOutput,
    };
    CliProcess(const std::vector<std::string>& args, Output output);
    ~CliProcess(); // kills the process when it was not waited for
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void send_signal(int signal);
    // Waits for the end; exit_code is 128 + the signal's number when a signal ended it.
    CliResult wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace test_support
