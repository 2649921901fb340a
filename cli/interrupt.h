#pragma once

namespace cli {

// Ctrl-C during a long run: the first SIGINT asks the run to stop at its next safe point (after
// the invoice in flight has its result file, or once the renders in flight finish) and says
// so on standard error; a second one ends the process at once with exit code 130. While no
// guard is alive, SIGINT has its default effect.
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
