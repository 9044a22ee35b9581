#include "chunkfetch.h"

#include "byteranges.h"
#include "fullio.h"
#include "globals.h"
#include "scratchfile.h"

#include <algorithm>

namespace
{

// Range requests: several ranges in one request, a bounded number in all. Gaps
// between wanted chunks are fetched along to keep within the bounds.
constexpr size_t kMaxRanges = 64;
constexpr size_t kRangesPerRequest = 32;
constexpr size_t kMaxSingleRangeRequests = 64;
// A server that sends one range a request is asked this many at once, each
// over a kept-alive connection of its own: HTTP/1.1 cannot overlap requests on
// one connection, and more would compete for the same link.
constexpr size_t kParallelRanges = 4;
// Each of those requests costs a round trip on its connection. With four of
// them under way, a gap between wanted chunks is cheaper fetched along than
// asked around when it is under a quarter of what a link carries in a round
// trip (50 Mbit/s and 40 ms: 250 KB). Gaps fetched along stay within an
// eighth of the wanted bytes all told (see PlanRanges).
constexpr uint64_t kCheapGapBytes = 64 * 1024;
// Each part of a multipart/byteranges reply has a boundary and a few header
// lines of its own.
constexpr uint64_t kPartOverheadBytes = 512;
constexpr size_t kIoBytes = 256 * 1024;

// A transfer that failed for the link's sake, not the server's.
bool linkFailed(const TransferReport& report)
{
    return report.brokeOff || report.tooSlow || report.cancelled;
}

} // namespace

std::vector<Range> ChunkFetch::plan(const ChunkStore& store) const
{
    return PlanRanges(store.index(), store.pending(), kMaxRanges);
}

std::optional<DeltaFailure> ChunkFetch::round(ChunkStore& store, std::vector<Range> ranges,
                                              const ChunkStore::Sink& sink)
{
    toFetch = BytesIn(ranges);
    while (store.nextChunk())
    {
        std::vector<Range> batch(ranges.begin(),
                                 ranges.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(kRangesPerRequest, ranges.size())));
        bool multiRefused = false;
        if (std::optional<DeltaFailure> failure = requestRanges(store, batch, sink, multiRefused))
            return failure;
        if (multiRefused)
        {
            DiagnosticLine("The server sends several ranges only as the whole file or "
                           "in part; asking for one range at a time, " +
                           std::to_string(kParallelRanges) + " at once");
            std::vector<Range> each =
                PlanRanges(store.index(), store.pending(), kMaxSingleRangeRequests, kCheapGapBytes);
            if (std::optional<DeltaFailure> failure = requestEach(store, each, sink))
                return failure;
            break;
        }
        ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        if (ranges.empty() && store.nextChunk())
            return DeltaFailure{"the server left out part of a range"};
    }
    if (store.nextChunk())
        return DeltaFailure{"the server left out part of a range"};
    return store.sync();
}

