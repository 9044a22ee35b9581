#pragma once

// TEST ONLY. What the tests that run the update procedure without a window
// share: a status channel that records what the worker publishes, and worker
// options for the loopback server.

#include "app/downloadthread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qgtest
{

class RecordingChannel : public StatusChannel
{
public:
    void requestStatusUpdate(std::string text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(std::move(text));
    }
    void requestProgressUpdate(ProgressReport report) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(report.text);
        bars.push_back(report);
    }
    void workerFinished(unsigned long threadId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishedId = threadId;
        textsWhenFinished = texts.size();
        finished = true;
        done.notify_all();
    }
    bool waitFinished(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, limit, [this] { return finished; });
    }

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> texts;
    std::vector<std::string> progress; // the texts of bars
    std::vector<ProgressReport> bars;
    bool finished = false;
    unsigned long finishedId = 0;
    size_t textsWhenFinished = 0;
};

// Options for a worker talking to serverUrl that checks signatures by
// publicKey, pauses not at all and gives up on a silent server after
// stallSeconds.
inline DownloadThread::Options testWorkerOptions(const std::string& serverUrl,
                                                 const std::string& publicKey, long stallSeconds)
{
    DownloadThread::Options o;
    o.serverUrl = serverUrl;
    o.noConnectionPause = std::chrono::milliseconds(0);
    o.failurePause = std::chrono::milliseconds(0);
    o.transfer.limits.stallSeconds = stallSeconds;
    o.transfer.limits.connectTimeoutSeconds = 2;
    // Retries as in use, without their seconds of waiting.
    o.transfer.limits.retryWaits = {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                    std::chrono::milliseconds(40)};
    o.publicKey = publicKey;
    o.requireSignature = true;
    return o;
}

} // namespace qgtest
