#pragma once

// The signed index of the chunked form: fetched and checked before anything in
// it is trusted, and read into a fixed list of chunks. And the index kept for
// the installed version, which says where the installed program holds each
// chunk without reading it.

#include "ways/chunk.h"
#include "ways/delta.h"
#include "ways/deltafailure.h"
#include "base/scratchfile.h"
#include "trust/signature.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SignedIndex
{
    std::optional<ReleaseSignature> release;
    std::string signatureText; // kept with the index for the next update
    SignedExecutable exe;      // what the chunks must add up to
    Fd bytes;                  // a scratch file holding the index
    PackageHash hash{};        // of the index, which ties kept chunks to it
    std::vector<Chunk> chunks; // in the file's order, with their places in the new executable
    uint64_t largest = 0;      // the largest chunk, uncompressed and compressed
    uint64_t largestComp = 0;
};

// The chunked form's signature, then its index: the early bytes asked for
// beside the signature when an index is kept, the rest after it. Points
// request's later requests where the signature was found, and past the
// caches if the signature had to be.
std::optional<DeltaFailure> FetchSignedIndex(DeltaRequest& request, SignedIndex& out);

// Where the installed program holds each chunk: from the index kept for the
// installed version, else from that version's release directory (kept for the
// next time), else by chunking the program the way the publisher chunks.
std::optional<DeltaFailure> InstalledOffsets(const DeltaRequest& request, Offsets& out);

// Keeps the new version's signed index beside it, for the next update; says so
// if it cannot.
void KeepIndex(const DeltaRequest& request, const SignedIndex& index);

// The kept index of the program `executable` in installDir, and its signature.
std::string KeptIndexName(const std::string& executable);
std::string KeptIndexSignatureName(const std::string& executable);
