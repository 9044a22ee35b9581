#pragma once

// The file of verified chunks an interrupted delta update leaves for the next
// run: the hash of the signed index it belongs to, then the compressed bytes
// of chunks, each a zstd frame of its own. Only verified chunks are ever in
// it, so whatever stops a run (a drop, a kill, the power) leaves a store that
// the next run can trust as far as its chunks still match the index.
//
// A first round stores chunks in the chunked file's order and a second round,
// for reused chunks that failed their check, after those; so a kept chunk is
// told by its frame's size and digest, not by its place.

#include "ways/chunk.h"
#include "ways/deltafailure.h"
#include "base/scratchfile.h"
#include "trust/signature.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The store's file name in the install directory for a version, and whether
// a name is that of any version's store.
std::string ChunkStoreName(double version);
bool IsChunkStoreName(const std::string& name);

class ChunkStore
{
public:
    // A verified chunk in the store: its number in the index, and where its
    // compressed bytes start in the store.
    struct Stored
    {
        size_t chunk = 0;
        uint64_t at = 0;
    };
    // Told of each chunk once it is verified and in the store; a failure ends
    // the feed that completed it.
    using Sink = std::function<std::optional<DeltaFailure>(const Stored&)>;

    // chunks: the signed index's, which outlive the store.
    ChunkStore(std::string path, const std::vector<Chunk>& chunks);

    // Opens or creates the file. If it belongs to the index whose hash is
    // tag, the chunks among `wanted` that it holds intact are kept and the
    // rest cut off; otherwise it starts over. The wanted chunks it lacks are
    // expected next, in the order given.
    std::optional<DeltaFailure> open(const PackageHash& tag, const std::vector<size_t>& wanted);

    // The chunks a previous run left, in the store's order, and their bytes.
    const std::vector<Stored>& kept() const { return keptChunks; }
    uint64_t keptBytes() const { return keptSize; }

    // More chunks to receive once those expected so far are in.
    void expect(const std::vector<size_t>& more);
    // The expected chunks not yet verified, in order.
    std::vector<size_t> pending() const;
    // The next chunk expected, nullptr once all are in; and the byte of the
    // chunked file where its bytes go on.
    const Chunk* nextChunk() const;
    std::optional<uint64_t> resumeAt() const;

    // Bytes of the chunked file from `offset` on. Those of the chunk expected
    // next are stored; each that completes is checked against its digest,
    // kept and handed to sink, or cut off again. Bytes before the next chunk
    // (gaps fetched along, bytes already had) are skipped; bytes beyond it
    // mean the server left some out.
    std::optional<DeltaFailure> feed(uint64_t offset, const char* data, size_t size,
                                     const Sink& sink);
    // Cuts off a chunk received in part: the store ends after the last
    // verified one, and the chunk is expected from its start again.
    std::optional<DeltaFailure> dropPartial();

    std::optional<DeltaFailure> sync();
    // n bytes of the store from `at`.
    bool read(uint64_t at, void* out, size_t n) const;
    // Closes and deletes the file: its chunks are in place, or no good.
    void remove();

    const std::string& path() const { return file; }
    const std::vector<Chunk>& index() const { return chunks; }

private:
    std::optional<DeltaFailure> cannotWrite() const;
    void findKept(std::vector<size_t>& wanted);

    const std::string file;
    const std::vector<Chunk>& chunks;
    Fd fd;
    std::vector<Stored> keptChunks;
    uint64_t keptSize = 0;
    // The chunks to receive, and how far: expected[next] is the one under
    // way, `received` bytes of it are written after `end`.
    std::vector<size_t> expected;
    size_t next = 0;
    uint64_t received = 0;
    uint64_t end = 0; // after the last verified chunk
    Sha256 hash;
};
