/*
 * Fetches byte ranges over HTTP and takes apart the replies. ByteRangeReader turns one reply,
 * whether a single range or a multipart body, into calls of its sink with the offset of each
 * piece; start() has to accept the header fields before feed() gets the body. RangeFetcher instead
 * gives each range a request and a temporary file of its own, and runs a limited number at once.
 * Its transfers advance while wait() drives the engine, and each one that ends makes room for the
 * next.
 */
#include "net/byteranges.h"

#include "base/fullio.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <optional>
#include <utility>

std::optional<ByteRange> ParseContentRange(const std::string& value)
{
    unsigned long long first = 0, last = 0;
    int used = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%n", &first, &last, &used) != 2 || used == 0 ||
        last < first)
        return std::nullopt;
    return ByteRange{first, last};
}

ByteRangeReader::ByteRangeReader(Sink sink) : sink(std::move(sink)) {}

// From the reply's header fields; false if they describe no ranges.
bool ByteRangeReader::start(const TransferReport& reply)
{
    // A retry's reply is read with the reader of the request that broke off:
    // nothing of that reply may carry over.
    state = State::Idle;
    delimiter.clear();
    text.clear();
    offset = 0;
    left = 0;
    single = false;
    const std::string type = reply.contentType;
    if (type.compare(0, 20, "multipart/byteranges") == 0)
    {
        size_t at = type.find("boundary=");
        if (at == std::string::npos)
            return false;
        std::string boundary = type.substr(at + 9);
        boundary = boundary.substr(0, boundary.find(';'));
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        if (boundary.empty() || boundary.size() > 200)
            return false;
        delimiter = "--" + boundary;
        state = State::Preamble;
        return true;
    }
    std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
    if (!range)
        return false;
    state = State::Body;
    offset = range->first;
    // Both ends are inclusive: 100-199 is 100 bytes.
    left = range->last - range->first + 1;
    single = true;
    return true;
}

bool ByteRangeReader::feed(const char* data, size_t size)
{
    while (size > 0)
    {
        switch (state)
        {
        case State::Body:
        {
            // The body is taken by count and not searched for the delimiter, so file data that
            // happens to contain the delimiter does no harm.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, size));
            if (n == 0)
            {
                if (single)
                    return true; // anything after the range is not wanted
                state = State::Preamble;
                continue;
            }
            if (!sink(offset, data, n))
                return false;
            offset += n;
            left -= n;
            data += n;
            size -= n;
            break;
        }
        case State::Preamble:
        case State::Headers:
        {
            // The whole piece is copied into text, because a delimiter or a header field may be
            // split between two calls.
            text.append(data, size);
            size = 0;
            if (!scanText())
                return false;
            // What follows the part's header fields is its body.
            if (state == State::Body && !text.empty())
            {
                // text has to be empty before the nested call, which may reach the next part and
                // append to it again. The bytes being fed therefore live in a local.
                std::string rest = std::move(text);
                text.clear();
                if (!feed(rest.data(), rest.size()))
                    return false;
            }
            break;
        }
        case State::Done:
            return true;
        case State::Idle:
            return false;
        }
    }
    return true;
}

// Works through the text between parts; keeps what is not complete yet.
bool ByteRangeReader::scanText()
{
    for (;;)
    {
        if (state == State::Preamble)
        {
            size_t at = text.find(delimiter);
            if (at == std::string::npos)
            {
                // Only the tail can still begin a delimiter.
                if (text.size() > delimiter.size())
                    text.erase(0, text.size() - delimiter.size());
                return true;
            }
            size_t after = at + delimiter.size();
            // The two bytes after the delimiter tell the closing one, followed by "--", from the
            // start of another part. Until they arrive the delimiter stays in text and is found
            // again next time.
            if (text.size() < after + 2)
                return true;
            if (text.compare(after, 2, "--") == 0)
            {
                state = State::Done;
                text.clear();
                return true;
            }
            text.erase(0, after);
            state = State::Headers;
        }
        if (state == State::Headers)
        {
            size_t end = text.find("\r\n\r\n");
            // Waits for the blank line that ends the fields, but gives up at 8192 bytes so that a
            // reply without one cannot grow text endlessly.
            if (end == std::string::npos)
                return text.size() < 8192;
            std::string headers = text.substr(0, end);
            text.erase(0, end + 4);
            std::optional<ByteRange> range;
            size_t line = 0;
            while (line < headers.size())
            {
                size_t stop = headers.find("\r\n", line);
                if (stop == std::string::npos)
                    stop = headers.size();
                std::string field = headers.substr(line, stop - line);
                line = stop + 2;
                size_t colon = field.find(':');
                // Also skips the empty first line, which is the line break left over from the
                // delimiter.
                if (colon == std::string::npos)
                    continue;
                std::string name = field.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                size_t value = field.find_first_not_of(" \t", colon + 1);
                if (name == "content-range" && value != std::string::npos)
                    range = ParseContentRange(field.substr(value));
            }
            // Without a range there is neither an offset to write at nor a length that says where
            // the part ends.
            if (!range)
                return false;
            offset = range->first;
            left = range->last - range->first + 1;
            state = State::Body;
            return true;
        }
        return true;
    }
}

// ---------------------------------------------------------------------------
// RangeFetcher
// ---------------------------------------------------------------------------