// One request for some ranges, retried from where it stopped when it breaks
// off. multiRefused, with nothing failed, when the server answered several
// ranges with the whole file, or with fewer than were asked for.
std::optional<DeltaFailure> ChunkFetch::requestRanges(ChunkStore& store,
                                                      const std::vector<Range>& ranges,
                                                      const ChunkStore::Sink& sink,
                                                      bool& multiRefused)
{
    FirstFailure failing;
    ByteRangeReader reader(
        [&](uint64_t offset, const char* data, size_t size)
        {
            std::optional<DeltaFailure> failure = store.feed(offset, data, size, sink);
            return !failure || failing.fail(*failure);
        });
    TransferOptions t = source.transfer;
    ProgressCallback progress = source.progress ? source.progress(toFetch) : ProgressCallback();
    size_t asked = 0;
    t.onReply = [&](const TransferReport& reply)
    {
        if (reply.httpStatus == 200 && asked > 1)
        {
            multiRefused = true;
            return false;
        }
        if (reply.httpStatus == 200)
            return failing.fail("the server ignores Range requests");
        if (reply.httpStatus != 206)
            return failing.fail("a chunk request was answered with HTTP status " +
                                std::to_string(reply.httpStatus));
        if (!reader.start(reply))
            return failing.fail("the server's reply does not say which ranges it holds");
        return true;
    };
    t.onData = [&](const char* data, size_t size) { return reader.feed(data, size); };
    auto prepare = [&](TransferOptions& request, const RetryState& now)
    {
        const std::optional<uint64_t> at = store.resumeAt();
        const std::vector<Range> left = at ? RangesFrom(ranges, *at) : std::vector<Range>();
        if (left.empty())
            return false;
        std::string spec;
        for (const Range& r : left)
            spec +=
                (spec.empty() ? "" : ",") + std::to_string(r.first) + "-" + std::to_string(r.last);
        asked = left.size();
        request.range = spec;
        request.ifRange = now.validator;
        request.maxBytes = BytesIn(left) + kPartOverheadBytes * (left.size() + 1);
        const uint64_t base = onWire;
        if (progress)
            request.progress = [progress, base, this](uint64_t done, uint64_t)
            { progress(std::min(base + done, toFetch), toFetch); };
        return true;
    };
    RetryState state;
    TransferReport report;
    const bool ok =
        TransferWithRetries(source.url, "", source.installDir, t, state, prepare, &report);
    onWire += report.bytes;
    if (multiRefused)
        return std::nullopt;
    // Every chunk these ranges cover must have arrived.
    const Chunk* next = store.nextChunk();
    const bool complete = !next || next->start > ranges.back().last;
    if (std::optional<DeltaFailure> failure = store.dropPartial())
    {
        failing.fail(*failure);
        return failing.result();
    }
    if (!ok && complete && state.attempt > 0 && !failing.failed())
        return std::nullopt; // the last drop came after the last byte wanted
    if (!ok)
    {
        if (linkFailed(report))
            failing.linkFailed();
        failing.fail("a chunk request failed");
        return failing.result();
    }
    if (failing.failed())
        return failing.result();
    if (!IsSuccessStatus(report.httpStatus))
        return DeltaFailure{"a chunk request was answered with HTTP status " +
                            std::to_string(report.httpStatus)};
    if (!complete && asked > 1)
    {
        // Some servers answer many ranges with the first few only.
        multiRefused = true;
        return std::nullopt;
    }
    if (!complete)
        return DeltaFailure{"the server left out part of a range"};
    return std::nullopt;
}

// Ranges from a server that sends one range a request: a few requests under
// way at once, each range in a scratch file of its own, and fed to the store in
// order as they end, so that the store still holds verified chunks in order
// only and an interrupted run keeps a prefix.
std::optional<DeltaFailure> ChunkFetch::requestEach(ChunkStore& store,
                                                    const std::vector<Range>& ranges,
                                                    const ChunkStore::Sink& sink)
{
    if (ranges.empty())
        return std::nullopt;
    std::vector<ByteRange> wanted;
    for (const Range& r : ranges)
        wanted.push_back(ByteRange{r.first, r.last});
    const std::string dir = source.installDir;
    RangeFetcher fetcher(source.url, source.installDir, source.transfer, wanted, kParallelRanges,
                         [dir] { return ScratchFile(dir); });
    ProgressCallback progress = source.progress ? source.progress(toFetch) : ProgressCallback();
    const uint64_t base = onWire;
    auto tell = [&](uint64_t done)
    {
        if (progress)
            progress(std::min(base + done, toFetch), toFetch);
    };
    std::vector<char> buffer(kIoBytes);
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        const RangeFetcher::Part& part = fetcher.wait(i, tell);
        onWire += part.report.bytes;
        for (uint64_t at = 0; at < part.bytes;)
        {
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), part.bytes - at));
            if (!PreadAll(part.file, buffer.data(), n, at))
                return DeltaFailure{"cannot read a temporary file"};
            // A chunk that fails its digest ends it all: the fetcher stops
            // the others as it goes.
            if (std::optional<DeltaFailure> failure =
                    store.feed(ranges[i].first + at, buffer.data(), n, sink))
                return failure;
            at += n;
        }
        fetcher.release(i);
        if (std::optional<DeltaFailure> failure = store.dropPartial())
            return failure;
        if (!part.ok && part.why.empty())
        {
            DeltaFailure failure{"a chunk request failed"};
            failure.link = linkFailed(part.report);
            return failure;
        }
        if (!part.ok)
            return DeltaFailure{part.why};
        const Chunk* next = store.nextChunk();
        if (next && next->start <= ranges[i].last)
            return DeltaFailure{"the server left out part of a range"};
    }
    return std::nullopt;
}
