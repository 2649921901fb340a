// A program started in the current folder and waited for, for the end-to-end tests.

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim_test {

struct ProgramResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] looked up in PATH) in the current folder with no standard input and
// waits for it.
ProgramResult run_program(const std::vector<std::string>& argv);

// `pdftotext -layout FILE -` of a PDF, "" when pdftotext fails.
std::string pdf_text(const std::string& path);
// The "Pages:" line value of `pdfinfo FILE`; -1 when pdfinfo refuses the file.
int pdf_pages(const std::string& path);

// quenfa-sim started as its own process on a free port in the current folder, its output in
// "quenfa-sim.log"; stopped with SIGTERM by stop() or the destructor.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> extra_args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first line it printed: "Escuchando en http://127.0.0.1:{port}".
    const std::string& first_line() const { return first_line_; }
    // "http://127.0.0.1:{port}", "" when it did not start.
    const std::string& base_url() const { return base_url_; }
    // Sends SIGTERM, waits, and returns the exit code; the whole output is then in log().
    int stop();
    const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
    std::string first_line_;
    std::string base_url_;
    std::string log_;
};

} // namespace sim_test
