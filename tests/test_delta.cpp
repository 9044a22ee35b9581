// Delta updates and resumed downloads against the loopback server: which bytes
// cross the wire, what is refused, what is kept for the next run, and that the
// installed program is always either the old one or exactly the new one.

#include "allocation_failure.h"
#include "app/downloadthread.h"
#include "release_fixture.h"
#include "worker_support.h"
#include "signing.h"
#include "test_support.h"
#include "base/version.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <atomic>
#include <fstream>
#include <set>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

using namespace qgtest;

namespace
{

const std::string kDir = "/quorvanegames/selfauto/";
const std::string kVersionPath = kDir + "qgver.cfg";
const std::string kPackagePath = kDir + "qglatest-linux.gz";
const std::string kChunkedPath = kDir + "qglatest-linux.zck";
const char kStore[] = ".qglatest-2.zck.part";

// The old program, and a new one that differs from it the way a new build
// does: a few small changes spread over it and a block inserted in the middle.
std::string oldProgram()
{
    return pseudoRandomBytes(3 * 1000 * 1000, 11);
}

std::string newProgram()
{
    std::string p = oldProgram();
    for (size_t at : {100000u, 900000u, 2400000u})
        for (size_t i = 0; i < 200; ++i)
            p[at + i] = static_cast<char>(p[at + i] ^ 0x5a);
    p.insert(p.size() / 2, pseudoRandomBytes(64 * 1024, 12));
    return p;
}

class DeltaTest : public ReleaseTest
{
public:
    explicit DeltaTest(const std::vector<std::string>& serverArgs = {}) : ReleaseTest(serverArgs) {}

    // The release as publish-release lays it out: version file, gzip package
    // and its signature, chunked form and the signature of its header.
    void publish(const std::string& program, const std::string& version = "2")
    {
        server.serve(kVersionPath, version + "\n");
        packageSize = servePackage(kPackagePath, program, version);

        headerSize = makeChunkedForm(program, server.root() + kChunkedPath, scratch.path());
        ASSERT_GT(headerSize, 0u);
        signChunked(program, key, version);
    }

    void signChunked(const std::string& program, const TestSigningKey& by,
                     const std::string& version = "2")
    {
        ReleaseTest::signChunked(
            kChunkedPath, program, headerSize, version,
            packageSize > 0 ? " package-size=" + std::to_string(packageSize) : "", by);
    }

    // Release 1 of old, whose index and its signature the update that
    // installed it kept, then release 2 of program.
    void publishOverKeptIndex(const std::string& old, const std::string& program)
    {
        publish(old, "1");
        writeFile(install.path() + ".quorvanegamesbrowser.zck",
                  readFile(server.root() + kChunkedPath).substr(0, headerSize));
        writeFile(install.path() + ".quorvanegamesbrowser.zck.minisig",
                  readFile(server.root() + kChunkedPath + ".minisig"));
        publish(program, "2");
    }

    // The chunked form just published and its signature, in the release's
    // own directory too.
    void keepInReleaseDirectory(const std::string& version)
    {
        for (const std::string& name : {kChunkedPath, kChunkedPath + ".minisig"})
            server.serve(kDir + version + "/" + name.substr(kDir.size()),
                         readFile(server.root() + name));
    }

    // Flips a byte of the served chunked form.
    void spoilChunked(uint64_t offset)
    {
        std::string data = readFile(server.root() + kChunkedPath);
        data[offset] = static_cast<char>(data[offset] ^ 0x01);
        writeFile(server.root() + kChunkedPath, data);
    }

    // The most requests for path the server was answering at once.
    int mostAtOnce(const std::string& path) const
    {
        std::istringstream lines(readFile(server.root() + "/_inflight.log"));
        std::string at;
        int n = 0, most = 0;
        while (lines >> at >> n)
            if (at == path)
                most = std::max(most, n);
        return most;
    }

    size_t connections() const
    {
        std::istringstream lines(readFile(server.root() + "/_connections.log"));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            ++n;
        return n;
    }

    // The chunks of a zchunk file, in order, as zck_read_header lists them.
    struct ListedChunk
    {
        uint64_t start = 0;
        uint64_t compSize = 0;
        std::string plain; // the uncompressed bytes' digest
        uint64_t size = 0;
    };
    std::vector<ListedChunk> chunksOf(const std::string& zckPath) const
    {
        const std::string info = scratch.path() + "chunks.txt";
        std::remove(info.c_str());
        std::vector<ListedChunk> out;
        if (runCommand({"zck_read_header", "-c", zckPath}, info) != 0)
            return out;
        std::istringstream lines(readFile(info));
        for (std::string line; std::getline(lines, line);)
        {
            std::istringstream fields(line);
            std::string number, digest;
            ListedChunk c;
            if ((fields >> number >> digest >> c.plain >> c.start >> c.compSize >> c.size) &&
                c.compSize > 0 && number.find_first_not_of("0123456789") == std::string::npos)
                out.push_back(c);
        }
        return out;
    }

    // Whether the chunk store holds its tag and then whole chunks of the
    // served chunked form, in the form's order, and nothing else.
    bool storeHoldsWholeChunksInOrder(const std::string& store) const
    {
        const std::string chunked = readFile(server.root() + kChunkedPath);
        size_t at = 64;
        for (const ListedChunk& c : chunksOf(server.root() + kChunkedPath))
            if (at + c.compSize <= store.size() &&
                store.compare(at, c.compSize, chunked, c.start, c.compSize) == 0)
                at += c.compSize;
        return at == store.size();
    }

    // The byte ranges of the served chunked form that the installed program
    // lacks, adjacent chunks joined.
    std::vector<std::pair<uint64_t, uint64_t>> wantedRanges(const std::string& installed) const
    {
        const std::string exe = scratch.path() + "installed";
        const std::string zck = scratch.path() + "installed.zck";
        writeFile(exe, installed);
        std::remove(zck.c_str());
        std::vector<std::pair<uint64_t, uint64_t>> out;
        if (runCommand({"zck", "-u", "-h", "sha256", "-o", zck, exe}) != 0)
            return out;
        std::set<std::string> held;
        for (const ListedChunk& c : chunksOf(zck))
            held.insert(c.plain + std::to_string(c.size));
        for (const ListedChunk& c : chunksOf(server.root() + kChunkedPath))
        {
            if (held.count(c.plain + std::to_string(c.size)))
                continue;
            if (!out.empty() && out.back().second == c.start)
                out.back().second += c.compSize;
            else
                out.emplace_back(c.start, c.start + c.compSize);
        }
        return out;
    }

    std::string file(const char* name) const { return readFile(install.path() + name); }
    bool exists(const char* name) const { return fileExists(install.path() + name); }

    // One reply as the fixture's _replies.log has it: the If-Range it
    // answered and the body bytes it really sent.
    struct Reply
    {
        std::string ifRange;
        int status = 0;
        uint64_t sent = 0;
    };
    std::vector<Reply> replies(const std::string& path) const
    {
        std::vector<Reply> out;
        std::istringstream lines(readFile(server.root() + "/_replies.log"));
        std::string at;
        Reply r;
        while (lines >> at >> r.ifRange >> r.status >> r.sent)
            if (at == path)
                out.push_back(r);
        return out;
    }
    uint64_t bytesSent(const std::string& path) const
    {
        uint64_t total = 0;
        for (const Reply& r : replies(path))
            total += r.sent;
        return total;
    }

    uint64_t headerSize = 0;
    uint64_t packageSize = 0; // as the chunked form's signature states it; 0: it does not
};

using Names = std::vector<std::string>;

TEST_F(DeltaTest, FetchesOnlyTheChunksTheInstalledProgramLacks)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(fileMode(install.path() + "quorvanegamesbrowser"), 0755u);
    EXPECT_EQ(file("qgver-client.cfg"), "2");
    EXPECT_EQ(listDir(install.path()),
              (Names{".quorvanegamesbrowser.zck", ".quorvanegamesbrowser.zck.minisig",
                     "qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    EXPECT_EQ(channel.texts.back(), "Update complete!");

    // The index and a few chunks; never the package.
    const uint64_t chunked = readFile(server.root() + kChunkedPath).size();
    EXPECT_EQ(bytesServed(kPackagePath), 0u);
    EXPECT_LT(bytesServed(kChunkedPath), chunked / 5) << printed;
    // Index, then one request for all the chunks, each a transfer of its own.
    std::vector<Served> requests = served(kChunkedPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=0-" + std::to_string(headerSize - 1));
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_NE(printed.find("Delta update: reused 2."), std::string::npos) << printed;
    size_t transfers = 0;
    for (size_t at = 0;
         (at = printed.find("Proxy settings not detected.", at)) != std::string::npos; ++at)
        ++transfers;
    // Version file, the patch's signature (none here), signature (asked in
    // the release directory first, which this server laid out the old way
    // has not), index, chunks.
    EXPECT_EQ(transfers, 6u) << printed;
}

TEST_F(DeltaTest, ProgressCountsTheBytesToFetchNotTheWholeProgram)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath + R"(": {"mode": "slow", "rate": 150000}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    size_t shown = 0;
    for (const ProgressReport& bar : channel.bars)
    {
        if (bar.text.empty())
            continue;
        ++shown;
        EXPECT_GT(bar.total, 0u) << bar.text;
        EXPECT_LT(bar.total, 1000000u) << bar.text; // the program is 3 MB
        EXPECT_LE(bar.done, bar.total) << bar.text;
        EXPECT_NE(bar.text.find(" KB of " + std::to_string((bar.total + 500) / 1000) + " KB"),
                  std::string::npos)
            << bar.text;
    }
    EXPECT_GT(shown, 0u);
}

TEST_F(DeltaTest, SeveralRangesOneAtATimeWhenTheServerAllowsOnlyOne)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "single"}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesServed(kPackagePath), 0u);
    std::vector<Served> requests = served(kChunkedPath);
    // The index; the request for several ranges, answered whole and abandoned;
    // then one request a range, bounded in number.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[1].status, 200);
    for (size_t i = 2; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].status, 206);
        EXPECT_EQ(requests[i].range.find(','), std::string::npos) << requests[i].range;
    }
    EXPECT_LE(requests.size(), 2u + 64u);
}

