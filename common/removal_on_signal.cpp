// The signal-safe table of files to remove declared in common/removal_on_signal.h.

#include "common/removal_on_signal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace common {

namespace {

// Keeps paths in a fixed static table so that a signal handler can walk it without a lock or an
// allocation. Registering claims a slot, copies the path in and only then marks it ready; the
// removal pass unlinks ready slots and skips the others. Destroying the registration frees its
// slot for reuse.
constexpr int kSlots = 16;

enum SlotState : int { kFree, kFilling, kReady };

struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

Slot g_slots[kSlots];

} // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    // PATH_MAX itself is refused because the copy below also needs a byte for the terminating
    // null. slot_ stays -1, so the destructor frees nothing.
    if (ec || absolute.size() >= PATH_MAX) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
            std::memcpy(g_slots[i].path, absolute.c_str(), absolute.size() + 1);
            // Published last, so a handler that sees kReady finds a complete path.
            g_slots[i].state.store(kReady);
            slot_ = i;
            return;
        }
    }
}

RemoveOnSignal::~RemoveOnSignal() {
    if (slot_ >= 0) {
        g_slots[slot_].state.store(kFree);
    }
}

SignalsHeld::SignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&ending, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

SignalsHeld::~SignalsHeld() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void remove_files_on_signal() noexcept {
    // A handler leaves errno as it found it: the code it interrupted may be about to read it.
    const int saved_errno = errno;
    for (Slot& slot : g_slots) {
        if (slot.state.load() == kReady) {
            ::unlink(slot.path);
        }
    }
    errno = saved_errno;
}

} // namespace common
