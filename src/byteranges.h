#pragma once

// The body of a Range reply, split into the byte ranges it carries: one range
// described by the reply's Content-Range, or the parts of a
// multipart/byteranges body, each with a Content-Range of its own. What a
// server sends here is read before anything of it has been verified, so the
// reader hands on only bytes inside a range a header declared, and refuses
// anything it does not understand.

#include "transfer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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