// A new build changed in many places far apart: more ranges than requests
// that run at once.
std::string manyChangesProgram()
{
    std::string p = oldProgram();
    for (size_t at = 100000; at + 300 < p.size(); at += 240000)
        for (size_t i = 0; i < 300; ++i)
            p[at + i] = static_cast<char>(p[at + i] ^ 0x5a);
    return p;
}

// As servers behind a cache are: HTTP/1.1, connections kept alive.
class KeptAliveDeltaTest : public DeltaTest
{
public:
    KeptAliveDeltaTest() : DeltaTest({"--keep-alive"}) {}
};

// A server that answers several ranges in one request only with the whole
// file (nginx with max_ranges 1, or its slice cache) or with a 416 (Varnish).
struct OneAtATimeCase
{
    const char* name;
    const char* ranges; // the fixture's rule
    int refusedWith;
    // The small files, the index and the refused request on one connection,
    // kept by an empty 416 and ended by a whole file stopped at its header;
    // then one more, if needed, for the ranges one by one.
    size_t connections;
};

class OneAtATimeTest : public KeptAliveDeltaTest, public testing::WithParamInterface<OneAtATimeCase>
{
};

TEST_P(OneAtATimeTest, RangesGoOneAfterAnotherOnAConnectionKeptAlive)
{
    const OneAtATimeCase& c = GetParam();
    installOld(oldProgram());
    const std::string program = manyChangesProgram();
    publish(program);
    // Each reply held back a little, so that requests sent without waiting
    // for the one before would be seen to overlap.
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": ")" + c.ranges +
                    R"(", "delay": 0.2}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    const std::vector<Served> requests = served(kChunkedPath);
    ASSERT_GE(requests.size(), 3u) << printed;
    EXPECT_EQ(requests[1].status, c.refusedWith);
    EXPECT_NE(requests[1].range.find(','), std::string::npos) << requests[1].range;
    for (size_t i = 2; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].status, 206);
        EXPECT_EQ(requests[i].range.find(','), std::string::npos) << requests[i].range;
    }
    // More ranges than four at once would take, within the bound on requests.
    EXPECT_GT(requests.size() - 2, 4u) << printed;
    EXPECT_LE(requests.size() - 2, 64u);
    // HTTP/1.1 carries one request at a time: more at once would each take
    // a connection of their own.
    EXPECT_EQ(mostAtOnce(kChunkedPath), 1) << printed;
    EXPECT_EQ(connections(), c.connections) << printed;
}

INSTANTIATE_TEST_SUITE_P(Servers, OneAtATimeTest,
                         testing::Values(OneAtATimeCase{"wholeFile", "single", 200, 2},
                                         OneAtATimeCase{"status416", "416", 416, 1}),
                         [](const testing::TestParamInfo<OneAtATimeCase>& info)
                         { return info.param.name; });

// Told once that several ranges are refused, the run never asks for several
// again: the chunks that the installed program's kept index promised but its
// copy did not match, fetched in a round after the others, come one by one.
TEST_F(KeptAliveDeltaTest, SeveralRangesRefusedOnceAreNeverAskedForAgain)
{
    const std::string old = oldProgram();
    const std::string program = newProgram();
    publishOverKeptIndex(old, program);
    // Its first and last chunks, which the new program shares, are not what
    // the kept index says: a second round for two ranges far apart.
    std::string spoilt = old;
    spoilt[10] ^= 0x01;
    spoilt[spoilt.size() - 10] ^= 0x01;
    installOld(spoilt);
    const std::vector<ListedChunk> chunks = chunksOf(server.root() + kChunkedPath);
    ASSERT_GE(chunks.size(), 2u);
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "416"}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    size_t several = 0;
    std::set<uint64_t> starts;
    for (const Served& r : served(kChunkedPath))
    {
        several += r.range.find(',') != std::string::npos;
        if (r.status == 206)
            starts.insert(std::stoull(r.range.substr(6)));
    }
    EXPECT_EQ(several, 1u) << printed;
    // The second round happened: the first and the last chunk were asked for.
    EXPECT_EQ(starts.count(chunks.front().start), 1u) << printed;
    EXPECT_EQ(starts.count(chunks.back().start), 1u) << printed;
}

// A 416 that says the file ends before the ranges asked for: the chunked form
// changed since its index was read, and asking for the ranges one by one
// would only be refused again.
TEST_F(KeptAliveDeltaTest, SeveralRangesPastTheEndOfAChangedFileAreARefusal)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    const std::string cut = kDir + "cut.zck";
    server.serve(cut, readFile(server.root() + kChunkedPath).substr(0, headerSize + 100));
    // After the index, the file is the cut one.
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "416", "stale": ")" + cut +
                    R"(", "after": 1}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_GT(bytesServed(kPackagePath), 0u) << printed;
    const std::vector<Served> requests = served(kChunkedPath);
    ASSERT_EQ(requests.size(), 2u) << printed;
    EXPECT_EQ(requests[1].status, 416);
}

// Closing the window while ranges are under way one at a time, the later ones
// held up by a server that answers nothing: the run ends within a fraction of
// a second and keeps the chunks verified so far.
TEST_F(DeltaTest, CloseRequestAmongRangesOneAtATimeEndsTheRunAtOnce)
{
    installOld(oldProgram());
    const std::string program = manyChangesProgram();
    publish(program);
    const uint64_t size = readFile(server.root() + kChunkedPath).size();
    const uint64_t later = headerSize + (size - headerSize) * 500000 / program.size();
    server.setRules(R"({")" + kChunkedPath +
                    R"(": {"ranges": "single", "mode": "silent", "hold": 60, "from_byte": )" +
                    std::to_string(later) + "}}");

    DownloadThread worker(&channel, testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 2));
    std::atomic<bool> ended{false};
    UpdateOutcome outcome = UpdateOutcome::Failed;
    testing::internal::CaptureStdout();
    std::thread running(
        [&]
        {
            outcome = worker.runUpdate();
            ended = true;
        });
    // Some chunks are in, and the server is holding back a request.
    auto heldBack = [&]
    {
        size_t asked = 0;
        for (const std::string& line : server.requests())
            asked += line == "GET " + kChunkedPath;
        return asked > served(kChunkedPath).size();
    };
    const bool reached =
        waitUntil([&] { return exists(kStore) && file(kStore).size() > 64 && heldBack(); },
                  std::chrono::seconds(20));
    const auto asked = std::chrono::steady_clock::now();
    worker.requestStop();
    const bool endedSoon = waitUntil([&] { return ended.load(); }, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - asked;
    running.join();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached) << printed;
    ASSERT_TRUE(endedSoon) << printed;
    EXPECT_LT(took, std::chrono::milliseconds(800)) << printed;
    EXPECT_EQ(outcome, UpdateOutcome::Stopped) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == oldProgram());
    EXPECT_GT(file(kStore).size(), 64u);
    // Nothing failed, and no package is coming.
    ASSERT_TRUE(worker.outcomes().delta) << printed;
    EXPECT_EQ(worker.outcomes().delta->result, DeltaResult::Stopped) << printed;
}

// The index's connection breaks right after its last byte: the index is
// whole, and asking for the bytes after it would only be refused.
TEST_F(DeltaTest, IndexCutAfterItsLastByteIsWhole)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath +
                    R"(": {"mode": "drop", "bytes": 1000000000, "extra": 100, "times": 1}})");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesSent(kPackagePath), 0u) << printed;
    for (const Served& asked : served(kChunkedPath))
        EXPECT_NE(asked.status, 416) << asked.range;
}

// Changed places 40 KB apart, in groups far from each other: within a group
// the unchanged chunks between changed ones are small.
std::string clusteredChangesProgram()
{
    std::string p = oldProgram();
    for (size_t group = 200000; group + 200000 < p.size(); group += 600000)
        for (size_t at = group; at < group + 160000; at += 40000)
            for (size_t i = 0; i < 100; ++i)
                p[at + i] = static_cast<char>(p[at + i] ^ 0x5a);
    return p;
}

TEST_F(KeptAliveDeltaTest, OneRangeServerGetsChunksAcrossSmallGapsInOneRequest)
{
    const std::string old = oldProgram();
    installOld(old);
    const std::string program = clusteredChangesProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "single"}})");
    const auto wanted = wantedRanges(old);
    uint64_t wantedBytes = 0;
    size_t smallGaps = 0;
    for (size_t i = 0; i < wanted.size(); ++i)
    {
        wantedBytes += wanted[i].second - wanted[i].first;
        if (i > 0 && wanted[i].first - wanted[i - 1].second < 16 * 1024)
            ++smallGaps;
    }
    ASSERT_GT(smallGaps, 0u) << "no small gap to join in this program";

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    std::vector<Served> requests = served(kChunkedPath);
    ASSERT_GT(requests.size(), 2u);
    requests.erase(requests.begin(), requests.begin() + 2); // the index, the refused request
    // Fewer requests than ranges: some gaps were fetched along...
    EXPECT_LT(requests.size(), wanted.size()) << printed;
    // ... small ones only, and few enough bytes of them.
    uint64_t asked = 0;
    for (const Served& r : requests)
        asked += r.bytes;
    EXPECT_LE(asked, wantedBytes + wantedBytes / 8);
    for (const auto& w : wanted)
    {
        bool covered = false;
        for (const Served& r : requests)
        {
            const uint64_t first = std::stoull(r.range.substr(6));
            const uint64_t last = std::stoull(r.range.substr(r.range.find('-') + 1));
            covered = covered || (first <= w.first && w.second - 1 <= last);
        }
        EXPECT_TRUE(covered) << w.first << "-" << w.second - 1;
    }
}

