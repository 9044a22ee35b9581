#include "base/cancellation.h"

#include <algorithm>

void Cancellation::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested = true;
    }
    changed.notify_all();
}

bool Cancellation::pause(std::chrono::milliseconds duration) const
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!parent)
        return !changed.wait_for(lock, duration, [this] { return requested.load(); });
    // The parent's requests do not wake this one's waiters: it is looked at
    // as often as a transfer looks at it.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!cancelled())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                   end - now, std::chrono::milliseconds(50)));
    }
    return false;
}
