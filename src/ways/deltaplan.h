#pragma once

// What a delta update reuses and what it asks for: plain list code over the
// signed index, with no files and no network.

#include "ways/chunk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes first to last of the chunked file, both included.
struct Range
{
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t size() const { return last - first + 1; }

    bool operator==(const Range& other) const { return first == other.first && last == other.last; }
};

// A chunk of the new executable that the installed one holds at `from`.
struct Reuse
{
    size_t chunk = 0; // its number in the index
    uint64_t from = 0;
};

struct Match
{
    std::vector<Reuse> reused;   // in the index's order
    std::vector<size_t> missing; // chunk numbers, in the index's order
    uint64_t reusedBytes = 0;
};

// Splits the index's chunks into those `held` names (by ChunkKey) and the rest.
Match MatchChunks(const std::vector<Chunk>& chunks, const Offsets& held);

// Byte ranges covering the wanted chunks (numbers, in ascending order of
// their place in the file), adjacent ones merged; then the ranges separated
// by gaps under cheapGap joined, the smallest gaps first, while the gaps
// fetched along add up to at most an eighth of the wanted bytes; then the
// closest ones joined until at most maxRanges remain.
std::vector<Range> PlanRanges(const std::vector<Chunk>& chunks, const std::vector<size_t>& wanted,
                              size_t maxRanges, uint64_t cheapGap = 0);

// What is left of ranges from byte `at` on.
std::vector<Range> RangesFrom(const std::vector<Range>& ranges, uint64_t at);

uint64_t BytesIn(const std::vector<Range>& ranges);