// A run that ends while ranges are under way keeps the verified chunks, in
// order and nothing else; the next run checks them, counts them as kept and
// fetches the rest.
struct StopCase
{
    const char* name;
    // Rules for the first run; the second run finds the server sending one
    // range at a time, and the chunked form as published.
    std::function<std::string(uint64_t laterRanges)> rules;
    bool spoil; // a chunk fetched in the first run fails its digest
};

class ParallelStopTest : public DeltaTest, public testing::WithParamInterface<StopCase>
{
};

TEST_P(ParallelStopTest, KeepsOnlyVerifiedChunksAndTheNextRunResumes)
{
    const StopCase& c = GetParam();
    retries = false;
    const std::string old = oldProgram();
    installOld(old);
    const std::string program = manyChangesProgram();
    publish(program);
    const std::string pristine = readFile(server.root() + kChunkedPath);
    // In the data of the second changed place: its range fails, the first
    // one's chunks are good.
    const uint64_t spoilt = headerSize + (pristine.size() - headerSize) * 340000 / program.size();
    if (c.spoil)
        spoilChunked(spoilt);
    // Past the chunks of the second changed place, before the third's.
    const uint64_t later = headerSize + (pristine.size() - headerSize) * 500000 / program.size();
    server.setRules(c.rules(later));
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == old);
    ASSERT_TRUE(exists(kStore)) << printed;
    const std::string store = file(kStore);
    EXPECT_GT(store.size(), 64u) << printed; // its tag and at least one chunk
    if (c.spoil)
    {
        const std::string bad = readFile(server.root() + kChunkedPath).substr(spoilt - 32, 64);
        EXPECT_EQ(store.find(bad), std::string::npos);
    }

    writeFile(server.root() + kChunkedPath, pristine);
    EXPECT_TRUE(storeHoldsWholeChunksInOrder(store));
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "single"}})");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    // Every byte kept checked out against the index.
    const double keptBytes = static_cast<double>(store.size() - 64);
    char kept[64];
    if (keptBytes < 100000)
        std::snprintf(kept, sizeof kept, "(%.1f KB kept from an interrupted download)",
                      keptBytes / 1e3);
    else
        std::snprintf(kept, sizeof kept, "(%.1f MB kept from an interrupted download)",
                      keptBytes / 1e6);
    EXPECT_NE(printed.find(kept), std::string::npos) << kept << "\n" << printed;
    EXPECT_FALSE(exists(kStore));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ParallelStopTest,
    testing::Values(
        // The ranges past the second changed place cut off after 20 KB,
        // and not retried.
        StopCase{"dropped",
                 [](uint64_t later)
                 {
                     return R"({")" + kChunkedPath +
                            R"(": {"ranges": "single", "mode": "drop", "bytes": 20000,
                                   "from_byte": )" +
                            std::to_string(later) + R"(}, ")" + kPackagePath +
                            R"(": {"mode": "status", "code": 503}})";
                 },
                 false},
        StopCase{"spoiltChunk",
                 [](uint64_t)
                 {
                     return R"({")" + kChunkedPath + R"(": {"ranges": "single"}, ")" +
                            kPackagePath + R"(": {"mode": "status", "code": 404}})";
                 },
                 true}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Whatever is wrong with the chunked form, the update takes the whole package
// and says why; a chunked form that is refused never installs anything.
class DeltaFallbackTest;

struct FallbackCase
{
    const char* name;
    std::function<void(DeltaFallbackTest&, const std::string& program)> spoil;
    DeltaFailure::Kind reason;
    long status = 0; // the reply's, for a reason that names one
    // The spoilt chunk is found as it arrives: the chunks after it are not
    // downloaded only to be thrown away.
    bool stopsAtTheSpoilt = false;
};

class DeltaFallbackTest : public DeltaTest, public testing::WithParamInterface<FallbackCase>
{
public:
    void rule(const std::string& json) { server.setRules(json); }
    void serve(const std::string& path, const std::string& data) { server.serve(path, data); }
    uint64_t header() const { return headerSize; }
    uint64_t chunkedSize() const { return readFile(server.root() + kChunkedPath).size(); }
    const TestSigningKey& releaseKey() const { return key; }
};

// Not one form of a release whose chunked form another key signed is taken,
// whoever signed the rest: the run ends without the package, and later runs
// leave that version alone.
TEST_F(DeltaTest, ChunkedFormSignedByAnotherKeyEndsTheRun)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    signChunked(program, generateTestSigningKey());

    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == oldProgram());
    ASSERT_TRUE(tried.delta && tried.delta->failure) << printed;
    EXPECT_EQ(tried.delta->result, DeltaResult::AnotherKey);
    EXPECT_EQ(tried.delta->failure->kind, DeltaFailure::Kind::AnotherKey);
    for (const std::string& line : server.requests())
        EXPECT_EQ(line.find("qglatest-linux.gz"), std::string::npos) << line;
    EXPECT_EQ(run(), UpdateOutcome::Current) << printed;
}

