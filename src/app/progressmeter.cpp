#include "app/progressmeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

std::string FormatProgress(uint64_t done, uint64_t total)
{
    // Below a megabyte, tenths of one would barely move: kilobytes instead,
    // the same unit for both numbers.
    // From a hundred megabytes on, tenths are noise that costs room beside the
    // bar.
    const uint64_t larger = std::max(done, total);
    const bool small = larger < 1000000;
    const double unit = small ? 1e3 : 1e6;
    const char* format = small ? "%.0f KB" : larger < 100000000 ? "%.1f MB" : "%.0f MB";
    char text[64];
    int n = std::snprintf(text, sizeof text, format, done / unit);
    if (total > 0 && n > 0)
    {
        std::snprintf(text + n, sizeof text - n, " of ");
        std::snprintf(text + n + 4, sizeof text - n - 4, format, total / unit);
    }
    return text;
}

std::string FormatSize(uint64_t bytes)
{
    char text[32];
    if (bytes < 100000)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
    else if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.0f KB", bytes / 1e3);
    else if (bytes < 100000000)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
    return text;
}

namespace
{

// Before this much of a transfer, a rate says more about the connection's
// start than about its speed.
constexpr std::chrono::milliseconds kRateSettles{1000};
// The smoothing's time constant: long enough to ride out bursts, short enough
// to follow a real change of speed within a few seconds.
constexpr double kRateSmoothingSeconds = 3.0;

std::string FormatRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 10e6)
        std::snprintf(text, sizeof text, "%.0f MB/s", bytesPerSecond / 1e6);
    else if (bytesPerSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f KB/s", bytesPerSecond / 1e3);
    return text;
}

std::string FormatTimeLeft(double seconds)
{
    const long s = static_cast<long>(std::ceil(seconds));
    char text[32];
    // Seconds count only while there are few of them; whole minutes, rounded
    // up, are short enough to fit beside the bar.
    const long minutes = (s + 59) / 60;
    if (s < 60)
        std::snprintf(text, sizeof text, "%ld s left", s);
    else if (minutes < 60)
        std::snprintf(text, sizeof text, "%ld min left", minutes);
    else
        std::snprintf(text, sizeof text, "%ld h %ld min left", minutes / 60, minutes % 60);
    return text;
}

} // namespace

ProgressMeter::ProgressMeter(std::string lead) : lead(std::move(lead)) {}

ProgressReport ProgressMeter::update(uint64_t done, uint64_t total, Clock::time_point now)
{
    // A transfer that starts over (the server sent everything again) is a new
    // transfer to the meter as well.
    if (!start || done < lastDone)
    {
        start = now;
        last = now;
        startDone = done;
        lastDone = done;
        rateKnown = false;
    }
    const double dt = std::chrono::duration<double>(now - last).count();
    if (now - *start >= kRateSettles && dt > 0)
    {
        if (!rateKnown)
        {
            // Seeded with the average so far, not with the last interval alone.
            rate = (done - startDone) / std::chrono::duration<double>(now - *start).count();
            rateKnown = true;
        }
        else
        {
            const double alpha = 1 - std::exp(-dt / kRateSmoothingSeconds);
            rate += alpha * ((done - lastDone) / dt - rate);
        }
    }
    if (dt > 0)
    {
        last = now;
        lastDone = done;
    }

    ProgressReport report{done, total,
                          (lead.empty() ? "" : lead + " \u00b7 ") + FormatProgress(done, total)};
    if (rateKnown)
    {
        report.text += " \u00b7 " + FormatRate(rate);
        if (total > done && rate > 0)
            report.text += " \u00b7 " + FormatTimeLeft((total - done) / rate);
    }
    return report;
}
