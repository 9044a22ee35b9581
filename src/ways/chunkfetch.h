#pragma once

// The chunks a delta update lacks, fetched with Range requests into the chunk
// store: several ranges a request where the server sends them, else one range
// a request for the rest of the run, a few at once over HTTP/2 and one after
// another over HTTP/1.1. Each request is retried from the byte where it
// stopped.

#include "ways/chunkstore.h"
#include "ways/deltafailure.h"
#include "ways/deltaplan.h"
#include "net/transfer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct ChunkSource
{
    std::string url; // the chunked form
    std::string installDir;
    TransferOptions transfer;
    // The progress strip's reporter, for a round of this many bytes.
    std::function<ProgressCallback(uint64_t total)> progress;
};

class ChunkFetch
{
public:
    explicit ChunkFetch(ChunkSource source) : source(std::move(source)) {}

    // The ranges that cover every chunk the store still expects.
    std::vector<Range> plan(const ChunkStore& store) const;

    // The body bytes a first round for `wanted` (chunk numbers, in the file's
    // order) would bring from a server that sends several ranges a request:
    // the ranges with the gaps fetched along, each part's boundary and header
    // lines, and the fields of each request and its reply.
    static uint64_t Cost(const std::vector<Chunk>& chunks, const std::vector<size_t>& wanted);

    // Asks for ranges (from plan) until the store holds every chunk it
    // expects, each handed to sink once verified; then flushes the store.
    std::optional<DeltaFailure> round(ChunkStore& store, std::vector<Range> ranges,
                                      const ChunkStore::Sink& sink);

private:
    // How a server turned down a request for several ranges that it would
    // answer one range at a time.
    enum class SeveralRefused
    {
        No,
        WholeFile, // 200
        InPart,    // 206 with the first ranges only
        Status416, // although every range lies inside the file
    };

    std::optional<DeltaFailure> requestRanges(ChunkStore& store, const std::vector<Range>& ranges,
                                              const ChunkStore::Sink& sink,
                                              SeveralRefused& refused);
    std::optional<DeltaFailure> requestEach(ChunkStore& store, const std::vector<Range>& ranges,
                                            const ChunkStore::Sink& sink);

    const ChunkSource source;
    uint64_t toFetch = 0; // in this round's ranges
    uint64_t onWire = 0;  // body bytes of every request so far
    // Learnt from the server's answer to several ranges, for the rest of the
    // run: it is never asked for several again.
    bool oneAtATime = false;
    // Its connection carries requests side by side (HTTP/2).
    bool multiplexed = false;
};