TEST_P(DeltaFallbackTest, TakesTheWholePackageAndSaysWhy)
{
    const FallbackCase& c = GetParam();
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    c.spoil(*this, program);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    ASSERT_TRUE(tried.delta && tried.delta->failure) << printed;
    EXPECT_EQ(tried.delta->result, DeltaResult::Unavailable);
    EXPECT_EQ(tried.delta->failure->kind, c.reason) << Describe(*tried.delta);
    EXPECT_EQ(tried.delta->failure->status, c.status);
    EXPECT_GT(bytesServed(kPackagePath), 0u);
    EXPECT_EQ(listDir(install.path()),
              (Names{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    if (c.stopsAtTheSpoilt)
    {
        // The server notes what it sent once it finds the updater gone.
        const std::vector<Served> asked = served(kChunkedPath);
        ASSERT_TRUE(waitUntil([&] { return replies(kChunkedPath).size() == asked.size(); },
                              std::chrono::seconds(10)));
        EXPECT_LT(replies(kChunkedPath).back().sent + 20000, asked.back().bytes)
            << "the chunks after the spoilt one were downloaded all the same";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, DeltaFallbackTest,
    testing::Values(
        FallbackCase{"noChunkedForm",
                     [](DeltaFallbackTest& t, const std::string&)
                     {
                         t.rule(R"({")" + kChunkedPath + R"(.minisig": {"mode": "status",
                                   "code": 404, "body": "not here"}})");
                     },
                     DeltaFailure::Kind::NoChunkedForm, 404},
        FallbackCase{"serverIgnoresRange",
                     [](DeltaFallbackTest& t, const std::string&)
                     { t.rule(R"({")" + kChunkedPath + R"(": {"ranges": "ignore"}})"); },
                     DeltaFailure::Kind::RangesIgnored},
        // The middle of the data lies in the inserted block, whose chunks are
        // fetched; a flip there breaks one's digest.
        // A flip in the first chunk fetched breaks its digest. Sent slowly, so
        // that what the server got out before the updater hung up shows where
        // it stopped.
        FallbackCase{"tamperedChunk",
                     [](DeltaFallbackTest& t, const std::string&)
                     {
                         t.spoilChunked(t.wantedRanges(oldProgram()).at(0).first + 100);
                         t.rule(R"({")" + kChunkedPath + R"(": {"mode": "slow", "rate": 40000}})");
                     },
                     DeltaFailure::Kind::ChunkMismatch, 0, true},
        FallbackCase{"tamperedIndex",
                     [](DeltaFallbackTest& t, const std::string&)
                     { t.spoilChunked(t.header() - 5); },
                     DeltaFailure::Kind::IndexRefused},
        FallbackCase{"signedForAnotherVersion",
                     [](DeltaFallbackTest& t, const std::string& program)
                     { t.signChunked(program, t.releaseKey(), "1.5"); },
                     DeltaFailure::Kind::SignatureRefused},
        // A consistent index of another program: every chunk checks out, the
        // whole does not.
        FallbackCase{"indexOfAnotherProgram",
                     [](DeltaFallbackTest& t, const std::string& program)
                     {
                         std::string other = program;
                         other[other.size() / 3] ^= 0x7f;
                         t.signChunked(other, t.releaseKey());
                     },
                     DeltaFailure::Kind::HashMismatch},
        FallbackCase{
            "noExecutableHashSigned",
            [](DeltaFallbackTest& t, const std::string& program)
            {
                std::string header = readFile(t.server.root() + kChunkedPath).substr(0, t.header());
                TestSignOptions sign;
                sign.trustedComment =
                    "version=2 file=qglatest-linux.zck size=" + std::to_string(t.header()) +
                    " exe-size=" + std::to_string(program.size());
                t.serve(kChunkedPath + ".minisig", makeTestSignature(header, t.releaseKey(), sign));
            },
            DeltaFailure::Kind::ExecutableNotStated}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// An installed program that shares too little with the new one: the
// chunks it lacks are weighed against the signed package before any is
// asked for.
struct CheaperWayCase
{
    const char* name;
    std::function<std::string()> installed;
    bool chunks; // whether the chunked form is still the way
};

class CheaperWayTest : public DeltaTest, public testing::WithParamInterface<CheaperWayCase>
{
};

TEST_P(CheaperWayTest, WholePackageWhenChunksWouldCostAboutAsMuch)
{
    const CheaperWayCase& c = GetParam();
    installOld(c.installed());
    const std::string program = newProgram();
    publish(program);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    uint64_t beyondIndex = 0;
    for (const Served& r : served(kChunkedPath))
        if (r.range != "bytes=0-" + std::to_string(headerSize - 1))
            beyondIndex += r.bytes;
    uint64_t everything = 0;
    std::istringstream lines(readFile(server.root() + "/_ranges.log"));
    Served s;
    while (lines >> s.path >> s.range >> s.status >> s.bytes)
        everything += s.bytes;
    if (c.chunks)
    {
        EXPECT_GT(beyondIndex, 0u) << printed;
        EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
        EXPECT_LT(everything, packageSize / 2) << printed;
        return;
    }
    EXPECT_EQ(beyondIndex, 0u) << "chunks were fetched before the package\n" << printed;
    EXPECT_EQ(bytesServed(kPackagePath), packageSize) << printed;
    EXPECT_LE(everything, packageSize * 101 / 100) << printed;
    EXPECT_EQ(listDir(install.path()),
              (Names{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

INSTANTIATE_TEST_SUITE_P(
    Installed, CheaperWayTest,
    testing::Values(
        // Changed in place, every byte: nothing to reuse.
        CheaperWayCase{"everyByteChanged",
                       []
                       {
                           std::string p = oldProgram();
                           for (char& b : p)
                               b = static_cast<char>(b ^ 0x5a);
                           return p;
                       },
                       false},
        // The start of the old program, the rest another: some chunks to
        // reuse, but fewer than the index and requests cost.
        CheaperWayCase{"aTwentiethShared",
                       []
                       {
                           std::string p = oldProgram();
                           return p.substr(0, p.size() / 20) +
                                  pseudoRandomBytes(p.size() - p.size() / 20, 13);
                       },
                       false},
        CheaperWayCase{"thePreviousRelease", [] { return oldProgram(); }, true}),
    [](const testing::TestParamInfo<CheaperWayCase>& info) { return info.param.name; });

// The install directory may be shared: a link planted under the chunk
// store's name must not make the update write through it.
TEST_F(DeltaTest, LinkPlantedAsTheChunkStoreIsNotWrittenThrough)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    writeFile(install.path() + "precious", "keep me");
    ASSERT_EQ(::symlink("precious", (install.path() + kStore).c_str()), 0);

    EXPECT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("precious") == "keep me") << "the link's target was written through";
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
}

TEST_F(DeltaTest, RefusedChunkWithoutAPackageLeavesTheOldProgram)
{
    const std::string old = oldProgram();
    installOld(old);
    publish(newProgram());
    spoilChunked(headerSize + (readFile(server.root() + kChunkedPath).size() - headerSize) / 2);
    server.setRules(R"({")" + kPackagePath + R"(": {"mode": "status", "code": 404}})");

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == old);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    // The chunks verified before the bad one are kept; nothing else.
    EXPECT_EQ(listDir(install.path()),
              (Names{kStore, "qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

TEST_F(DeltaTest, DroppedDownloadKeepsVerifiedChunksAndTheNextRunFetchesTheRest)
{
    retries = false;
    const std::string old = oldProgram();
    installOld(old);
    const std::string program = newProgram();
    publish(program);
    // The index (a few KB) arrives whole, the chunks are cut off part way;
    // the package is not there to fall back to.
    server.setRules(R"({")" + kChunkedPath + R"(": {"mode": "drop", "bytes": 150000},
                       ")" +
                    kPackagePath + R"(": {"mode": "status", "code": 503}})");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == old);
    ASSERT_TRUE(exists(kStore));
    const uint64_t kept = readFile(install.path() + kStore).size();
    EXPECT_GT(kept, 64u); // its tag and at least one chunk
    const std::vector<Served> first = served(kChunkedPath);
    ASSERT_EQ(first.size(), 2u); // index, chunks (dropped); the 503 is not a file reply
    const uint64_t wanted = first[1].bytes;

    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_NE(printed.find("kept from an interrupted download"), std::string::npos) << printed;
    // Only what the first run lacked: the rest of the chunks, and the index
    // that ties the kept chunks to this release.
    const std::vector<Served> second = served(kChunkedPath);
    ASSERT_EQ(second.size(), first.size() + 2);
    EXPECT_LE(second.back().bytes + kept - 64, wanted + 2048);
    EXPECT_LT(second.back().bytes, wanted - 100000);
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    EXPECT_FALSE(exists(kStore));
}

TEST_F(DeltaTest, ChunksKeptForAnotherVersionAreDropped)
{
    installOld(oldProgram());
    publish(newProgram());
    writeFile(install.path() + ".qglatest-1.5.zck.part", std::string(5000, 'x'));
    writeFile(install.path() + kStore, std::string(5000, 'y')); // not this release's tag

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(listDir(install.path()),
              (Names{".quorvanegamesbrowser.zck", ".quorvanegamesbrowser.zck.minisig",
                     "qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

// The whole package, cut off and resumed: the kept part is used when it is
// still the server's file, and dropped when it is not.
struct ResumeCase
{
    const char* name;
    bool republish;   // a new release between the two runs
    bool corruptKept; // the kept part no longer the package's beginning
    int secondStatus; // of the second run's last package request
    bool keptPartUsed;
    // A run in between whose package request gets no reply at all: it must
    // leave the kept part, and the time that makes it resumable, as they were.
    bool noReplyBetween = false;
};

class PackageResumeTest : public DeltaTest, public testing::WithParamInterface<ResumeCase>
{
};

TEST_P(PackageResumeTest, SecondRunInstallsExactlyTheServedProgram)
{
    const ResumeCase& c = GetParam();
    retries = false;
    // Too small an installed program for a delta: the package path alone.
    installOld("#!/bin/sh\necho old\n");
    std::string program = pseudoRandomBytes(2 * 1000 * 1000, 21);
    publish(program);
    server.setRules(R"({")" + kPackagePath + R"(": {"mode": "drop", "bytes": 1200000}})");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    const std::string kept = install.path() + "qglatest.gz";
    ASSERT_EQ(readFile(kept).size(), 1200000u);

    server.setRules("{}");
    if (c.noReplyBetween)
    {
        struct stat before
        {
        };
        ASSERT_EQ(::stat(kept.c_str(), &before), 0);
        server.setRules(R"({")" + kPackagePath + R"(": {"mode": "silent", "hold": 0}})");
        ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
        struct stat after
        {
        };
        ASSERT_EQ(::stat(kept.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        server.setRules("{}");
    }
    if (c.republish)
    {
        // If-Range no longer matches: the whole new package comes instead.
        program = pseudoRandomBytes(2 * 1000 * 1000, 22);
        publish(program);
        const std::string served = server.root() + kPackagePath;
        struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), later, 0), 0);
    }
    if (c.corruptKept)
    {
        // Its time still says it is the server's file: it fails to unpack or
        // to verify, and the whole package follows.
        struct stat st
        {
        };
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        std::string data = readFile(kept);
        data[data.size() / 2] ^= 0x10;
        writeFile(kept, data);
        struct timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), same, 0), 0);
    }
    const size_t barsBefore = channel.bars.size();
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_FALSE(exists("qglatest.gz"));

    // The bar covers the whole package: a resumed download starts at the kept
    // part, one sent whole again starts from nothing.
    const uint64_t packageSize = compress(program).size();
    size_t shown = 0;
    for (size_t i = barsBefore; i < channel.bars.size(); ++i)
    {
        const ProgressReport& bar = channel.bars[i];
        if (bar.total == 0 && bar.done == 0)
            continue; // the blank strip
        ++shown;
        EXPECT_EQ(bar.total, packageSize) << bar.text;
        EXPECT_LE(bar.done, bar.total) << bar.text;
        if (c.keptPartUsed)
        {
            EXPECT_GE(bar.done, 1200000u) << bar.text;
        }
    }
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(channel.bars.back().total, 0u); // blank at the end

    const Served last = served(kPackagePath).back(); // a copy: served() returns a new list
    EXPECT_EQ(last.status, c.secondStatus);
    if (c.keptPartUsed)
    {
        EXPECT_EQ(last.range, "bytes=1200000-");
        EXPECT_EQ(last.bytes, compress(program).size() - 1200000);
        EXPECT_NE(printed.find("Resuming qglatest.gz"), std::string::npos) << printed;
    }
}

// A delta update keeps the new version's signed index, so the next one knows
// where the installed program holds each chunk without chunking it again. The
// kept index only guides: every chunk it points at is checked before use.
struct KeptIndexCase
{
    const char* name;
    // Done to the install after the first update.
    std::function<void(const std::string& installDir)> change;
    bool indexUsed;
    // A chunk the index named did not match when copied, and was fetched.
    bool chunkFetchedInstead = false;
    friend void PrintTo(const KeptIndexCase& c, std::ostream* os) { *os << c.name; }
};

class KeptIndexTest : public DeltaTest, public testing::WithParamInterface<KeptIndexCase>
{
};

TEST_P(KeptIndexTest, SecondDeltaUpdateInstallsExactlyTheNewProgram)
{
    installOld(oldProgram());
    publish(newProgram());
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    ASSERT_TRUE(exists(".quorvanegamesbrowser.zck"));
    ASSERT_TRUE(exists(".quorvanegamesbrowser.zck.minisig"));

    GetParam().change(install.path());
    std::string third = newProgram();
    for (size_t i = 0; i < 300; ++i)
        third[1700000 + i] = static_cast<char>(third[1700000 + i] ^ 0x33);
    publish(third, "3");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == third);
    EXPECT_EQ(file("qgver-client.cfg"), "3");
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    EXPECT_EQ(printed.find("Delta update: using the index of version 2, kept from before") !=
                  std::string::npos,
              GetParam().indexUsed)
        << printed;
    EXPECT_EQ(printed.find("Delta update: 1 of the installed program's chunks does not match the "
                           "index; fetching it") != std::string::npos,
              GetParam().chunkFetchedInstead)
        << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, KeptIndexTest,
    testing::Values(KeptIndexCase{"untouched", [](const std::string&) {}, true},
                    // The program changed behind the updater's back: the chunk holding
                    // the changed byte is fetched instead of reused.
                    KeptIndexCase{"programChanged",
                                  [](const std::string& dir)
                                  {
                                      std::string exe = readFile(dir + "quorvanegamesbrowser");
                                      exe[5] = static_cast<char>(exe[5] ^ 0x01);
                                      writeFile(dir + "quorvanegamesbrowser", exe);
                                  },
                                  true, true},
                    // A spoilt index is not used.
                    KeptIndexCase{"indexSpoilt",
                                  [](const std::string& dir)
                                  {
                                      std::string index =
                                          readFile(dir + ".quorvanegamesbrowser.zck");
                                      index[index.size() / 2] =
                                          static_cast<char>(index[index.size() / 2] ^ 0x01);
                                      writeFile(dir + ".quorvanegamesbrowser.zck", index);
                                  },
                                  false},
                    // Kept for another version than the one recorded as installed.
                    KeptIndexCase{"otherVersion",
                                  [](const std::string& dir)
                                  { writeFile(dir + "qgver-client.cfg", "1.5"); },
                                  false}),
    [](const testing::TestParamInfo<KeptIndexCase>& info) { return info.param.name; });

// With an index kept for the installed version, the new index is asked for
// beside its signature, as many bytes as the kept one and an eighth more: the
// round trips overlap. Should the new index be larger, the rest is asked for
// once the signature has said its size, for the same content (If-Range). A
// drop on the way is retried from where it stopped, as the usual request's is.
struct IndexBesideCase
{
    const char* name;
    size_t appended; // random bytes added to the third release: more chunks
    bool restAskedFor;
    size_t droppedAt = 0; // the first reply's connection closed after this many bytes
};

class IndexBesideTest : public DeltaTest, public testing::WithParamInterface<IndexBesideCase>
{
};

TEST_P(IndexBesideTest, ComesBesideItsSignatureAndOnlyTheRestAfterIt)
{
    const IndexBesideCase& c = GetParam();
    installOld(oldProgram());
    publish(newProgram());
    keepInReleaseDirectory("2");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    const uint64_t keptIndex = headerSize;

    std::string third = newProgram() + pseudoRandomBytes(c.appended, 41);
    for (size_t i = 0; i < 300; ++i)
        third[1700000 + i] = static_cast<char>(third[1700000 + i] ^ 0x33);
    publish(third, "3");
    keepInReleaseDirectory("3");
    const std::string chunked = kDir + "3/qglatest-linux.zck";
    std::string drop;
    if (c.droppedAt)
        drop = ", \"" + chunked +
               "\": {\"mode\": \"drop\", \"bytes\": " + std::to_string(c.droppedAt) +
               ", \"times\": 1}";
    server.setRules("{\"" + chunked + ".minisig\": {\"delay\": 0.5}" + drop + "}");
    std::remove((server.root() + "/_replies.log").c_str());
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == third);

    const uint64_t guess = keptIndex + keptIndex / 8 + 4096;
    std::vector<Served> index;
    for (const Served& s : served(chunked))
        if (s.range.rfind("bytes=", 0) == 0 && s.range.find(',') == std::string::npos &&
            std::stoull(s.range.substr(6)) < headerSize)
            index.push_back(s);
    ASSERT_FALSE(index.empty()) << printed;
    EXPECT_EQ(index[0].range, "bytes=0-" + std::to_string(guess - 1));
    // Its reply was under way before the delayed signature's ended.
    const std::string log = readFile(server.root() + "/_replies.log");
    EXPECT_LT(log.find(chunked + " "), log.find(chunked + ".minisig ")) << log;
    size_t next = 1;
    if (c.droppedAt)
    {
        ASSERT_GE(index.size(), 2u) << printed;
        EXPECT_EQ(index[1].range,
                  "bytes=" + std::to_string(c.droppedAt) + "-" + std::to_string(guess - 1));
        EXPECT_NE(replies(chunked)[1].ifRange, "-");
        next = 2;
    }
    if (c.restAskedFor)
    {
        ASSERT_EQ(index.size(), next + 1) << printed;
        EXPECT_EQ(index[next].range,
                  "bytes=" + std::to_string(guess) + "-" + std::to_string(headerSize - 1));
        // For the content the first part came from.
        EXPECT_NE(replies(chunked)[next].ifRange, "-");
    }
    else
    {
        EXPECT_EQ(index.size(), next) << printed;
        EXPECT_GE(guess, headerSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, IndexBesideTest,
                         testing::Values(IndexBesideCase{"aboutAsLarge", 0, false},
                                         IndexBesideCase{"larger", 3000000, true},
                                         IndexBesideCase{"droppedOnTheWay", 0, false, 1000}),
                         [](const testing::TestParamInfo<IndexBesideCase>& info)
                         { return info.param.name; });

// The first delta update after a whole-package install has no kept index. For
// a large program, the installed version's own index from its release
// directory tells where its chunks are, instead of chunking it.
TEST_F(DeltaTest, InstalledVersionsIndexComesFromItsReleaseDirectory)
{
    std::string v1 = pseudoRandomBytes(5 * 1000 * 1000, 31);
    std::string v2 = v1;
    v2.insert(2 * 1000 * 1000, pseudoRandomBytes(30 * 1000, 32));
    publish(v1, "1");
    keepInReleaseDirectory("1");
    publish(v2, "2");
    keepInReleaseDirectory("2");
    writeFile(install.path() + "quorvanegamesbrowser", v1);
    writeFile(install.path() + "qgver-client.cfg", "1");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == v2);
    // One line that says where the index came from, and none that says it
    // was kept when it was only just fetched.
    EXPECT_NE(printed.find("Delta update: using the index of version 1, fetched from its release "
                           "directory"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("kept from before"), std::string::npos) << printed;
    EXPECT_EQ(bytesServed(kPackagePath), 0u);
    EXPECT_EQ(served(kDir + "1/qglatest-linux.zck").size(), 1u); // the index, nothing else
}

// The installed version's index, asked for over a link that drops every
// connection: after the retries the run fails. Chunking the installed program
// instead would only put off the same failure of the chunks' requests.
class InstalledIndexLostTest : public DeltaTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(InstalledIndexLostTest, EndsTheRunWithoutChunksOrPackage)
{
    const std::string lost = kDir + "1/" + GetParam();
    std::string v1 = pseudoRandomBytes(5 * 1000 * 1000, 31);
    std::string v2 = v1;
    v2.insert(2 * 1000 * 1000, pseudoRandomBytes(30 * 1000, 32));
    publish(v1, "1");
    keepInReleaseDirectory("1");
    publish(v2, "2");
    keepInReleaseDirectory("2");
    writeFile(install.path() + "quorvanegamesbrowser", v1);
    writeFile(install.path() + "qgver-client.cfg", "1");
    server.setRules("{\"" + lost + "\": {\"mode\": \"silent\", \"hold\": 0}}");

    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == v1);
    const std::vector<std::string> all = server.requests();
    EXPECT_EQ(std::count(all.begin(), all.end(), "GET " + lost), 4) << printed;
    // The new index only: no chunk, no package.
    EXPECT_EQ(served(kDir + "2/qglatest-linux.zck").size(), 1u) << printed;
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    EXPECT_EQ(bytesServed(kDir + "2/qglatest-linux.gz"), 0u) << printed;
}

INSTANTIATE_TEST_SUITE_P(Links, InstalledIndexLostTest,
                         testing::Values("qglatest-linux.zck.minisig", "qglatest-linux.zck"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("minisig") != std::string::npos
                                        ? "signature"
                                        : "index";
                         });

INSTANTIATE_TEST_SUITE_P(Packages, PackageResumeTest,
                         testing::Values(ResumeCase{"unchanged", false, false, 206, true},
                                         ResumeCase{"republished", true, false, 200, false},
                                         ResumeCase{"keptPartCorrupt", false, true, 200, false},
                                         ResumeCase{"noReplyInBetween", false, false, 206, true,
                                                    true}),
                         [](const testing::TestParamInfo<ResumeCase>& info)
                         { return info.param.name; });

// --- what the server sees of kept chunks and kept packages ------------------

// One chunk of the served chunked form, as zck_read_header lists it.
struct ChunkEntry
{
    std::string digest; // of the compressed bytes, in hex
    uint64_t start = 0;
    uint64_t compSize = 0;
};

std::vector<ChunkEntry> chunkTable(const std::string& chunked, const std::string& scratch)
{
    const std::string info = scratch + "chunks.txt";
    std::remove(info.c_str());
    EXPECT_EQ(runCommand({"zck_read_header", "-c", chunked}, info), 0);
    std::vector<ChunkEntry> out;
    std::istringstream lines(readFile(info));
    for (std::string line; std::getline(lines, line);)
    {
        // "<n> <digest> <uncompressed digest> <start> <comp size> <size>"
        std::istringstream fields(line);
        unsigned long long n = 0, start = 0, comp = 0, size = 0;
        std::string digest, plain;
        if (fields >> n >> digest >> plain >> start >> comp >> size && digest.size() == 64 &&
            comp > 0)
            out.push_back(ChunkEntry{digest, start, comp});
    }
    return out;
}

// The chunks a "bytes=a-b,c-d" request asks for whole, in order.
std::vector<ChunkEntry> chunksWanted(const std::vector<ChunkEntry>& table, const std::string& range)
{
    std::vector<ChunkEntry> out;
    std::istringstream specs(range.substr(range.find('=') + 1));
    for (std::string spec; std::getline(specs, spec, ',');)
    {
        const uint64_t first = std::stoull(spec),
                       last = std::stoull(spec.substr(spec.find('-') + 1));
        for (const ChunkEntry& c : table)
            if (c.start >= first && c.start + c.compSize - 1 <= last)
                out.push_back(c);
    }
    return out;
}

constexpr uint64_t kStoreTagBytes = 64; // the index's hash, first in the store

TEST_F(DeltaTest, KeptChunkSpoiltOnDiskIsFetchedAgainAloneNeverThePackage)
{
    retries = false;
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath + R"(": {"mode": "drop", "bytes": 150000},
                       ")" +
                    kPackagePath + R"(": {"mode": "status", "code": 503}})");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    const std::string store = install.path() + kStore;
    std::string kept = readFile(store);
    const std::vector<Served> first = served(kChunkedPath);
    ASSERT_EQ(first.size(), 2u);

    // Which chunks the store holds: the first of those the first run asked for.
    const std::vector<ChunkEntry> wanted =
        chunksWanted(chunkTable(server.root() + kChunkedPath, scratch.path()), first[1].range);
    size_t held = 0;
    uint64_t heldBytes = kStoreTagBytes;
    while (held < wanted.size() && heldBytes < kept.size())
        heldBytes += wanted[held++].compSize;
    ASSERT_EQ(heldBytes, kept.size()) << first[1].range;
    ASSERT_GE(held, 2u);
    ASSERT_LT(held, wanted.size());
    // A bit flipped inside the last kept chunk; the tag still names this release.
    const ChunkEntry& spoilt = wanted[held - 1];
    kept[kept.size() - spoilt.compSize / 2] ^= 0x04;
    writeFile(store, kept);

    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_TRUE(served(kPackagePath).empty()) << printed;
    // The chunks before it are reused; it is fetched again, then the rest.
    const std::vector<Served> second = served(kChunkedPath);
    ASSERT_EQ(second.size(), first.size() + 2);
    EXPECT_EQ(second.back().range.rfind("bytes=" + std::to_string(spoilt.start) + "-", 0), 0u)
        << second.back().range << " (the spoilt chunk starts at " << spoilt.start << ")";
    EXPECT_FALSE(exists(kStore));
}

// Each reused chunk is checked in the buffer it is copied from, while the
// chunks the installed program lacks download. So a program that changes
// during the update either had that chunk copied already, as it matched, or
// has it fetched; what is put together is never read from it a second time,
// which the hash of the whole would refuse and the package would have to mend.
TEST_F(DeltaTest, InstalledProgramChangedDuringTheUpdateNeedsNoPackage)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);

    struct SpoilingChannel : RecordingChannel
    {
        std::string target;
        bool spoilt = false;
        void requestStatusUpdate(std::string text) override
        {
            // Every chunk is here; the installed program is being copied or
            // has been.
            if (!spoilt && text.rfind("Extracting", 0) == 0)
            {
                std::string data = readFile(target);
                data[10] ^= 0x01; // in the first chunk, which the new program shares
                std::fstream out(target, std::ios::in | std::ios::out | std::ios::binary);
                out.write(data.data(), static_cast<std::streamsize>(data.size()));
                spoilt = true;
            }
            RecordingChannel::requestStatusUpdate(std::move(text));
        }
    } spoiling;
    spoiling.target = install.path() + "quorvanegamesbrowser";
    DownloadThread worker(&spoiling, testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 2));
    testing::internal::CaptureStdout();
    UpdateOutcome outcome = worker.runUpdate();
    printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(spoiling.spoilt);
    ASSERT_EQ(outcome, UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    ASSERT_TRUE(worker.outcomes().delta) << printed;
    EXPECT_EQ(worker.outcomes().delta->result, DeltaResult::Installed) << printed;
}

// A reused chunk that fails its check is fetched in a round of its own, after
// the chunks the installed program lacks are in the store. A drop in that
// round leaves the first round's chunks for the next run, which asks for the
// spoilt chunk alone, whether it trusts the installed version's kept index
// again (and finds the chunk spoilt once more) or chunks the installed
// program itself (and finds the chunk wanted before all those it keeps).
struct SecondRoundCase
{
    const char* name;
    bool keptIndexLost;
};

class SecondRoundDropTest : public DeltaTest, public testing::WithParamInterface<SecondRoundCase>
{
};

TEST_P(SecondRoundDropTest, NextRunFetchesOnlyTheSecondRoundsChunk)
{
    retries = false;
    const std::string old = oldProgram();
    const std::string program = newProgram();
    publishOverKeptIndex(old, program);
    // The installed version's index says the first chunk is here; it is not.
    std::string spoilt = old;
    spoilt[10] ^= 0x01;
    installOld(spoilt);
    const ListedChunk first = chunksOf(server.root() + kChunkedPath).front();

    // The index, the chunks the installed program lacks, then the spoilt one:
    // dropped before a byte of it.
    server.setRules(R"({")" + kChunkedPath + R"(": {"mode": "drop", "bytes": 0, "after": 2},
                       ")" +
                    kPackagePath + R"(": {"mode": "status", "code": 503}})");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == spoilt);
    const std::vector<Served> before = served(kChunkedPath);
    ASSERT_EQ(before.size(), 3u) << printed;
    EXPECT_EQ(before.back().range, "bytes=" + std::to_string(first.start) + "-" +
                                       std::to_string(first.start + first.compSize - 1));
    const uint64_t wanted = before[1].bytes;
    ASSERT_TRUE(exists(kStore));
    EXPECT_GE(file(kStore).size(), kStoreTagBytes + wanted - 4096) << printed;

    if (GetParam().keptIndexLost)
    {
        ASSERT_EQ(std::remove((install.path() + ".quorvanegamesbrowser.zck").c_str()), 0);
    }
    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_NE(printed.find("kept from an interrupted download"), std::string::npos) << printed;
    // The index that ties the kept chunks to this release, and the spoilt
    // chunk; none of the first round's again.
    const std::vector<Served> after = served(kChunkedPath);
    ASSERT_EQ(after.size(), before.size() + 2) << printed;
    EXPECT_EQ(after.back().bytes, first.compSize) << after.back().range;
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    EXPECT_FALSE(exists(kStore));
}

INSTANTIATE_TEST_SUITE_P(Runs, SecondRoundDropTest,
                         testing::Values(SecondRoundCase{"keptIndexTrusted", false},
                                         SecondRoundCase{"installedProgramChunked", true}),
                         [](const testing::TestParamInfo<SecondRoundCase>& info)
                         { return info.param.name; });

// Running out of memory while the new executable is being put together
// ends the run with the error, the threads it started joined, and not the
// program. The allocation that fails is that of the buffer a fetched chunk
// is read into, the one size nothing else asks for.
TEST_F(DeltaTest, AllocationFailingWhileAssemblingIsThrownNotFatal)
{
    installOld(oldProgram());
    publish(newProgram());
    uint64_t largest = 0, largestComp = 0;
    for (const ListedChunk& c : chunksOf(server.root() + kChunkedPath))
    {
        largest = std::max(largest, c.size);
        largestComp = std::max(largestComp, c.compSize);
    }
    ASSERT_NE(largest, largestComp);
    EXPECT_EXIT(
        {
            failNextAllocationOf(static_cast<size_t>(largestComp));
            try
            {
                run();
            }
            catch (const std::bad_alloc&)
            {
                ::_exit(0);
            }
            ::_exit(4); // nothing failed: nothing was tried
        },
        testing::ExitedWithCode(0), "");
}

// An index that is not the signed one is never acted on, even one that is a
// well-formed zchunk header: here one chunk's digest is changed and the
// header's own checksum made to match, so that only the signature tells.
TEST_F(DeltaTest, IndexThatIsNotTheSignedOneIsNeverActedOn)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    const std::string chunked = server.root() + kChunkedPath;
    const std::vector<ChunkEntry> table = chunkTable(chunked, scratch.path());
    ASSERT_GT(table.size(), 10u);

    std::string data = readFile(chunked);
    std::string digest(32, '\0');
    ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                             table[table.size() / 2].digest.c_str(), 64, nullptr, nullptr, nullptr),
              0);
    const size_t at = data.find(digest);
    ASSERT_LT(at, headerSize);
    data[at] = static_cast<char>(data[at] ^ 0x01);
    // The lead holds the SHA-256 of the rest of the header (the lead without
    // that field, then everything after it up to the end of the header).
    const std::string info = scratch.path() + "lead.txt";
    ASSERT_EQ(runCommand({"zck_read_header", chunked}, info), 0);
    const std::string text = readFile(info);
    const size_t field = text.find("Header checksum: ");
    ASSERT_NE(field, std::string::npos);
    std::string checksum(32, '\0');
    ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(checksum.data()), checksum.size(),
                             text.c_str() + field + 17, 64, nullptr, nullptr, nullptr),
              0);
    const size_t lead = data.find(checksum);
    ASSERT_LT(lead, 64u);
    const std::string covered =
        data.substr(0, lead) + data.substr(lead + 32, headerSize - lead - 32);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(&data[lead]),
                       reinterpret_cast<const unsigned char*>(covered.data()), covered.size());
    writeFile(chunked, data);
    // The control: libzck finds nothing wrong with it.
    ASSERT_EQ(runCommand({"zck_read_header", "-c", chunked}), 0);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    ASSERT_TRUE(tried.delta && tried.delta->failure) << printed;
    EXPECT_EQ(tried.delta->result, DeltaResult::Unavailable);
    EXPECT_EQ(tried.delta->failure->kind, DeltaFailure::Kind::IndexRefused);
    // The index was fetched, and nothing it lists.
    EXPECT_EQ(served(kChunkedPath).size(), 1u) << printed;
}

