// Starts quenfa-cli for the console tests, as declared in tests/cli/run_cli.h.

#include "tests/cli/run_cli.h"

#include "common/fs.h"
#include "tests/support/build_paths.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

// Runs a program as a child process and turns its end into an exit code plus captured text. The
// constructor either spawns the child with redirected descriptors or forks it onto a
// pseudo-terminal, whose output a thread collects while the child runs. wait() reaps the child,
// then gathers what that route left behind: files in the current folder, or the thread's text.
// Those files have fixed names, so two spawned children in one folder at a time would mix their
// output.
extern char** environ;

namespace test_support {

CliResult run_cli(const std::vector<std::string>& args) {
    return CliProcess(args, CliProcess::Output::Files).wait();
}

} // namespace test_support

namespace test_support {

struct CliProcess::Impl {
    pid_t pid = -1;
    Output output = Output::Files;
    int terminal = -1; // the pseudo-terminal's controller side
    std::thread reader;
    std::string terminal_text;
    bool waited = false;
};

CliProcess::CliProcess(const std::vector<std::string>& args, Output output)
    : impl_(std::make_unique<Impl>()) {
    impl_->output = output;
    std::vector<std::string> argv_storage = {test_support::cli_program()};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_storage, so that vector must not change or go
    // away before the child has started.
    std::vector<char*> argv;
    for (std::string& a : argv_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (output != Output::Terminal) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int pipe_ends[2] = {-1, -1};
        // With the reading end closed before the spawn, no process holds it, so the child's first
        // write to the pipe raises SIGPIPE.
        if (output == Output::ClosedPipe && ::pipe(pipe_ends) == 0) {
            ::close(pipe_ends[0]);
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
            posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
        } else if (output == Output::FullDisk) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        } else if (output == Output::ClosedOutput) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, ".cli-out", O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, ".cli-err", O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Whatever this process does with SIGPIPE, the program starts with the default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&impl_->pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
            impl_->pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copy as descriptor 1; this one would otherwise stay open in the
        // test process after each run.
        if (pipe_ends[1] >= 0) {
            ::close(pipe_ends[1]);
        }
        return;
    }
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    impl_->pid = ::forkpty(&impl_->terminal, nullptr, nullptr, &size);
    if (impl_->pid == 0) {
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    if (impl_->pid < 0) {
        return;
    }
    // Reading has to go on while the child runs, because a full terminal buffer would block its
    // writes. The thread uses the Impl through a bare pointer, so it must be joined before the
    // Impl is freed.
    impl_->reader = std::thread([impl = impl_.get()] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(impl->terminal, buf, sizeof buf);
            if (n > 0) {
                impl->terminal_text.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break; // EIO once the child and its descendants closed the terminal
            }
        }
    });
}

CliProcess::~CliProcess() {
    if (!impl_->waited && impl_->pid > 0) {
        ::kill(impl_->pid, SIGKILL);
        // Reaps the killed child and joins the reader; destroying a thread that is still joinable
        // would end the test process.
        wait();
    }
}

void CliProcess::send_signal(int signal) {
    if (impl_->pid > 0) {
        ::kill(impl_->pid, signal);
    }
}

CliResult CliProcess::wait() {
    CliResult result;
    impl_->waited = true;
    // A child that never started gives the default result: exit code -1 and empty texts.
    if (impl_->pid <= 0) {
        return result;
    }
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : -1;
    if (impl_->output != Output::Terminal) {
        if (impl_->output == Output::Files) {
            result.out = common::fs::read_file(".cli-out");
            ::unlink(".cli-out");
        }
        result.err = common::fs::read_file(".cli-err");
        ::unlink(".cli-err");
    } else {
        // The join comes first: the thread still reads from the descriptor closed next, and its
        // text is complete only once it has ended.
        impl_->reader.join();
        ::close(impl_->terminal);
        result.err = impl_->terminal_text;
    }
    return result;
}

} // namespace test_support
