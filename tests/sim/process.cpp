// Starting a program and waiting for it, as declared in tests/sim/process.h.

#include "tests/sim/process.h"

#include "common/fs.h"
#include "tests/support/build_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// Passed to both spawn calls so that the child inherits this process's environment.
extern char** environ;

namespace sim_test {
namespace {

constexpr const char* kLogFile = "quenfa-sim.log";

// The pointers lead into the strings of `storage`, which must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the list for the child.
std::vector<char*> c_argv(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

// The output goes through two fixed file names, so calls in the same folder must not overlap. The
// exit code is -1 when the program did not start or was ended by a signal.
ProgramResult run_program(const std::vector<std::string>& args) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv = c_argv(storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, ".prog-out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, ".prog-err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProgramResult result;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after the wait, when the child has written everything.
    result.out = common::fs::read_file(".prog-out");
    result.err = common::fs::read_file(".prog-err");
    ::unlink(".prog-out");
    ::unlink(".prog-err");
    return result;
}

std::string pdf_text(const std::string& path) {
    ProgramResult r = run_program({"pdftotext", "-layout", path, "-"});
    return r.exit_code == 0 ? r.out : std::string();
}

int pdf_pages(const std::string& path) {
    ProgramResult r = run_program({"pdfinfo", path});
    if (r.exit_code != 0) {
        return -1;
    }
    const std::string key = "Pages:";
    auto at = r.out.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    // atoi skips the blanks after the colon and stops at the line end, so "Pages:      1" gives 1.
    return std::atoi(r.out.c_str() + at + key.size());
}

SimProcess::SimProcess(std::vector<std::string> extra_args) {
    std::vector<std::string> storage = {test_support::sim_program(), "--port", "0"};
    storage.insert(storage.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv = c_argv(storage);
    // The log goes to a file, so a chatty simulator can never block on a full pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, kLogFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in order, so this must follow the opening of 1. Sharing one open file keeps the
    // two streams from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        // Marks that there is no child, so stop() sends no signal.
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) {
        return;
    }
    // The first line, waited for at most 10 seconds.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        log_ = common::fs::read_file(kLogFile);
        // Waiting for the line end avoids taking a half-written address.
        if (log_.find('\n') != std::string::npos) {
            break;
        }
        ::usleep(10000);
    }
    // Without a complete line both strings stay empty, but pid_ is kept so that stop() can still
    // end the child.
    auto end = log_.find('\n');
    if (end != std::string::npos) {
        first_line_ = log_.substr(0, end);
        const std::string prefix = "Escuchando en ";
        if (first_line_.rfind(prefix, 0) == 0) {
            base_url_ = first_line_.substr(prefix.size());
        }
    }
}

// A second call, such as the destructor's after a test's own, skips the block and returns the
// stored code.
int SimProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A clean stop takes milliseconds; after 10 seconds it is killed (and the test fails
        // on the exit code).
        pid_t done = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so `done` is still 0
        // after the loop only if time ran out.
        for (int rounds = 0; rounds < 1000 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0;
             ++rounds) {
            ::usleep(10000);
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status = -1;
        }
        exit_code_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Once waited for, the number may be given to another process, so it must not be signalled
        // again.
        pid_ = -1;
        log_ = common::fs::read_file(kLogFile);
    }
    return exit_code_;
}

SimProcess::~SimProcess() {
    stop();
}

} // namespace sim_test