// A kept part of the package is resumed only for the file it came from: the
// resume names the server's validator of that file in If-Range.
class PackageValidatorTest : public DeltaTest
{
public:
    // One line of the fixture's _validators.log.
    struct Validators
    {
        std::string ifRange, etag, lastModified;
    };

    std::vector<Validators> validators(const std::string& path) const
    {
        std::vector<Validators> out;
        std::istringstream lines(readFile(server.root() + "/_validators.log"));
        for (std::string line; std::getline(lines, line);)
        {
            std::istringstream fields(line);
            std::string served;
            Validators v;
            if (std::getline(fields, served, '\t') && std::getline(fields, v.ifRange, '\t') &&
                std::getline(fields, v.etag, '\t') && std::getline(fields, v.lastModified) &&
                served == path)
                out.push_back(v);
        }
        return out;
    }

    // A first run cut off part way through the package.
    void interruptedRun()
    {
        retries = false;                     // cut off for good
        installOld("#!/bin/sh\necho old\n"); // too small for a delta
        publish(pseudoRandomBytes(2 * 1000 * 1000, 21));
        server.setRules(R"({")" + kPackagePath + R"(": {"mode": "drop", "bytes": 1200000}})");
        ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
        server.setRules("{}");
    }
};

TEST_F(PackageValidatorTest, ResumeNamesTheValidatorOfTheFileItKept)
{
    ASSERT_NO_FATAL_FAILURE(interruptedRun());
    const Validators first = validators(kPackagePath).at(0);
    EXPECT_EQ(first.ifRange, "-");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    const std::vector<Served> requests = served(kPackagePath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=1200000-");
    EXPECT_EQ(requests[1].status, 206);
    const std::string sent = validators(kPackagePath).at(1).ifRange;
    EXPECT_TRUE(sent == first.etag || sent == first.lastModified)
        << "If-Range: " << sent << "; the kept part's reply had ETag " << first.etag
        << ", Last-Modified " << first.lastModified;
}

TEST_F(PackageValidatorTest, RepublishedPackageCostsOneRequestAnsweredWhole)
{
    ASSERT_NO_FATAL_FAILURE(interruptedRun());
    // The same signed size and version, so the kept part still looks like
    // this release's beginning and is offered to the server.
    std::string program = pseudoRandomBytes(2 * 1000 * 1000, 21);
    program[10] = static_cast<char>(program[10] ^ 0x01);
    ASSERT_EQ(compress(program).size(), compress(pseudoRandomBytes(2 * 1000 * 1000, 21)).size());
    publish(program);
    // Later than the kept part's, by more than an HTTP date's resolution.
    const std::string file = server.root() + kPackagePath;
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(this->file("quorvanegamesbrowser") == program);
    const std::vector<Served> requests = served(kPackagePath);
    ASSERT_EQ(requests.size(), 2u) << printed; // the interrupted one, then one whole
    EXPECT_EQ(requests[1].range, "bytes=1200000-");
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(requests[1].bytes, readFile(file).size());
    EXPECT_NE(validators(kPackagePath).at(1).ifRange, "-");
}

// --- interrupted transfers ------------------------------------------------

// The fixture's ETag of a served file, as If-Range repeats it ('_' for ' ').
std::string etagOf(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, "\"%llx-%llx\"",
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_size));
    return text;
}

