// A small mutual-exclusion lock for the controller model: every register
// access of the driver takes it once, so the uncontended path is one atomic
// exchange each way; a contended locker sleeps on the lock word (futex) until
// the holder lets go. Meets the BasicLockable requirements, so it works with
// std::lock_guard, std::unique_lock and std::condition_variable_any.
#pragma once

#include <atomic>
#include <cstdint>

namespace fipmodel {

class FastLock {
public:
    void lock()
    {
        uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // Contended: mark the lock as awaited, then sleep until it is free.
        while (state_.exchange(kAwaited, std::memory_order_acquire) != kFree)
            state_.wait(kAwaited, std::memory_order_relaxed);
    }
    bool try_lock()
    {
        uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kAwaited)
            state_.notify_one();
    }

private:
    static constexpr uint32_t kFree = 0, kLocked = 1, kAwaited = 2;
    std::atomic<uint32_t> state_{kFree};
};

} // namespace fipmodel
