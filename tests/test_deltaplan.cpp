// What a delta update reuses and which byte ranges it asks for, as plain list
// code: tables of chunk layouts, no files and no network.

#include "ways/deltaplan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Found by the test's messages beside Range itself.
static std::ostream& operator<<(std::ostream& out, const Range& r)
{
    return out << r.first << "-" << r.last;
}

namespace
{

// Chunks of the given compressed sizes, one after another from byte 1000 of
// the chunked file (after its index), each its own digest.
std::vector<Chunk> layout(const std::vector<uint64_t>& compSizes)
{
    std::vector<Chunk> chunks;
    uint64_t start = 1000;
    uint64_t offset = 0;
    for (size_t i = 0; i < compSizes.size(); ++i)
    {
        Chunk c;
        c.start = start;
        c.compSize = compSizes[i];
        c.size = 2 * compSizes[i];
        c.plain.fill(static_cast<uint8_t>(i + 1));
        c.offset = offset;
        chunks.push_back(c);
        start += c.compSize;
        offset += c.size;
    }
    return chunks;
}

struct RangeCase
{
    const char* name;
    std::vector<uint64_t> compSizes;
    std::vector<size_t> wanted;
    size_t maxRanges;
    uint64_t cheapGap;
    std::vector<Range> expected;
    friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class PlanRangesTest : public testing::TestWithParam<RangeCase>
{
};

// Chunk starts in the layouts below: a run of ten 100-byte chunks starts at
// 1000, 1100, ... 1900.
TEST_P(PlanRangesTest, CoversTheWantedChunksWithinTheBounds)
{
    const RangeCase& c = GetParam();
    const std::vector<Chunk> chunks = layout(c.compSizes);
    const std::vector<Range> ranges = PlanRanges(chunks, c.wanted, c.maxRanges, c.cheapGap);
    EXPECT_EQ(ranges, c.expected);
    // Whatever was joined, every wanted chunk is inside one range.
    for (size_t i : c.wanted)
    {
        bool inside = false;
        for (const Range& r : ranges)
            inside = inside || (r.first <= chunks[i].start && chunks[i].end() - 1 <= r.last);
        EXPECT_TRUE(inside) << "chunk " << i;
    }
}

const std::vector<uint64_t> kTen(10, 100);

INSTANTIATE_TEST_SUITE_P(
    Layouts, PlanRangesTest,
    testing::Values(
        RangeCase{"nothingWanted", kTen, {}, 64, 0, {}},
        RangeCase{"adjacentChunksMerged", kTen, {2, 3, 4}, 64, 0, {{1200, 1499}}},
        RangeCase{"gapKeptWithoutCheapGap", kTen, {1, 3}, 64, 0, {{1100, 1199}, {1300, 1399}}},
        // A gap of 100 against 400 wanted bytes: 100 * 8 > 400, over the share.
        RangeCase{
            "cheapGapOverTheShareKept", kTen, {0, 1, 3, 4}, 64, 1000, {{1000, 1199}, {1300, 1499}}},
        // The same gap against 800 wanted bytes is within an eighth: joined.
        RangeCase{"cheapGapWithinTheShareJoined",
                  kTen,
                  {0, 1, 2, 3, 5, 6, 7, 8},
                  64,
                  1000,
                  {{1000, 1899}}},
        // Gaps at the cheap limit itself are asked around.
        RangeCase{"gapAtTheCheapLimitKept",
                  kTen,
                  {0, 1, 2, 3, 5, 6, 7, 8},
                  64,
                  100,
                  {{1000, 1399}, {1500, 1899}}},
        // Gaps of 50 and 100; wanted 1600 bytes allow 200 along: the smaller
        // gap goes first, then the larger still fits, then a third would not.
        RangeCase{"smallestGapsJoinedFirst",
                  {400, 50, 400, 100, 400, 200, 400},
                  {0, 2, 4, 6},
                  64,
                  1000,
                  {{1000, 2349}, {2550, 2949}}},
        // Gaps of 100 then 50; 900 wanted bytes allow 112 along: only the
        // 50-byte gap, though it comes second.
        RangeCase{"smallestGapJoinedWhenTheShareAllowsOne",
                  {300, 100, 300, 50, 300},
                  {0, 2, 4},
                  64,
                  1000,
                  {{1000, 1299}, {1400, 2049}}},
        // Five ranges, at most three: the two closest pairs are joined,
        // whatever the share.
        RangeCase{"capJoinsTheClosest",
                  {100, 10, 100, 300, 100, 20, 100, 400, 100},
                  {0, 2, 4, 6, 8},
                  3,
                  0,
                  {{1000, 1209}, {1510, 1729}, {2130, 2229}}},
        RangeCase{"capOfOneCoversEverything", kTen, {0, 4, 9}, 1, 0, {{1000, 1999}}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(RangesFromTest, KeepsWhatIsLeftFromAByteOn)
{
    const std::vector<Range> ranges{{100, 199}, {300, 399}, {500, 599}};
    struct Case
    {
        uint64_t at;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        {0, ranges},
        {100, ranges},
        {150, {{150, 199}, {300, 399}, {500, 599}}},
        {250, {{300, 399}, {500, 599}}},
        {599, {{599, 599}}},
        {600, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RangesFrom(ranges, c.at), c.expected) << "from " << c.at;
    EXPECT_EQ(BytesIn(ranges), 300u);
}

TEST(MatchChunksTest, ReusesOnlyChunksHeldWithTheirDigestAndSize)
{
    const std::vector<Chunk> chunks = layout({100, 200, 300, 400});
    Offsets held;
    held[ChunkKey(chunks[1].plain, chunks[1].size)] = 7000;
    held[ChunkKey(chunks[3].plain, chunks[3].size)] = 50;
    // Chunk 2's digest, but another size: another chunk.
    held[ChunkKey(chunks[2].plain, chunks[2].size + 1)] = 900;

    const Match match = MatchChunks(chunks, held);
    ASSERT_EQ(match.reused.size(), 2u);
    EXPECT_EQ(match.reused[0].chunk, 1u);
    EXPECT_EQ(match.reused[0].from, 7000u);
    EXPECT_EQ(match.reused[1].chunk, 3u);
    EXPECT_EQ(match.reused[1].from, 50u);
    EXPECT_EQ(match.missing, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(match.reusedBytes, chunks[1].size + chunks[3].size);

    const Match none = MatchChunks(chunks, Offsets());
    EXPECT_TRUE(none.reused.empty());
    EXPECT_EQ(none.missing, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(none.reusedBytes, 0u);
}

} // namespace
