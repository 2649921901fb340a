#include "tests/cli/run_cli.h"

#include "common/fs.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::vector<std::string> argv_storage = {QUENFA_CLI_PATH};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (output == Output::Files) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, ".cli-out", O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, ".cli-err", O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&impl_->pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            impl_->pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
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
    if (impl_->pid <= 0) {
        return result;
    }
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
    result.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : -1;
    if (impl_->output == Output::Files) {
        result.out = common::fs::read_file(".cli-out");
        result.err = common::fs::read_file(".cli-err");
        ::unlink(".cli-out");
        ::unlink(".cli-err");
    } else {
        impl_->reader.join();
        ::close(impl_->terminal);
        result.err = impl_->terminal_text;
    }
    return result;
}

} // namespace test_support
