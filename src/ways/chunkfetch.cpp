#include "ways/chunkfetch.h"

#include "net/byteranges.h"
#include "base/fullio.h"
#include "base/globals.h"
#include "base/scratchfile.h"

#include <algorithm>

namespace
{

// Range requests: several ranges in one request, a bounded number in all. Gaps
// between wanted chunks are fetched along to keep within the bounds.
constexpr size_t kMaxRanges = 64;
constexpr size_t kRangesPerRequest = 32;
constexpr size_t kMaxSingleRangeRequests = 64;
// A server that sends one range a request is asked this many at once over
// HTTP/2, as streams of its one connection; more would compete for the same
// link. Over HTTP/1.1 the ranges go one after another on the kept-alive
// connection: side by side, each would need a connection of its own, with
// its own slow start, and a cache in front of the server one more behind it.
constexpr size_t kParallelRanges = 4;
// Each request costs a round trip. A gap between wanted chunks is cheaper
// fetched along than asked around when it is under what a link carries in
// one (50 Mbit/s and 40 ms: 250 KB): all of it with one request at a time, a
// quarter with four under way. Gaps fetched along stay within an eighth of
// the wanted bytes all told (see PlanRanges).
constexpr uint64_t kCheapGapOneAfterAnother = 256 * 1024;
constexpr uint64_t kCheapGapSideBySide = 64 * 1024;
// Each part of a multipart/byteranges reply has a boundary and a few header
// lines of its own.
constexpr uint64_t kPartOverheadBytes = 512;
// A Range request and its reply's header fields.
constexpr uint64_t kRequestOverheadBytes = 1024;
constexpr size_t kIoBytes = 256 * 1024;

// The file's length as a 416 reply states it ("bytes */1000"); nothing when
// it states none.
std::optional<uint64_t> unsatisfiedLength(const std::string& contentRange)
{
    const std::string prefix = "bytes */";
    if (contentRange.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = contentRange.substr(prefix.size());
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(digits);
}

} // namespace

std::vector<Range> ChunkFetch::plan(const ChunkStore& store) const
{
    return PlanRanges(store.index(), store.pending(), kMaxRanges);
}

uint64_t ChunkFetch::Cost(const std::vector<Chunk>& chunks, const std::vector<size_t>& wanted)
{
    const std::vector<Range> ranges = PlanRanges(chunks, wanted, kMaxRanges);
    const uint64_t requests = (ranges.size() + kRangesPerRequest - 1) / kRangesPerRequest;
    return BytesIn(ranges) + ranges.size() * kPartOverheadBytes + requests * kRequestOverheadBytes;
}

std::optional<DeltaFailure> ChunkFetch::round(ChunkStore& store, std::vector<Range> ranges,
                                              const ChunkStore::Sink& sink)
{
    toFetch = BytesIn(ranges);
    while (!oneAtATime && store.nextChunk())
    {
        std::vector<Range> batch(ranges.begin(),
                                 ranges.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(kRangesPerRequest, ranges.size())));
        SeveralRefused refused = SeveralRefused::No;
        if (std::optional<DeltaFailure> failure = requestRanges(store, batch, sink, refused))
            return failure;
        if (refused != SeveralRefused::No)
        {
            oneAtATime = true;
            DiagnosticLine(std::string(refused == SeveralRefused::Status416
                                           ? "The server refuses several ranges in one request"
                                           : "The server sends several ranges only as the "
                                             "whole file or in part") +
                           "; asking for one range at a time, " +
                           (multiplexed ? std::to_string(kParallelRanges) + " at once"
                                        : std::string("one after another")));
            break;
        }
        ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        if (ranges.empty() && store.nextChunk())
            return DeltaFailure{DeltaFailure::Kind::RangeLeftOut};
    }
    if (oneAtATime && store.nextChunk())
    {
        std::vector<Range> each =
            PlanRanges(store.index(), store.pending(), kMaxSingleRangeRequests,
                       multiplexed ? kCheapGapSideBySide : kCheapGapOneAfterAnother);
        if (std::optional<DeltaFailure> failure = requestEach(store, each, sink))
            return failure;
    }
    if (store.nextChunk())
        return DeltaFailure{DeltaFailure::Kind::RangeLeftOut};
    return store.sync();
}

