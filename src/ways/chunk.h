#pragma once

// A chunk of the chunked form as its signed index lists it, and the digest it
// is checked against. Each delta stage speaks of chunks by their number in
// the index; this is what the number stands for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct evp_md_ctx_st;

using Digest = std::array<uint8_t, 32>; // SHA-256

struct Chunk
{
    uint64_t start = 0; // in the chunked file
    uint64_t compSize = 0;
    uint64_t size = 0;
    Digest digest{};     // of the compressed bytes
    Digest plain{};      // of the uncompressed bytes
    uint64_t offset = 0; // in the new executable

    uint64_t end() const { return start + compSize; }
};

// Where a program holds each chunk, by ChunkKey.
using Offsets = std::unordered_map<std::string, uint64_t>;

// A chunk's name whatever program holds it: its uncompressed digest and size.
std::string ChunkKey(const Digest& plain, uint64_t size);

// libsodium's SHA-256 is portable C; libcrypto's uses the CPU's SHA
// instructions, which makes hashing every chunk of the installed program
// several times cheaper.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts a new digest.
    void reset();
    void update(const void* data, size_t size);
    // All zeros, which no chunk's digest is, if the library failed. Call
    // reset() before the next digest.
    Digest finish();

private:
    evp_md_ctx_st* context;
    bool failed = false;
};

Digest Sha256Of(const void* data, size_t size);
