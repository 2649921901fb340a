// Ctrl-C during a long run: the first asks the run to stop, the second ends the process.

#pragma once

namespace cli {

// Ctrl-C during a long run: the first SIGINT asks the run to stop at its next safe point (after
// the invoice in flight has its result file, or once the renders in flight finish) and says
// so on standard error; a second one removes the files registered with common::RemoveOnSignal
// and ends the process at once with exit code 130. While no guard is alive, SIGINT has the
// handling it had before (quenfa-cli's: remove those files, then end as by default).
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // True once Ctrl-C was pressed. Safe from any thread.
    static bool requested();
};

} // namespace cli
