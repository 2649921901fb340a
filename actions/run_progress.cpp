// The default run host and the busy guard declared in actions/run_progress.h.

#include "actions/run_progress.h"

namespace actions {

void RunHost::run(RunKind kind, const std::function<void(RunMonitor&)>& body) {
    (void)kind;
    RunMonitor silent;
    body(silent);
}

void InlineRunHost::run(RunKind kind, const std::function<void(RunMonitor&)>& body) {
    (void)kind;
    body(monitor_);
}

BusyGuard::BusyGuard(Dialogs& dialogs) : dialogs_(dialogs) {
    dialogs_.set_busy(true);
}

BusyGuard::~BusyGuard() {
    dialogs_.set_busy(false);
}

} // namespace actions
