// The store of verified chunks on its own: fed the bytes of a chunked file at
// their offsets, it keeps only chunks that match their digests, and what it
// keeps survives a drop, a kill and a second round for the next run.

#include "ways/chunkstore.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zstd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace qgtest;

namespace
{

constexpr uint64_t kHeaderBytes = 1000;
constexpr uint64_t kTagBytes = sizeof(PackageHash);

// A chunked file: a stand-in for its index, then each chunk a zstd frame of
// its own, as the publisher writes them.
struct Chunked
{
    std::vector<Chunk> chunks;
    std::string bytes;

    std::string of(size_t i) const { return bytes.substr(chunks[i].start, chunks[i].compSize); }
};

Chunked makeChunked(size_t count)
{
    Chunked out;
    out.bytes.assign(kHeaderBytes, 'h');
    uint64_t offset = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const std::string plain = pseudoRandomBytes(3000 + 500 * i, static_cast<unsigned>(i + 1)) +
                                  std::string(4000, static_cast<char>('a' + i));
        std::string packed(ZSTD_compressBound(plain.size()), '\0');
        packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
        Chunk c;
        c.start = out.bytes.size();
        c.compSize = packed.size();
        c.size = plain.size();
        c.digest = Sha256Of(packed.data(), packed.size());
        c.plain = Sha256Of(plain.data(), plain.size());
        c.offset = offset;
        offset += c.size;
        out.chunks.push_back(c);
        out.bytes += packed;
    }
    return out;
}

PackageHash tagOf(uint8_t b)
{
    PackageHash tag;
    tag.fill(b);
    return tag;
}

class ChunkStoreTest : public testing::Test
{
protected:
    ChunkStoreTest() : chunked(makeChunked(4)), path(dir.path() + ChunkStoreName(2)) {}

