#pragma once

// Range requests. ByteRangeReader: the body of a Range reply, split into the
// byte ranges it carries: one range described by the reply's Content-Range, or
// the parts of a multipart/byteranges body, each with a Content-Range of its
// own. What a server sends here is read before anything of it has been
// verified, so the reader hands on only bytes inside a range a header
// declared, and refuses anything it does not understand. RangeFetcher: several
// ranges from a server that sends one at a time.

#include "net/transferengine.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The first byte offset of a Content-Range value ("bytes 100-199/1000"), and
// the last; nothing if the value is not a satisfied byte range.
std::optional<ByteRange> ParseContentRange(const std::string& value);

class ByteRangeReader
{
public:
    using Sink = std::function<bool(uint64_t offset, const char* data, size_t size)>;

    explicit ByteRangeReader(Sink sink);

    // From the reply's header fields; false if they describe no ranges.
    bool start(const TransferReport& reply);

    // The next piece of the body; false once it cannot be read or the sink
    // refused a range's bytes.
    bool feed(const char* data, size_t size);

private:
    enum class State
    {
        Idle,
        Preamble,
        Headers,
        Body,
        Done,
    };

    bool scanText();

    Sink sink;
    State state = State::Idle;
    std::string delimiter;
    std::string text;
    uint64_t offset = 0;
    uint64_t left = 0;
    bool single = false;
};

// Ranges of one file from a server that answers only one range a request:
// each range asked for alone, up to `parallel` requests in flight at once on
// the engine of options (streams of one connection over HTTP/2; over HTTP/1.1
// each keeps a connection for its next range). Each range goes into a scratch
// file of its own, so the caller can take them in order whatever order they
// end in. A range that breaks off is asked again from the byte where it
// stopped, with If-Range; once one has failed, none after it is started.
class RangeFetcher
{
public:
    struct Part
    {
        ByteRange range;
        int file = -1;      // the scratch file; -1 when none could be made
        uint64_t bytes = 0; // of the range, from the file's start
        bool ok = false;    // all of the range arrived
        // When not ok: what the server did wrong, or empty when the transfer
        // itself failed (the report says how).
        std::string why;
        TransferReport report; // of the last request; bytes of them all
    };

    // scratch makes a file for one range and returns its descriptor (-1 on
    // failure); the fetcher closes it.
    RangeFetcher(const std::string& url, const std::string& installDir,
                 const TransferOptions& options, const std::vector<ByteRange>& ranges,
                 size_t parallel, std::function<int()> scratch);
    // Drops what is still under way.
    ~RangeFetcher();
    RangeFetcher(const RangeFetcher&) = delete;
    RangeFetcher& operator=(const RangeFetcher&) = delete;

    // Drives the engine until range i has ended, telling progress (body
    // bytes of all ranges so far) a few times a second meanwhile. A
    // cancellation of the options stops every request within a fraction of a
    // second.
    const Part& wait(size_t i, const std::function<void(uint64_t done)>& progress);
    // Closes range i's scratch file once its bytes are taken.
    void release(size_t i);

private:
    // One range, and the receiver of its requests.
    struct Slot : Receiver
    {
        Part part;
        uint64_t received = 0;
        bool done = false;
        std::optional<TransferEngine::Id> inFlight;
        RetryState state;

        bool prepare(TransferOptions& next, const RetryState& now) override;
        bool onReply(const TransferReport& reply) override;
        bool looksAtReplies() const override { return true; }
        bool onData(const char* data, size_t size) override;
    };

    // Starts ranges while fewer than `parallel` are under way.
    void startMore();
    void startSlot(size_t index);
    void ended(size_t index);
    bool cancelled() const;
    // Range i has not started and never will.
    bool never(size_t i) const;

    std::string url;
    std::string installDir;
    TransferOptions options;
    size_t parallel;
    std::function<int()> scratch;
    std::optional<TransferEngine> own; // without an engine in options
    std::deque<Slot> slots;
    size_t nextToStart = 0;
    size_t underWay = 0;
    size_t firstFailed = SIZE_MAX;
};
