#pragma once

// What a stage of a delta update gives back when the update cannot go on.

#include <cstdint>
#include <optional>
#include <string>

struct DeltaFailure
{
    enum class Kind
    {
        // The release's signature
        Declined, // the caller said no to the release: nothing failed
        SignatureNotDownloaded,
        NoChunkedForm,       // status: the signature's reply
        SignatureRefused,    // detail: the signature's check
        AnotherKey,          // detail: made by a key this build does not trust
        ExecutableNotStated, // detail: the signature states no single executable
        IndexTooLarge,       // size: the most an index may be

        // The new version's index
        IndexNotDownloaded,
        NoScratchFile, // detail: the system's error
        CannotWriteIndex,
        RangesIgnored,   // the server answered a Range request with all of it
        IndexStatus,     // status
        OtherRange,      // the server sent another range than the index
        IndexRefused,    // detail: the check of its bytes against the signature
        IndexUnreadable, // cannot read it back from its temporary file
        NotZchunk,       // detail: libzck's error
        IndexWrongSize,  // not the size its signature states
        NotSha256,       // chunk digests of another kind
        HasDictionary,
        ChunksOutOfOrder,  // out of order or out of bounds
        LacksPlainDigests, // no digests of the uncompressed chunks
        IndexSumWrong,     // size: what its chunks add up to; against: the signed size

        // The installed program
        InstalledIndexNotDownloaded,
        InstalledUnreadable,
        CannotChunkInstalled, // detail: libzck's error
        StoppedChunking,
        NotWorthIt, // reused, size: what chunks would cost; against: the package

        // The chunks
        CannotKeepChunks, // file, detail: the system's error
        CannotWriteStore, // file
        ChunkRequestFailed,
        ChunkStatus,   // status
        RangeLeftOut,  // the server left out part of a range
        RangesNotSaid, // a multipart reply that does not say which ranges it holds
        RangeRefused,  // detail: what was wrong with the reply to one range
        ScratchUnreadable,
        KeptChunkSpoilt,
        NoDecompress,
        ChunkMismatch, // a chunk does not match the signed index

        // Putting the new program together
        CannotWriteProgram, // detail: the replacement file's error
        OutOfMemory,
        StoppedCopying,
        NotPutTogether,
        HashMismatch, // the whole does not match its signed hash
    };

    explicit DeltaFailure(Kind kind) : kind(kind) {}

    Kind kind;
    // What the line names beside the kind, where it does (see above).
    std::string detail;
    std::string file;
    long status = 0;
    uint64_t size = 0;
    uint64_t against = 0;
    uint64_t reused = 0;
    // The link failed even after retries, not the server: the whole package
    // would fare no better, so the run fails instead of fetching it.
    bool link = false;
    // A chunk kept in the store turned out to be no good: the store must go.
    bool spoilsStore = false;

    static DeltaFailure withDetail(Kind kind, std::string detail)
    {
        DeltaFailure out{kind};
        out.detail = std::move(detail);
        return out;
    }
    static DeltaFailure withStatus(Kind kind, long status)
    {
        DeltaFailure out{kind};
        out.status = status;
        return out;
    }
};

// The reason as the diagnostic line gives it.
std::string Describe(const DeltaFailure& failure);

// A size as the delta update's lines give it: "840.2 KB", "3.1 MB".
std::string Megabytes(uint64_t bytes);

// The first failure of a step whose transfers report through callbacks, and
// whether the link failed on the way.
class FirstFailure
{
public:
    // False, for a callback to return.
    bool fail(const DeltaFailure& failure)
    {
        if (!first)
            first = failure;
        return false;
    }
    bool fail(DeltaFailure::Kind kind) { return fail(DeltaFailure{kind}); }
    void linkFailed() { link = true; }
    bool failed() const { return first.has_value(); }
    std::optional<DeltaFailure> result() const
    {
        std::optional<DeltaFailure> out = first;
        if (out && link)
            out->link = true;
        return out;
    }

private:
    std::optional<DeltaFailure> first;
    bool link = false;
};