// The file offset where a multipart/byteranges reply to rangeHeader, as the
// fixture builds it, stops when only its first `cut` bytes are sent.
uint64_t stoppedAt(const std::string& rangeHeader, uint64_t fileSize, uint64_t cut)
{
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    std::istringstream specs(rangeHeader.substr(6));
    for (std::string spec; std::getline(specs, spec, ',');)
        spans.emplace_back(std::stoull(spec), std::stoull(spec.substr(spec.find('-') + 1)));
    if (spans.size() == 1)
        return spans[0].first + cut;
    uint64_t at = 0;
    for (const auto& [first, last] : spans)
    {
        at += ("\r\n--00000000000000000042\r\nContent-Type: application/octet-stream\r\n"
               "Content-Range: bytes " +
               std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(fileSize) +
               "\r\n\r\n")
                  .size();
        if (at >= cut)
            return first;
        if (at + (last - first + 1) > cut)
            return first + (cut - at);
        at += last - first + 1;
    }
    return 0;
}

// One connection dropped at 60 % of what a path sends: retried in the same
// run from the byte where it stopped, with the first reply's validator, for
// barely more bytes than a clean update.
struct DropCase
{
    const char* name;
    bool delta;
};

class DropRetryTest : public DeltaTest, public testing::WithParamInterface<DropCase>
{
};

