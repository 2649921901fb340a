// A gate that holds threads until it opens, for fakes that must keep an answer back.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

// Holds the threads that pass() until open() is called, for a fake service that must keep a
// request in flight while a test acts. Bounded: a waiter goes on after 20 s, so a test that
// never opens the gate fails on its own checks instead of hanging. Opens when destroyed.
class Gate {
public:
    ~Gate() { open(); }

    void pass() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace test_support
