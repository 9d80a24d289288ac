#pragma once

// A start line for threads that must begin together, shaped like std::latch. The C++20
// atomic waits behind std::latch can sleep for good in the MinGW C++ runtime (GCC 12), so
// the tests that also run on Windows wait on a mutex and a condition variable instead.

#include <condition_variable>
#include <mutex>

class StartGate {
public:
    explicit StartGate(int count) : count_(count) {}

    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (--count_ <= 0) {
            opened_.notify_all();
            return;
        }
        opened_.wait(lock, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int count_;
};
