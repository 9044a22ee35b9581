#pragma once

// The new executable put together in its unnamed replacement while the chunks
// it lacks download: one thread copies and checks the chunks the installed
// program holds, another reads the file back from its start as far as every
// chunk is in place and hashes it, so on a slow link little is left to do once
// the last chunk arrives. It gets the program's name only once every chunk
// matched the index and the whole its signed hash.

#include "ways/chunk.h"
#include "ways/chunkstore.h"
#include "ways/deltafailure.h"
#include "ways/deltaplan.h"
#include "install/replacementfile.h"
#include "base/scratchfile.h"
#include "trust/signature.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Cancellation;
class InOrderHash;
struct ZSTD_DCtx_s;

class Assembly
{
public:
    // chunks: the signed index's, which outlive the assembly. A close request
    // on cancellation stops the copy.
    Assembly(const std::string& installDir, const std::string& executable,
             const std::vector<Chunk>& chunks, const Cancellation* cancellation);
    // Stops and joins both threads; a replacement not committed goes.
    ~Assembly();
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;

    // Starts the hash of the whole and the copy of the reused chunks.
    std::optional<DeltaFailure> start(const std::vector<Reuse>& reused);

    // Puts a chunk the store holds in its place, checked against the index
    // once more as it is read back and unpacked. A chunk that fails the check
    // spoils the store. The download may call this on any one thread.
    std::optional<DeltaFailure> placeStored(const ChunkStore& store, const ChunkStore::Stored& at);

    // Waits for the copy of the reused chunks. mismatched: the chunks that
    // did not match and must be fetched after all.
    std::optional<DeltaFailure> waitForCopy(std::vector<size_t>& mismatched);

    // Gives the new executable its name once every chunk is in place and the
    // whole matches its signed hash; one that does not spoils the store.
    std::optional<DeltaFailure> finish(const PackageHash& signedHash);

private:
    struct Copied
    {
        std::vector<size_t> mismatched; // chunk numbers
        bool failed = false;            // the new executable could not be written
        bool stopped = false;
    };
    void copyReused(const std::vector<Reuse>& reused, uint64_t largest);
    void stopCopy();

    const std::string installDir;
    const std::string executable;
    const std::vector<Chunk>& chunks;
    const Cancellation* const cancellation;
    ReplacementFile out;
    Fd in; // the installed executable
    bool committed = false;
    std::unique_ptr<InOrderHash> hash;
    // Fetched chunks are read back and unpacked here, one at a time.
    std::mutex placing;
    std::unique_ptr<ZSTD_DCtx_s, size_t (*)(ZSTD_DCtx_s*)> zstd;
    std::vector<char> plain;
    std::vector<char> packed;
    // The copy, whose thread owns `copied` until it is joined.
    std::atomic<bool> stop{false};
    Copied copied;
    std::thread copier;
};