// One request for some ranges, retried from where it stopped when it breaks
// off. refused says, with nothing failed, how the server turned down several
// ranges: with the whole file, with fewer than were asked for, or with a 416
// although they all lie inside the file (a 416 that says the file ends before
// them is a refusal: the file changed).
std::optional<DeltaFailure> ChunkFetch::requestRanges(ChunkStore& store,
                                                      const std::vector<Range>& ranges,
                                                      const ChunkStore::Sink& sink,
                                                      SeveralRefused& refused)
{
    FirstFailure failing;
    ByteRangeReader reader(
        [&](uint64_t offset, const char* data, size_t size)
        {
            std::optional<DeltaFailure> failure = store.feed(offset, data, size, sink);
            return !failure || failing.fail(*failure);
        });
    std::vector<ByteRange> wanted;
    for (const Range& r : ranges)
        wanted.push_back(ByteRange{r.first, r.last});
    TransferOptions t = source.transfer;
    t.request.url = source.url;
    CallbackReceiver receiver;
    t.receiver = &receiver;
    ProgressCallback progress = source.progress ? source.progress(toFetch) : ProgressCallback();
    size_t asked = 0;
    uint64_t lastAsked = 0;
    receiver.reply = [&](const TransferReport& reply)
    {
        multiplexed = reply.multiplexed;
        if (reply.httpStatus == 200 && asked > 1)
        {
            refused = SeveralRefused::WholeFile;
            return false;
        }
        const std::optional<uint64_t> length =
            reply.httpStatus == 416 ? unsatisfiedLength(reply.contentRange) : std::nullopt;
        if (reply.httpStatus == 416 && asked > 1 && (!length || lastAsked < *length))
        {
            // Its body is empty or short: read, it leaves the connection
            // open for the ranges one by one.
            refused = SeveralRefused::Status416;
            return true;
        }
        if (reply.httpStatus == 200)
            return failing.fail(DeltaFailure::Kind::RangesIgnored);
        if (reply.httpStatus != 206)
            return failing.fail(
                DeltaFailure::withStatus(DeltaFailure::Kind::ChunkStatus, reply.httpStatus));
        if (!reader.start(reply))
            return failing.fail(DeltaFailure::Kind::RangesNotSaid);
        return true;
    };
    receiver.data = [&](const char* data, size_t size) { return reader.feed(data, size); };
    receiver.next = [&](TransferOptions& next, const RetryState& now)
    {
        // The store holds everything of these ranges before its resume point.
        const std::optional<uint64_t> at = store.resumeAt();
        const std::vector<Range> left = at ? RangesFrom(ranges, *at) : std::vector<Range>();
        if (left.empty())
            return false;
        asked = left.size();
        lastAsked = left.back().last;
        askForTheRest(next.request, BytesIn(ranges) - BytesIn(left), now.validator, wanted,
                      kPartOverheadBytes);
        const uint64_t base = onWire;
        if (progress)
            next.progress = [progress, base, this](uint64_t done, uint64_t)
            { progress(std::min(base + done, toFetch), toFetch); };
        return true;
    };
    RetryState state;
    TransferReport report;
    const bool ok = TransferWithRetries("", source.installDir, t, state, &report);
    onWire += report.bytes;
    if (refused != SeveralRefused::No)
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
        if (LinkFailed(report))
            failing.linkFailed();
        failing.fail(DeltaFailure::Kind::ChunkRequestFailed);
        return failing.result();
    }
    if (failing.failed())
        return failing.result();
    if (!IsSuccessStatus(report.httpStatus))
        return DeltaFailure::withStatus(DeltaFailure::Kind::ChunkStatus, report.httpStatus);
    if (!complete && asked > 1)
    {
        // Some servers answer many ranges with the first few only.
        refused = SeveralRefused::InPart;
        return std::nullopt;
    }
    if (!complete)
        return DeltaFailure{DeltaFailure::Kind::RangeLeftOut};
    return std::nullopt;
}

// Ranges from a server that sends one range a request: a few requests under
// way at once over HTTP/2, one after another over HTTP/1.1, each range in a
// scratch file of its own, and fed to the store in order as they end, so that
// the store still holds verified chunks in order only and an interrupted run
// keeps a prefix.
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
    RangeFetcher fetcher(source.url, source.installDir, source.transfer, wanted,
                         multiplexed ? kParallelRanges : 1, [dir] { return ScratchFile(dir); });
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
                return DeltaFailure{DeltaFailure::Kind::ScratchUnreadable};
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
            DeltaFailure failure{DeltaFailure::Kind::ChunkRequestFailed};
            failure.link = LinkFailed(part.report);
            return failure;
        }
        if (!part.ok)
            return DeltaFailure::withDetail(DeltaFailure::Kind::RangeRefused, part.why);
        const Chunk* next = store.nextChunk();
        if (next && next->start <= ranges[i].last)
            return DeltaFailure{DeltaFailure::Kind::RangeLeftOut};
    }
    return std::nullopt;
}
