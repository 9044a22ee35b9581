#include "ways/deltaplan.h"

#include <algorithm>

namespace
{

// Gaps fetched along stay within this share of the wanted bytes all told.
constexpr uint64_t kGapShareOfWanted = 8;

} // namespace

Match MatchChunks(const std::vector<Chunk>& chunks, const Offsets& held)
{
    Match match;
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        const Chunk& chunk = chunks[i];
        auto it = held.find(ChunkKey(chunk.plain, chunk.size));
        if (it == held.end())
        {
            match.missing.push_back(i);
            continue;
        }
        match.reused.push_back(Reuse{i, it->second});
        match.reusedBytes += chunk.size;
    }
    return match;
}

std::vector<Range> PlanRanges(const std::vector<Chunk>& chunks, const std::vector<size_t>& wanted,
                              size_t maxRanges, uint64_t cheapGap)
{
    std::vector<Range> ranges;
    uint64_t wantedBytes = 0;
    for (size_t i : wanted)
    {
        const Chunk& c = chunks[i];
        wantedBytes += c.compSize;
        if (!ranges.empty() && ranges.back().last + 1 == c.start)
            ranges.back().last = c.end() - 1;
        else
            ranges.push_back(Range{c.start, c.end() - 1});
    }
    auto smallestGap = [&ranges]
    {
        size_t best = 0;
        for (size_t i = 1; i + 1 < ranges.size(); ++i)
            if (ranges[i + 1].first - ranges[i].last < ranges[best + 1].first - ranges[best].last)
                best = i;
        return best;
    };
    auto join = [&ranges](size_t i)
    {
        ranges[i].last = ranges[i + 1].last;
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    };
    uint64_t along = 0;
    while (ranges.size() > 1)
    {
        const size_t best = smallestGap();
        const uint64_t gap = ranges[best + 1].first - ranges[best].last - 1;
        if (gap >= cheapGap || (along + gap) * kGapShareOfWanted > wantedBytes)
            break;
        along += gap;
        join(best);
    }
    while (ranges.size() > maxRanges)
        join(smallestGap());
    return ranges;
}

std::vector<Range> RangesFrom(const std::vector<Range>& ranges, uint64_t at)
{
    std::vector<Range> left;
    for (const Range& r : ranges)
        if (r.last >= at)
            left.push_back(Range{std::max(r.first, at), r.last});
    return left;
}

uint64_t BytesIn(const std::vector<Range>& ranges)
{
    uint64_t bytes = 0;
    for (const Range& r : ranges)
        bytes += r.size();
    return bytes;
}
