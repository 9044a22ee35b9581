// The body of a multipart/byteranges reply split into its parts: each part
// hands on exactly the bytes its Content-Range declares, whatever surrounds
// them and however the network cuts the body. And the ranges of a server that
// answers one range a request, fetched side by side.

#include "net/byteranges.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using namespace qgtest;

namespace
{

using Pieces = std::vector<std::pair<uint64_t, std::string>>;

// A sink that keeps what the reader hands on in out, pieces that continue one
// another joined.
ByteRangeReader::Sink recordInto(Pieces& out)
{
    return [&out](uint64_t offset, const char* data, size_t size)
    {
        if (!out.empty() && out.back().first + out.back().second.size() == offset)
            out.back().second.append(data, size);
        else
            out.emplace_back(offset, std::string(data, size));
        return true;
    };
}

// What the reader hands on; the body fed piece bytes at a time (0: all at
// once).
Pieces handedOn(const std::string& contentType, const std::string& body, size_t piece)
{
    Pieces out;
    ByteRangeReader reader(recordInto(out));
    TransferReport reply;
    reply.httpStatus = 206;
    reply.contentType = contentType;
    EXPECT_TRUE(reader.start(reply));
    if (piece == 0)
        piece = body.size();
    for (size_t at = 0; at < body.size(); at += piece)
        EXPECT_TRUE(reader.feed(body.data() + at, std::min(piece, body.size() - at)));
    return out;
}

std::string part(const std::string& range, const std::string& data)
{
    return "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + range +
           "\r\n\r\n" + data;
}

const std::string kEnd = "\r\n--B--\r\n";

struct MultipartCase
{
    const char* name;
    std::string body;
    Pieces expected;
};

void PrintTo(const MultipartCase& c, std::ostream* os)
{
    *os << c.name;
}

class MultipartTest : public testing::TestWithParam<MultipartCase>
{
};

TEST_P(MultipartTest, EachPartHandsOnExactlyItsRange)
{
    const MultipartCase& c = GetParam();
    for (size_t piece : {0, 1, 2, 7})
        EXPECT_EQ(handedOn("multipart/byteranges; boundary=B", c.body, piece), c.expected)
            << "fed " << piece << " bytes at a time";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartTest,
    testing::Values(
        MultipartCase{"twoParts",
                      part("0-4/100", "hello") + part("50-54/100", "world") + kEnd,
                      {{0, "hello"}, {50, "world"}}},
        // The CRLF before the next boundary belongs to the delimiter, never
        // to the part; adjacent parts would show it in the middle.
        MultipartCase{"adjacentParts",
                      part("0-3/8", "abcd") + part("4-7/8", "efgh") + kEnd,
                      {{0, "abcdefgh"}}},
        // A part's own bytes may look like the end of a part.
        MultipartCase{"dataEndingInCrlf",
                      part("10-13/20", "ab\r\n") + part("14-17/20", "\r\n--") + kEnd,
                      {{10, "ab\r\n\r\n--"}}},
        MultipartCase{
            "oneByteParts", part("3-3/9", "x") + part("7-7/9", "y") + kEnd, {{3, "x"}, {7, "y"}}},
        // Without the CRLF that usually opens the body, with a preamble.
        MultipartCase{"noLeadingCrlf",
                      "preamble--B\r\nContent-Range: bytes 0-2/3\r\n\r\nabc" + kEnd,
                      {{0, "abc"}}},
        // Bytes after the last part's range but before its delimiter are not
        // the range's.
        MultipartCase{"paddingBeforeTheDelimiter", part("0-2/9", "abcXYZ") + kEnd, {{0, "abc"}}}),
    [](const testing::TestParamInfo<MultipartCase>& info) { return info.param.name; });

// A retry's reply is read by the reader that read the reply which broke off:
// a single range before must not make it stop after the first part of a
// multipart reply now.
TEST(ByteRangeReaderRetry, MultipartAfterASingleRangeHandsOnEveryPart)
{
    Pieces out;
    ByteRangeReader reader(recordInto(out));
    TransferReport single;
    single.httpStatus = 206;
    single.contentRange = "bytes 0-9/100";
    ASSERT_TRUE(reader.start(single));
    EXPECT_TRUE(reader.feed("aaaaa", 5));

    out.clear();
    TransferReport multi;
    multi.httpStatus = 206;
    multi.contentType = "multipart/byteranges; boundary=B";
    const std::string body = part("20-24/100", "ccccc") + part("40-44/100", "ddddd") + kEnd;
    ASSERT_TRUE(reader.start(multi));
    EXPECT_TRUE(reader.feed(body.data(), body.size()));
    EXPECT_EQ(out, (Pieces{{20, "ccccc"}, {40, "ddddd"}}));
}

// A part's header fields that never end (a broken or hostile server) are
// refused once they pass a few KiB, instead of being held in memory while
// megabytes of them arrive: the delta then falls back to the whole package
// at once.
TEST(MultipartHeaders, WithoutAnEndAreRefusedWithinAFewKilobytes)
{
    ByteRangeReader reader([](uint64_t, const char*, size_t) { return true; });
    TransferReport reply;
    reply.httpStatus = 206;
    reply.contentType = "multipart/byteranges; boundary=B";
    ASSERT_TRUE(reader.start(reply));
    ASSERT_TRUE(reader.feed("\r\n--B\r\n", 7));
    const std::string line = "X-Padding: " + std::string(1000, 'x') + "\r\n";
    size_t fed = 0;
    while (fed < 8u << 20 && reader.feed(line.data(), line.size()))
        fed += line.size();
    EXPECT_LT(fed, 16u * 1024) << "header bytes taken before the reply was refused";
}

// --- RangeFetcher ----------------------------------------------------------

const char kFilePath[] = "/quorvanegames/selfauto/qglatest-linux.zck";

// The requests the server answered for the file, in the order they came.
std::vector<std::string> rangesAsked(const LoopbackServer& server)
{
    std::vector<std::string> asked;
    std::istringstream lines(readFile(server.root() + "_ranges.log"));
    for (std::string path, range, status, bytes; lines >> path >> range >> status >> bytes;)
        if (path == kFilePath)
            asked.push_back(range);
    return asked;
}

// Ranges after one that failed could never be used: the caller falls back
// to the whole package. None of them may be asked for once it failed, or
// their bytes are downloaded only to be thrown away.
TEST(RangeFetcher, StartsNoRangeAfterOneFailed)
{
    LoopbackServer server;
    server.serve(kFilePath, pseudoRandomBytes(64 * 1024, 3));
    // The first request gets the whole file, as from a server that ignores
    // Range; a one-range server answers the rest properly.
    server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.zck":
                         {"ranges": "ignore", "times": 1}})");
    std::vector<ByteRange> ranges;
    for (uint64_t i = 0; i < 8; ++i)
        ranges.push_back({i * 8192, i * 8192 + 4095});
    TransferOptions options;
    options.limits.connectTimeoutSeconds = 2;
    options.limits.stallSeconds = 2;
    options.limits.retryWaits.clear();
    TempDir dir;
    RangeFetcher fetcher(server.url(kFilePath), dir.path(), options, ranges, 1,
                         [&dir]
                         {
                             std::string name = dir.path() + "range.XXXXXX";
                             int fd = ::mkstemp(name.data());
                             ::unlink(name.c_str());
                             return fd;
                         });
    const RangeFetcher::Part& first = fetcher.wait(0, nullptr);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.why, "the server ignores Range requests");
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_FALSE(fetcher.wait(i, nullptr).ok) << "range " << i;
    EXPECT_EQ(rangesAsked(server), std::vector<std::string>{"bytes=0-4095"});
}

} // namespace
