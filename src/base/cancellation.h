#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Lets another thread tell a run to stop: transfers that watch it are
// abandoned within a fraction of a second, and its pauses end at once. The
// request cannot be taken back.
class Cancellation
{
public:
    Cancellation() = default;
    // Cancelled also whenever parent is: one step of a run can be stopped
    // alone, and still stops with the run.
    explicit Cancellation(const Cancellation* parent) : parent(parent) {}
    void cancel();
    bool cancelled() const { return requested.load() || (parent && parent->cancelled()); }
    // Waits for duration, or less if cancelled; false if cancelled.
    bool pause(std::chrono::milliseconds duration) const;

private:
    const Cancellation* parent = nullptr;
    std::atomic<bool> requested{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
};
