#pragma once

// What one attempt of a transfer has seen so far, and libcurl's callbacks
// that fill it in: the reply's header fields, its body (within the bounds,
// into the local file and on to the receiver), progress, the stall limit and
// the speed floor. The engine reads it once libcurl is done with the attempt.

#include "net/transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

// The speed floor of a transfer: whether it averaged fewer than
// bytesPerSecond over the last window. Keeps at most one sample a second,
// however often it is told, so its memory stays small on a fast link.
class SpeedFloor
{
public:
    using Clock = std::chrono::steady_clock;
    SpeedFloor(uint64_t bytesPerSecond, std::chrono::seconds window)
        : bytesPerSecond(bytesPerSecond), window(window)
    {
    }
    // done: the transfer's bytes so far. True once it is too slow.
    bool tooSlow(Clock::time_point now, uint64_t done);
    size_t samplesHeld() const { return samples.size(); }

private:
    uint64_t bytesPerSecond;
    std::chrono::seconds window;
    // (when, bytes by then), oldest first, at least a second apart.
    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
};

struct BodySink
{
    FILE* file = nullptr;
    const TransferOptions* options = nullptr; // this attempt's
    CURL* curl = nullptr;
    TransferReport reply; // the header fields of the reply being received
    uint64_t written = 0;
    uint64_t base = 0; // bytes of the local file kept before this reply's body
    bool tooLarge = false;
    bool abandoned = false;
    bool wrongRange = false;
    bool decided = false; // the reply's status and header fields have been looked at
    bool success = false; // whether the reply's status is 2xx
    bool discard = false; // a refusal's body, which must not touch the kept part
    std::optional<SpeedFloor> floor;
    bool tooSlow = false;
    // An error reply's body went past kMaxErrorBodyBytes and was cut there.
    bool errorBodyCut = false;
    uint64_t errorBytes = 0;
    // When the last piece of a reply (header or body) arrived; unset before
    // the first.
    std::optional<std::chrono::steady_clock::time_point> lastData;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Nothing arrived for the stall limit. libcurl's own limit judges an
    // average over several seconds, so a burst before the silence would add
    // those seconds to every wait.
    bool silent = false;
    // The caller's hold said wait; the piece of pausedBytes is with libcurl.
    bool paused = false;
    size_t pausedBytes = 0;
    // The caller let go of the transfer: none of its callbacks may be called.
    bool forgotten = false;
    // A piece of the body was refused: the transfer is over.
    bool refused = false;
};

// libcurl's callbacks, each given the attempt's BodySink as its data:
// CURLOPT_XFERINFOFUNCTION, CURLOPT_PREREQFUNCTION, CURLOPT_HEADERFUNCTION
// and CURLOPT_WRITEFUNCTION.
int SinkProgress(void* client, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t);
int SinkRequestSent(void* client, char*, char*, int, int);
size_t SinkHeader(char* data, size_t size, size_t count, void* target);
size_t SinkBody(char* data, size_t size, size_t count, void* target);

// Once per attempt, before the first byte of the body is written (or at its
// end, for a reply without one): whether the reply continues the kept part of
// the file or replaces it, and whether the receiver still wants it.
bool DecideReply(BodySink& sink);