TEST_P(DropRetryTest, SameRunEndsUpdatedForAFewPercentMore)
{
    const DropCase& c = GetParam();
    const std::string program = c.delta ? newProgram() : pseudoRandomBytes(2000000, 31);
    // Too small an installed program for a delta: the package path alone.
    installOld(c.delta ? oldProgram() : "#!/bin/sh\necho old\n");
    publish(program);
    const std::string path = c.delta ? kChunkedPath : kPackagePath;

    // A clean update's bytes, measured the same way.
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    const uint64_t clean = bytesSent(path);
    const std::vector<Reply> cleanReplies = replies(path);
    ASSERT_EQ(cleanReplies.size(), c.delta ? 2u : 1u);
    const uint64_t cut = cleanReplies.back().sent * 6 / 10;
    installOld(c.delta ? oldProgram() : "#!/bin/sh\necho old\n");
    std::remove((server.root() + "/_replies.log").c_str());
    std::remove((server.root() + "/_ranges.log").c_str());

    // The index is the chunked form's first request; the chunks its second.
    server.setRules(R"({")" + path + R"(": {"mode": "drop", "bytes": )" + std::to_string(cut) +
                    R"(, "after": )" + (c.delta ? "1" : "0") + R"(, "times": 1}})");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_NE(printed.find("The transfer broke off; trying again in"), std::string::npos)
        << printed;
    // No fallback to the whole package on the delta path.
    if (c.delta)
    {
        EXPECT_EQ(bytesSent(kPackagePath), 0u);
    }
    const std::vector<Reply> got = replies(path);
    ASSERT_EQ(got.size(), cleanReplies.size() + 1);
    const Reply& retry = got.back();
    EXPECT_EQ(retry.status, 206);
    EXPECT_EQ(retry.ifRange, etagOf(server.root() + path));
    // From the byte where it stopped, not the file's start.
    const std::vector<Served> asked = served(path);
    const uint64_t first = std::stoull(asked.back().range.substr(6));
    const uint64_t fileSize = readFile(server.root() + path).size();
    EXPECT_EQ(first, c.delta ? stoppedAt(asked[asked.size() - 2].range, fileSize, cut) : cut);
    EXPECT_LE(bytesSent(path), clean + clean / 20) << "clean " << clean;
}

INSTANTIATE_TEST_SUITE_P(Paths, DropRetryTest,
                         testing::Values(DropCase{"package", false}, DropCase{"delta", true}),
                         [](const testing::TestParamInfo<DropCase>& info)
                         { return info.param.name; });

// A run killed halfway leaves the part and its stamp; the next run asks for
// the rest only, under the server's own validator.
TEST_F(DeltaTest, KilledRunIsResumedByTheNextForTheRestOnly)
{
    installOld("#!/bin/sh\necho old\n");
    const std::string program = pseudoRandomBytes(2000000, 32);
    publish(program);
    const uint64_t packageSize = compress(program).size();
    server.setRules(R"({")" + kPackagePath + R"(": {"mode": "slow", "rate": 400000}})");
    const std::string part = install.path() + "qglatest.gz";

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        testing::internal::CaptureStdout();
        DownloadThread worker(&channel,
                              testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 2));
        worker.runUpdate();
        ::_exit(0);
    }
    uint64_t partBytes = 0;
    for (int i = 0; i < 500 && partBytes < packageSize / 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        partBytes = fileExists(part) ? readFile(part).size() : 0;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    partBytes = readFile(part).size();
    ASSERT_GT(partBytes, packageSize / 3);
    ASSERT_LT(partBytes, packageSize);
    EXPECT_TRUE(exists(".qglatest.gz.part"));
    // The server notes what it sent once its writes fail.
    for (int i = 0; i < 500 && replies(kPackagePath).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    const std::vector<Reply> got = replies(kPackagePath);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, 206);
    EXPECT_EQ(got[1].ifRange, etagOf(server.root() + kPackagePath));
    EXPECT_EQ(served(kPackagePath).back().range, "bytes=" + std::to_string(partBytes) + "-");
    EXPECT_LE(bytesSent(kPackagePath), packageSize + packageSize / 10);
    EXPECT_FALSE(exists("qglatest.gz"));
    EXPECT_FALSE(exists(".qglatest.gz.part"));
}

