#pragma once

// What the progress strip beside the status says about a download: bytes of
// the total, the rate and the time left.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// "12.4 MB of 48.0 MB", or "12.4 MB" when the total is unknown; in whole
// kilobytes below a megabyte ("150 KB of 199 KB"), in whole megabytes from a
// hundred on ("148 MB of 480 MB").
std::string FormatProgress(uint64_t done, uint64_t total);

// A size on its own, for a line a person reads: "20.7 KB", "777 KB", "4.2 MB",
// "148 MB"; three figures at most, however small.
std::string FormatSize(uint64_t bytes);

// What the progress strip shows: a bar at done of total (0: unknown, the bar
// only shows that something moves) and a line beside it. All zero and empty
// blanks the strip.
struct ProgressReport
{
    uint64_t done = 0;
    uint64_t total = 0;
    std::string text;
};

// Turns a transfer's byte counts, sampled a few times a second, into the
// strip: "Version 2.5 · 12.4 MB of 48.0 MB · 3.1 MB/s · 12 s left". The rate is smoothed so
// the time left does not jump with every burst, and neither is shown before
// about a second of transfer stands behind it.
class ProgressMeter
{
public:
    using Clock = std::chrono::steady_clock;

    // lead, when not empty, comes first: what is being downloaded.
    explicit ProgressMeter(std::string lead = "");

    ProgressReport update(uint64_t done, uint64_t total, Clock::time_point now);

private:
    std::string lead;
    std::optional<Clock::time_point> start;
    Clock::time_point last;
    uint64_t startDone = 0;
    uint64_t lastDone = 0;
    double rate = 0; // bytes per second, once shown
    bool rateKnown = false;
};
