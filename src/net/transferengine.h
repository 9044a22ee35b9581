#pragma once

// The engine that runs every transfer of a run on one libcurl multi handle,
// with the retries between a transfer's attempts.

#include "net/transfer.h"

#include <cstdint>
#include <functional>
#include <memory>

// Runs every transfer of one run: one libcurl multi handle, driven by the one
// thread that calls drive() (directly, or through GetStatusFile and the other
// synchronous calls given this engine). libcurl does not support connections
// shared between threads, so no other thread may touch it; threads that hash
// or unpack stay away from libcurl altogether.
//
// Transfers in flight together share connections as the protocol allows: over
// HTTP/2 each is a stream on the run's one connection (a new one waits to see
// whether the connection being made can take it), over HTTP/1.1 each takes a
// kept-alive connection no other one is using.
class TransferEngine
{
public:
    using Id = uint64_t;
    // Told once, on the driving thread, when a transfer has ended.
    using Done = std::function<void(bool ok, const TransferReport& report)>;

    TransferEngine();
    // Drops whatever is still under way, telling no one.
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Starts fetching options.request.url into localFile as GetStatusFile does, or, when
    // retried, as TransferWithRetries does with *state (which may be null;
    // when given, it must outlive the transfer). It is under way once
    // drive() runs; done is then told how it ended.
    Id start(std::string localFile, std::string installDir, const TransferOptions& options,
             bool retried, RetryState* state, Done done);
    // Ends a transfer at once without telling done; its receiver is not
    // called again. Nothing happens for one that has ended.
    void forget(Id id);
    // Runs the transfers until `until` holds (asked a few times a second at
    // least, and whenever a transfer ends) or none is left. True if it holds.
    // From within a callback of a transfer it only asks: libcurl cannot be
    // driven from its own callbacks, nor the engine from a prepare.
    bool drive(const std::function<bool()>& until);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