// Dropped for good at 60 %, then a run whose resume is refused, then one that
// succeeds: the refusal leaves the part as it was, and the whole costs little
// more than one download.
TEST_F(DeltaTest, RefusedResumeKeepsThePartForTheNextRun)
{
    retries = false;
    installOld("#!/bin/sh\necho old\n");
    const std::string program = pseudoRandomBytes(2000000, 33);
    publish(program);
    const uint64_t packageSize = compress(program).size();
    const uint64_t cut = packageSize * 6 / 10;
    server.setRules(R"({")" + kPackagePath + R"(": {"mode": "drop", "bytes": )" +
                    std::to_string(cut) + "}}");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    const std::string kept = file("qglatest.gz");
    ASSERT_EQ(kept.size(), cut);

    for (int code : {503, 416})
    {
        server.setRules(R"({")" + kPackagePath + R"(": {"mode": "status", "code": )" +
                        std::to_string(code) + R"(, "body": "<html>not now</html>"}})");
        ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
        EXPECT_TRUE(file("qglatest.gz") == kept) << code;
        EXPECT_TRUE(exists(".qglatest.gz.part")) << code;
    }

    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(served(kPackagePath).back().range, "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(replies(kPackagePath).back().status, 206);
    EXPECT_LE(bytesSent(kPackagePath), packageSize + packageSize * 15 / 100);
}

// A release published between two runs: the kept part's validator no longer
// matches, and one request answered with the whole new package replaces it.
TEST_F(DeltaTest, RepublishedPackageCostsOneWholeReply)
{
    retries = false;
    installOld("#!/bin/sh\necho old\n");
    const std::string first = pseudoRandomBytes(2000000, 34);
    publish(first);
    server.setRules(R"({")" + kPackagePath + R"(": {"mode": "drop", "bytes": 1000000}})");
    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    const std::string oldEtag = etagOf(server.root() + kPackagePath);

    // The same size and version: the kept part looks like this release's
    // beginning until the server says otherwise.
    std::string program = first;
    program[10] ^= 0x01;
    ASSERT_EQ(compress(program).size(), compress(first).size());
    publish(program);
    const std::string served = server.root() + kPackagePath;
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), later, 0), 0);
    server.setRules("{}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    const std::vector<Reply> got = replies(kPackagePath);
    ASSERT_EQ(got.size(), 2u) << printed;
    EXPECT_EQ(got[1].ifRange, oldEtag);
    EXPECT_EQ(got[1].status, 200);
}

// A transfer that trickles is given up once it averages under the floor, and
// not retried; the index is bounded by the floor, not by the small files'
// total time.
struct TrickleCase
{
    const char* name;
    bool delta;
    int rate;          // bytes a second the server sends
    long smallSeconds; // total limit of the small files
    UpdateOutcome outcome;
};

class TrickleTest : public DeltaTest, public testing::WithParamInterface<TrickleCase>
{
};

TEST_P(TrickleTest, GivesUpUnderTheFloorOnly)
{
    const TrickleCase& c = GetParam();
    installOld(c.delta ? oldProgram() : "#!/bin/sh\necho old\n");
    publish(c.delta ? newProgram() : pseudoRandomBytes(200000, 36));
    const std::string path = c.delta ? kChunkedPath : kPackagePath;
    // On the delta path the index, its first request.
    server.setRules(R"({")" + path + R"(": {"mode": "slow", "rate": )" + std::to_string(c.rate) +
                    R"(, "times": 1}})");
    adjust = [&c](DownloadThread::Options& o)
    {
        o.transfer.limits.floorSeconds = 2;
        o.transfer.limits.floorBytesPerSecond = 1024;
        o.smallTransferSeconds = c.smallSeconds;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), c.outcome) << printed;
    const auto took = std::chrono::steady_clock::now() - start;
    // Updated by the chunks, with no whole package after a cut-off index.
    if (c.outcome == UpdateOutcome::Updated)
    {
        EXPECT_TRUE(served(kPackagePath).empty()) << printed;
    }
    if (c.outcome == UpdateOutcome::Failed)
    {
        EXPECT_NE(printed.find("slower than 1024 bytes a second over 2 s"), std::string::npos)
            << printed;
        EXPECT_LT(took, std::chrono::seconds(6));
        // Not retried, and no whole package after a trickling index.
        EXPECT_EQ(served(path).size(), 1u);
        EXPECT_EQ(served(kPackagePath).size(), c.delta ? 0u : 1u);
        if (!c.delta)
        {
            EXPECT_TRUE(exists(".qglatest.gz.part"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, TrickleTest,
    testing::Values(TrickleCase{"package", false, 300, 30, UpdateOutcome::Failed},
                    TrickleCase{"index", true, 300, 30, UpdateOutcome::Failed},
                    // Above the floor but longer than the small files' limit.
                    TrickleCase{"slowIndex", true, 4000, 1, UpdateOutcome::Updated}),
    [](const testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

TEST_F(DeltaTest, RangesAnsweredInPartAreAskedForOneByOne)
{
    installOld(oldProgram());
    const std::string program = newProgram();
    publish(program);
    server.setRules(R"({")" + kChunkedPath + R"(": {"ranges": "first"}})");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(bytesSent(kPackagePath), 0u) << printed;
    EXPECT_NE(printed.find("asking for one range at a time"), std::string::npos) << printed;
}

// Whoever can write to the install directory can put a named pipe where one of
// the updater's own files belongs. Opening a pipe waits for its other end, out
// of reach of a close request: the run must go on as without the file instead.
struct PipeCase
{
    const char* name;
    const char* file; // the pipe's name in the install directory
    bool delta;       // an installed program large enough for a delta update
    UpdateOutcome outcome;
    // Done to the install before the pipe is made.
    std::function<void(const std::string& installDir)> prepare = [](const std::string&) {};
    friend void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }
};

class PipeTest : public DeltaTest, public testing::WithParamInterface<PipeCase>
{
};

TEST_P(PipeTest, RunEndsAsWithoutTheFile)
{
    const PipeCase& c = GetParam();
    const std::string installed = c.delta ? oldProgram() : pseudoRandomBytes(1000, 22);
    const std::string program = c.delta ? newProgram() : pseudoRandomBytes(1000, 21);
    installOld(installed);
    publish(program);
    c.prepare(install.path());
    const std::string pipe = install.path() + c.file;
    std::remove(pipe.c_str());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    DownloadThread worker(&channel, testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 2));
    std::atomic<bool> ended{false};
    UpdateOutcome outcome = UpdateOutcome::Stopped;
    testing::internal::CaptureStdout();
    std::thread run(
        [&]
        {
            outcome = worker.runUpdate();
            ended = true;
        });
    const bool endedSoon = waitUntil([&] { return ended.load(); }, std::chrono::seconds(10));
    if (!endedSoon)
    {
        // Stuck on the pipe: opening its other end (and writing a line, for
        // a reader) sets the run free, so the failure is reported here
        // instead of ctest waiting for its time-out.
        worker.requestStop();
        ::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 200 && !ended; ++i)
        {
            int end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
            if (end >= 0)
            {
                (void)::write(end, "x\n", 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::close(end);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended)
        {
            std::fprintf(stderr, "the run is stuck on %s for good\n", pipe.c_str());
            std::abort();
        }
    }
    run.join();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(endedSoon) << printed;
    EXPECT_EQ(outcome, c.outcome) << printed;
    EXPECT_NE(printed.find(pipe + " is not a regular file"), std::string::npos) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") ==
                (c.outcome == UpdateOutcome::Updated ? program : installed));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PipeTest,
    testing::Values(
        // Unusable, as a malformed one is: no request reaches the server.
        PipeCase{"proxySettings", "proxy.cfg", false, UpdateOutcome::NoConnection},
        // As if never recorded: out of date.
        PipeCase{"installedVersion", "qgver-client.cfg", false, UpdateOutcome::Updated},
        // Download targets cannot be written: that transfer fails.
        PipeCase{"serversVersion", "qgver-server.cfg", false, UpdateOutcome::NoConnection},
        PipeCase{"package", "qglatest.gz", false, UpdateOutcome::Failed},
        // Beside a kept part, its stamp: the whole package is downloaded.
        PipeCase{"keptPartsStamp", ".qglatest.gz.part", false, UpdateOutcome::Updated,
                 [](const std::string& dir) { writeFile(dir + "qglatest.gz", "kept"); }},
        // Without an index kept for the installed program, it is chunked.
        PipeCase{"keptIndexSignature", ".quorvanegamesbrowser.zck.minisig", true,
                 UpdateOutcome::Updated},
        PipeCase{"keptIndex", ".quorvanegamesbrowser.zck", true, UpdateOutcome::Updated},
        // No chunks can be kept: the whole package is downloaded instead.
        PipeCase{"keptChunks", kStore, true, UpdateOutcome::Updated}),
    [](const testing::TestParamInfo<PipeCase>& info) { return info.param.name; });

} // namespace
