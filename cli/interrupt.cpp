// The SIGINT handling declared in cli/interrupt.h.

#include "cli/interrupt.h"

#include "common/removal_on_signal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace cli {

namespace {

// Counts SIGINTs in an atomic that the handler raises and requested() reads. The guard's
// constructor zeroes it and its destructor puts back the earlier handling, which has a single
// slot, so guards must not overlap.
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

struct sigaction g_previous {};

constexpr char kStopping[] = "\nDeteniendo: se termina lo que está en curso. Presione Ctrl+C "
                             "otra vez para salir ya.\n";

// Only async-signal-safe calls here.
void on_interrupt(int) {
    // fetch_add returns the count before this signal: 0 for the first, 1 for the second, which
    // ends the process.
    if (g_interrupts.fetch_add(1) >= 1) {
        common::remove_files_on_signal();
        ::_exit(130);
    }
    const int saved_errno = errno; // the interrupted code may be about to read it
    ssize_t ignored = ::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
    (void)ignored;
    errno = saved_errno;
}

} // namespace

InterruptGuard::InterruptGuard() {
    g_interrupts.store(0);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Lets restartable system calls resume after the first Ctrl-C instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previous);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &g_previous, nullptr);
}

bool InterruptGuard::requested() {
    return g_interrupts.load() > 0;
}

} // namespace cli