RangeFetcher::RangeFetcher(const std::string& url, const std::string& installDir,
                           const TransferOptions& options, const std::vector<ByteRange>& ranges,
                           size_t parallel, std::function<int()> scratch)
    : url(url), installDir(installDir), options(options), parallel(std::max<size_t>(parallel, 1)),
      scratch(std::move(scratch))
{
    // Every slot is made before the first transfer starts, since the engine is handed pointers to
    // a slot and its state.
    for (const ByteRange& r : ranges)
        slots.emplace_back().part.range = r;
    if (!this->options.engine)
        this->options.engine = &own.emplace();
    // Progress is told by wait().
    this->options.progress = nullptr;
    startMore();
}

RangeFetcher::~RangeFetcher()
{
    // The engine may be the caller's and outlive this object, so each running transfer is let go
    // before the file its slot writes to is closed.
    for (Slot& slot : slots)
    {
        if (slot.inFlight)
            options.engine->forget(*slot.inFlight);
        if (slot.part.file >= 0)
            ::close(slot.part.file);
    }
}

bool RangeFetcher::cancelled() const
{
    return options.cancellation && options.cancellation->cancelled();
}

bool RangeFetcher::never(size_t i) const
{
    // A range after one that failed could not be used.
    return nextToStart <= i && (i > firstFailed || cancelled());
}

void RangeFetcher::startMore()
{
    // nextToStart moves on before startSlot() runs, because a slot that fails at once comes back
    // here through ended(). With four running and range 2 failing, nextToStart is 4, so nothing
    // more starts, while the other three carry on.
    while (underWay < parallel && nextToStart < slots.size() && !never(nextToStart))
        startSlot(nextToStart++);
}

void RangeFetcher::startSlot(size_t index)
{
    Slot& slot = slots[index];
    Part& part = slot.part;
    part.file = scratch();
    if (part.file < 0)
    {
        part.why = "cannot make a temporary file";
        ended(index);
        return;
    }
    TransferOptions t = options;
    t.request.url = url;
    t.receiver = &slot;
    ++underWay;
    slot.inFlight = options.engine->start("", installDir, t, true, &slot.state,
                                          [this, index](bool, const TransferReport& report)
                                          {
                                              Slot& s = slots[index];
                                              s.inFlight.reset();
                                              s.part.report = report;
                                              // Lowered before ended(), whose startMore() would
                                              // otherwise still count this transfer and leave its
                                              // place empty.
                                              --underWay;
                                              ended(index);
                                          });
}

bool RangeFetcher::Slot::prepare(TransferOptions& next, const RetryState& now)
{
    // part.bytes is how much of the range is already in the file, so a retry continues from there
    // and not from the start.
    return askForTheRest(next.request, part.bytes, now.validator, {part.range});
}

bool RangeFetcher::Slot::onReply(const TransferReport& reply)
{
    if (reply.httpStatus == 200)
        part.why = "the server ignores Range requests";
    else if (reply.httpStatus != 206)
        part.why =
            "a chunk request was answered with HTTP status " + std::to_string(reply.httpStatus);
    else
    {
        std::optional<ByteRange> got = ParseContentRange(reply.contentRange);
        // For the range 1000-1999 with 400 bytes written, only a reply covering 1400-1999 fits.
        // Any other would put wrong bytes in the file, as onData() simply appends.
        if (!got || got->first != part.range.first + part.bytes || got->last != part.range.last)
            part.why = "the server sent another range than the one asked for";
    }
    return part.why.empty();
}

bool RangeFetcher::Slot::onData(const char* data, size_t size)
{
    if (!WriteAll(part.file, data, size))
    {
        part.why = "cannot write a temporary file";
        return false;
    }
    // Counted only after the write succeeded, since both the retry's starting point and the final
    // length check rely on it.
    part.bytes += size;
    received += size;
    return true;
}

void RangeFetcher::ended(size_t index)
{
    Slot& slot = slots[index];
    // A drop after the last byte still brought the whole range.
    slot.part.ok = slot.part.why.empty() &&
                   slot.part.bytes == slot.part.range.last - slot.part.range.first + 1;
    slot.done = true;
    if (!slot.part.ok)
        firstFailed = std::min(firstFailed, index);
    startMore();
}

// Drives all the transfers, not just this one, until range i has ended or can no longer start. The
// returned part stays owned by the fetcher: its file is closed by release() or the destructor, not
// by the caller.
const RangeFetcher::Part& RangeFetcher::wait(size_t i,
                                             const std::function<void(uint64_t done)>& progress)
{
    auto lastTold = std::chrono::steady_clock::now();
    options.engine->drive(
        [&]
        {
            if (slots[i].done || never(i))
                return true;
            const auto now = std::chrono::steady_clock::now();
            // Sums over all slots, at most ten times a second, so the caller sees one total for
            // the ranges running side by side.
            if (progress && now - lastTold >= std::chrono::milliseconds(100))
            {
                lastTold = now;
                uint64_t done = 0;
                for (const Slot& slot : slots)
                    done += slot.received;
                progress(done);
            }
            return false;
        });
    // Not started, and never will be: the caller gets a failed range.
    if (!slots[i].done)
        slots[i].part.report.cancelled = cancelled();
    return slots[i].part;
}

void RangeFetcher::release(size_t i)
{
    Part& part = slots[i].part;
    // A range still running keeps its file, because onData() is writing to it.
    if (slots[i].done && part.file >= 0)
    {
        ::close(part.file);
        // Keeps the destructor, or a second release(), from closing a descriptor number that may
        // belong to another file by then.
        part.file = -1;
    }
}