    uint64_t storeSize() const
    {
        struct stat st
        {
        };
        return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    // Feeds the chunked file's bytes first to last, in one piece.
    std::optional<DeltaFailure> feed(ChunkStore& store, uint64_t first, uint64_t last)
    {
        return store.feed(first, chunked.bytes.data() + first, static_cast<size_t>(last - first),
                          record);
    }

    std::vector<size_t> storedChunks() const
    {
        std::vector<size_t> out;
        for (const ChunkStore::Stored& s : stored)
            out.push_back(s.chunk);
        return out;
    }

    static std::vector<size_t> keptChunks(const ChunkStore& store)
    {
        std::vector<size_t> out;
        for (const ChunkStore::Stored& s : store.kept())
            out.push_back(s.chunk);
        return out;
    }

    TempDir dir;
    const Chunked chunked;
    const std::string path;
    const std::vector<size_t> all{0, 1, 2, 3};
    std::vector<ChunkStore::Stored> stored;
    const ChunkStore::Sink record = [this](const ChunkStore::Stored& s)
    {
        stored.push_back(s);
        return std::optional<DeltaFailure>();
    };
};

TEST_F(ChunkStoreTest, EmitsEachChunkOnceVerifiedWhereverTheBytesAreCut)
{
    ChunkStore store(path, chunked.chunks);
    ASSERT_FALSE(store.open(tagOf(1), all));
    EXPECT_TRUE(store.kept().empty());
    // Bytes of the index before the first chunk, then pieces of 777 bytes
    // that cut chunks anywhere.
    for (uint64_t at = 0; at < chunked.bytes.size(); at += 777)
        ASSERT_FALSE(feed(store, at, std::min<uint64_t>(at + 777, chunked.bytes.size())));
    EXPECT_EQ(storedChunks(), all);
    uint64_t at = kTagBytes;
    for (const ChunkStore::Stored& s : stored)
    {
        EXPECT_EQ(s.at, at) << "chunk " << s.chunk;
        std::string back(chunked.chunks[s.chunk].compSize, '\0');
        ASSERT_TRUE(store.read(s.at, back.data(), back.size()));
        EXPECT_TRUE(back == chunked.of(s.chunk)) << "chunk " << s.chunk;
        at += chunked.chunks[s.chunk].compSize;
    }
    EXPECT_EQ(store.nextChunk(), nullptr);
    EXPECT_EQ(storeSize(), at);
}

// Bytes stop in the middle of chunk 2: the store ends after chunk 1, whether
// the run cuts the torn chunk off itself and asks again from its start, or is
// killed and the next run finds the torn bytes on disk.
TEST_F(ChunkStoreTest, TornChunkIsNeverKept)
{
    const Chunk& torn = chunked.chunks[2];
    const uint64_t verified = kTagBytes + chunked.chunks[0].compSize + chunked.chunks[1].compSize;
    {
        ChunkStore store(path, chunked.chunks);
        ASSERT_FALSE(store.open(tagOf(1), all));
        ASSERT_FALSE(feed(store, 0, torn.start + torn.compSize / 2));
        EXPECT_EQ(storedChunks(), (std::vector<size_t>{0, 1}));
        EXPECT_EQ(store.resumeAt(), torn.start + torn.compSize / 2);

        ASSERT_FALSE(store.dropPartial());
        EXPECT_EQ(storeSize(), verified);
        EXPECT_EQ(store.resumeAt(), torn.start);
        // Asked again from the chunk's start, it completes.
        ASSERT_FALSE(feed(store, torn.start, torn.end()));
        EXPECT_EQ(storedChunks(), (std::vector<size_t>{0, 1, 2}));

        // Killed in the middle of chunk 3: its bytes stay on disk.
        ASSERT_FALSE(feed(store, chunked.chunks[3].start, chunked.chunks[3].start + 100));
        EXPECT_GT(storeSize(), verified + torn.compSize);
    }
    ChunkStore next(path, chunked.chunks);
    ASSERT_FALSE(next.open(tagOf(1), all));
    EXPECT_EQ(keptChunks(next), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(next.keptBytes(), verified + torn.compSize - kTagBytes);
    EXPECT_EQ(storeSize(), verified + torn.compSize);
    EXPECT_EQ(next.pending(), (std::vector<size_t>{3}));
    EXPECT_EQ(next.resumeAt(), chunked.chunks[3].start);
}

// A chunk that does not match its digest is refused and never kept, whether
// it arrives spoilt or is spoilt on disk before the next run; so is a store
// made for another index.
TEST_F(ChunkStoreTest, SpoiltChunkIsNeverKept)
{
    const uint64_t first = kTagBytes + chunked.chunks[0].compSize;
    {
        ChunkStore store(path, chunked.chunks);
        ASSERT_FALSE(store.open(tagOf(1), all));
        std::string spoilt = chunked.bytes;
        spoilt[chunked.chunks[1].start + 5] ^= 0x20;
        std::optional<DeltaFailure> failure =
            store.feed(0, spoilt.data(), chunked.chunks[2].start, record);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, DeltaFailure::Kind::ChunkMismatch);
        EXPECT_FALSE(failure->link);
        EXPECT_EQ(storedChunks(), (std::vector<size_t>{0}));
        EXPECT_EQ(storeSize(), first);
    }
    {
        ChunkStore store(path, chunked.chunks);
        ASSERT_FALSE(store.open(tagOf(1), all));
        EXPECT_EQ(keptChunks(store), (std::vector<size_t>{0}));
        ASSERT_FALSE(feed(store, chunked.chunks[1].start, chunked.bytes.size()));
        EXPECT_EQ(storeSize(), kTagBytes + chunked.bytes.size() - kHeaderBytes);
    }
    // Chunk 2 spoilt on disk: the next run keeps what comes before it only.
    {
        std::string onDisk = readFile(path);
        onDisk[first + chunked.chunks[1].compSize + 9] ^= 0x01;
        writeFile(path, onDisk);
    }
    {
        ChunkStore store(path, chunked.chunks);
        ASSERT_FALSE(store.open(tagOf(1), all));
        EXPECT_EQ(keptChunks(store), (std::vector<size_t>{0, 1}));
        EXPECT_EQ(store.pending(), (std::vector<size_t>{2, 3}));
        EXPECT_EQ(storeSize(), first + chunked.chunks[1].compSize);
    }
    // Another index's store starts over under the new tag.
    ChunkStore store(path, chunked.chunks);
    ASSERT_FALSE(store.open(tagOf(2), all));
    EXPECT_TRUE(store.kept().empty());
    EXPECT_EQ(store.pending(), all);
    const std::string tag = readFile(path);
    EXPECT_EQ(tag, std::string(kTagBytes, '\2'));
}

// Chunks 0 and 2 were to come from the installed program; a first round
// stores 1 and 3. Chunk 0 then fails its check when copied and a second
// round, after them in the store, is interrupted. The next run wants 0 before
// the others in the file's order, and still gets the first round's chunks
// back, whether the interrupted round cut its torn chunk off or was killed.
struct SecondRoundCase
{
    const char* name;
    bool killed;
    friend void PrintTo(const SecondRoundCase& c, std::ostream* os) { *os << c.name; }
};

class ChunkStoreSecondRoundTest : public ChunkStoreTest,
                                  public testing::WithParamInterface<SecondRoundCase>
{
};

TEST_P(ChunkStoreSecondRoundTest, KeepsTheFirstRoundsChunks)
{
    const Chunk& second = chunked.chunks[0];
    {
        ChunkStore store(path, chunked.chunks);
        ASSERT_FALSE(store.open(tagOf(1), {1, 3}));
        ASSERT_FALSE(feed(store, chunked.chunks[1].start, chunked.bytes.size()));
        ASSERT_EQ(storedChunks(), (std::vector<size_t>{1, 3}));
        ASSERT_EQ(store.nextChunk(), nullptr);

        store.expect({0});
        EXPECT_EQ(store.pending(), (std::vector<size_t>{0}));
        ASSERT_FALSE(feed(store, second.start, second.start + second.compSize / 2));
        if (!GetParam().killed)
        {
            ASSERT_FALSE(store.dropPartial());
        }
    }
    ChunkStore next(path, chunked.chunks);
    ASSERT_FALSE(next.open(tagOf(1), {0, 1, 3}));
    EXPECT_EQ(keptChunks(next), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(next.keptBytes(), chunked.chunks[1].compSize + chunked.chunks[3].compSize);
    EXPECT_EQ(next.pending(), (std::vector<size_t>{0}));
    ASSERT_FALSE(feed(next, 0, second.end()));
    EXPECT_EQ(next.nextChunk(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, ChunkStoreSecondRoundTest,
                         testing::Values(SecondRoundCase{"dropped", false},
                                         SecondRoundCase{"killed", true}),
                         [](const testing::TestParamInfo<SecondRoundCase>& info)
                         { return info.param.name; });

// A chunk that verifies stays in the store even when what it is handed to
// refuses it: the refusal ends the feed, and the store is the caller's to drop.
TEST_F(ChunkStoreTest, RefusalOfTheSinkEndsTheFeedAfterTheChunkIsKept)
{
    ChunkStore store(path, chunked.chunks);
    ASSERT_FALSE(store.open(tagOf(1), all));
    const ChunkStore::Sink refuse = [](const ChunkStore::Stored&)
    {
        DeltaFailure failure{DeltaFailure::Kind::HashMismatch};
        failure.spoilsStore = true;
        return std::optional<DeltaFailure>(failure);
    };
    std::optional<DeltaFailure> failure =
        store.feed(0, chunked.bytes.data(), chunked.bytes.size(), refuse);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, DeltaFailure::Kind::HashMismatch);
    EXPECT_TRUE(failure->spoilsStore);
    EXPECT_EQ(storeSize(), kTagBytes + chunked.chunks[0].compSize);
    store.remove();
    EXPECT_FALSE(fileExists(path));
}

// A full disk: what the store could not finish is given back, verified
// chunks stay for the next run. The store's directory is a tmpfs of `pages`
// pages in a mount namespace of the child's own (so root, as CI has).
struct FullDiskCase
{
    const char* name;
    bool fillFirst;       // the disk is full before the store is opened
    size_t chunksThatFit; // verified chunks the store ends with
    bool storeLeft;
};

class ChunkStoreFullDiskTest : public ChunkStoreTest,
                               public testing::WithParamInterface<FullDiskCase>
{
};

TEST_P(ChunkStoreFullDiskTest, KeepsOnlyWhatTheNextRunCanResume)
{
    const FullDiskCase& c = GetParam();
    constexpr uint64_t kPage = 4096;
    // Room for the tag and chunk 0, not for chunk 1 as well.
    const uint64_t pages = (kTagBytes + chunked.chunks[0].compSize + kPage - 1) / kPage;
    ASSERT_GT(kTagBytes + chunked.chunks[0].compSize + chunked.chunks[1].compSize, pages * kPage);
    TempDir scratch;
    const std::string result = scratch.path() + "result";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const std::string size = "size=" + std::to_string(pages * kPage);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
            ::_exit(77);
        if (c.fillFirst)
            writeFile(dir.path() + "filler", std::string(pages * kPage, 'f'));
        ChunkStore store(path, chunked.chunks);
        std::optional<DeltaFailure> failure = store.open(tagOf(1), all);
        if (!failure)
            failure = feed(store, 0, chunked.bytes.size());
        std::string seen = failure ? std::to_string(static_cast<int>(failure->kind)) : "none";
        seen += "\n" + std::to_string(storedChunks().size()) + "\n" +
                (fileExists(path) ? std::to_string(storeSize()) : "gone");
        writeFile(result, seen);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::istringstream lines(readFile(result));
    std::string kind, verified, left;
    std::getline(lines, kind);
    std::getline(lines, verified);
    std::getline(lines, left);
    EXPECT_EQ(kind, std::to_string(static_cast<int>(DeltaFailure::Kind::CannotWriteStore)));
    EXPECT_EQ(verified, std::to_string(c.chunksThatFit));
    uint64_t kept = kTagBytes;
    for (size_t i = 0; i < c.chunksThatFit; ++i)
        kept += chunked.chunks[i].compSize;
    EXPECT_EQ(left, c.storeLeft ? std::to_string(kept) : "gone");
}

INSTANTIATE_TEST_SUITE_P(NoSpace, ChunkStoreFullDiskTest,
                         testing::Values(
                             // Not even the tag fits: an empty store resumes nothing.
                             FullDiskCase{"fullBeforeTheStore", true, 0, false},
                             // The first chunk fits, the second is cut off where the disk filled.
                             FullDiskCase{"fullAfterAChunk", false, 1, true}),
                         [](const testing::TestParamInfo<FullDiskCase>& info)
                         { return info.param.name; });

TEST(ChunkStoreNameTest, NamesEveryVersionsStoreAndNothingElse)
{
    EXPECT_EQ(ChunkStoreName(2), ".qglatest-2.zck.part");
    EXPECT_TRUE(IsChunkStoreName(ChunkStoreName(3.5)));
    for (const char* other : {".qglatest-.zck.part", "qglatest-2.zck.part", ".qglatest-2.zck",
                              ".qglatest.gz.part", ".quorvanegamesbrowser.zck"})
        EXPECT_FALSE(IsChunkStoreName(other)) << other;
}

} // namespace
