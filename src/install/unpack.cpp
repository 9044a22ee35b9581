/*
 * Inflates a gzip or zlib package piece by piece into a replacement file, holding one fixed output
 * buffer however large the result grows. The first two bytes decide the wrapper; after that each
 * piece goes straight through decode(), which writes every round of output before asking for more.
 * The first failure is kept in lastError, and from then on feeding, finishing and committing all
 * refuse. Once the input has ended, finish() has to run before commit().
 */
#include "install/unpack.h"

#include <isa-l/igzip_lib.h>

#include <string>
#include <vector>

namespace
{

// Big enough that writing costs nothing next to inflating, small enough that
// memory does not depend on the package.
constexpr size_t kOutputBufferBytes = 256 * 1024;

const char* inflateError(int code)
{
    switch (code)
    {
    case ISAL_INVALID_WRAPPER:
        return "it is not gzip or zlib data";
    case ISAL_UNSUPPORTED_METHOD:
        return "it uses an unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM:
        return "its checksum does not match";
    case ISAL_NEED_DICT:
        return "it needs a preset dictionary";
    default:
        return "its compressed data is corrupt";
    }
}

} // namespace

struct PackageUnpacker::Decoder
{
    inflate_state state{};
    bool started = false;
    // The first bytes, held back until the wrapper can be told apart.
    std::vector<uint8_t> head;
    std::vector<uint8_t> output = std::vector<uint8_t>(kOutputBufferBytes);
};

PackageUnpacker::PackageUnpacker(const std::string& dir, const std::string& name, mode_t mode,
                                 std::optional<uint64_t> signedSize)
    : decoder(std::make_unique<Decoder>()), out(dir, name, mode), limit(signedSize)
{
    isal_inflate_init(&decoder->state);
    if (!out.isOpen())
        fail(out.error());
}

PackageUnpacker::~PackageUnpacker() = default;

bool PackageUnpacker::fail(const std::string& what)
{
    if (lastError.empty())
        lastError = what;
    return false;
}

bool PackageUnpacker::feed(const void* data, size_t size)
{
    if (!lastError.empty())
        return false;
    consumed += size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (!decoder->started)
    {
        // gzip starts with 1f 8b; anything else must be a zlib stream, whose
        // header ISA-L checks itself.
        decoder->head.insert(decoder->head.end(), bytes, bytes + size);
        // Pieces may be of any size: if the first holds one byte and the next 500, the first call
        // decodes nothing and the second decodes all 501 together.
        if (decoder->head.size() < 2)
            return true;
        decoder->state.crc_flag =
            decoder->head[0] == 0x1f && decoder->head[1] == 0x8b ? ISAL_GZIP : ISAL_ZLIB;
        decoder->started = true;
        // Moved to a local that outlives the decode() call, because next_in points into these
        // bytes while it runs.
        std::vector<uint8_t> head = std::move(decoder->head);
        return decode(head.data(), head.size());
    }
    return decode(bytes, size);
}

bool PackageUnpacker::decode(const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    // A second gzip member or anything else after the stream would otherwise
    // be dropped silently, installing a truncated program.
    if (finished)
        return fail("QG zip has data after its end");

    inflate_state& state = decoder->state;
    // ISA-L keeps this pointer in its state, but a successful return leaves avail_in at 0, so the
    // caller may reuse its buffer between calls.
    state.next_in = const_cast<uint8_t*>(data);
    state.avail_in = static_cast<uint32_t>(size);
    for (;;)
    {
        state.next_out = decoder->output.data();
        state.avail_out = static_cast<uint32_t>(decoder->output.size());
        int rc = isal_inflate(&state);
        size_t n = decoder->output.size() - state.avail_out;
        // Compared before the write, and by a subtraction that cannot wrap, since produced never
        // passes the limit. With 300000 bytes signed and 262144 written, 37856 remain, so a round
        // that yields 37857 fails and none of it is written.
        if (limit && n > *limit - produced)
            return fail("QG zip unpacks to more than the signed " + std::to_string(*limit) +
                        " bytes");
        if (n > 0)
        {
            if (!out.write(decoder->output.data(), n))
                return fail(out.error());
            produced += n;
        }
        if (rc != ISAL_DECOMP_OK)
            return fail(std::string("QG zip cannot be unpacked: ") + inflateError(rc));
        if (state.block_state == ISAL_BLOCK_FINISH)
        {
            finished = true;
            if (state.avail_in > 0)
                return fail("QG zip has data after its end");
            return true;
        }
        // A full output buffer may mean more output is pending.
        if (state.avail_in == 0 && n < decoder->output.size())
            return true;
    }
}

bool PackageUnpacker::finish()
{
    if (!lastError.empty())
        return false;
    if (consumed == 0)
        return fail("QG zip is empty");
    // A package of a single byte also ends here: it was counted in consumed but is still held back
    // in head.
    if (!decoder->started || !finished)
        return fail("QG zip is truncated");
    if (produced == 0)
        return fail("QG zip unpacks to nothing");
    if (limit && produced != *limit)
        return fail("QG zip unpacks to " + std::to_string(produced) + " bytes, not the signed " +
                    std::to_string(*limit));
    return true;
}

bool PackageUnpacker::commit(const ReplacementFile::Check& check)
{
    // Sizes are not compared here. A result shorter than the signed size is stopped only because
    // finish() has recorded it in lastError.
    if (!lastError.empty() || !finished)
        return false;
    if (!out.commit(ReplacementFile::Durability::Synced, check))
        return fail(out.error());
    return true;
}
