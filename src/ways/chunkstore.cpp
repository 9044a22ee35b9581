#include "ways/chunkstore.h"

#include "base/fullio.h"
#include "base/globals.h"
#include "install/localfile.h"
#include "base/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace
{

// "." + kPrefix + version + kSuffix.
const char kPrefix[] = ".qglatest-";
const char kSuffix[] = ".zck.part";
constexpr size_t kReadBytes = 256 * 1024;

} // namespace

std::string ChunkStoreName(double version)
{
    return kPrefix + FormatVersion(version) + kSuffix;
}

bool IsChunkStoreName(const std::string& name)
{
    const size_t prefix = std::strlen(kPrefix);
    const size_t suffix = std::strlen(kSuffix);
    return name.size() > prefix + suffix && name.compare(0, prefix, kPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

ChunkStore::ChunkStore(std::string path, const std::vector<Chunk>& chunks)
    : file(std::move(path)), chunks(chunks)
{
}

std::optional<DeltaFailure> ChunkStore::cannotWrite() const
{
    // On a full disk only verified chunks are worth their space: a store
    // without any resumes nothing, and the torn end of one is cut off.
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT)
    {
        if (end <= PackageHash().size())
            ::unlink(file.c_str());
        else if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0)
            DiagnosticLine("ERROR:  cannot truncate " + file);
    }
    DeltaFailure failure{DeltaFailure::Kind::CannotWriteStore};
    failure.file = file;
    return failure;
}

std::optional<DeltaFailure> ChunkStore::open(const PackageHash& tag,
                                             const std::vector<size_t>& wanted)
{
    fd = Fd(OpenLocalFile(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
    {
        DeltaFailure failure =
            DeltaFailure::withDetail(DeltaFailure::Kind::CannotKeepChunks, std::strerror(errno));
        failure.file = file;
        return failure;
    }
    keptChunks.clear();
    expected = wanted;
    next = 0;
    received = 0;
    PackageHash had{};
    end = tag.size();
    if (ReadAll(fd.get(), had.data(), had.size()) && had == tag)
        findKept(expected);
    // Another release's chunks, or none yet.
    else if (::ftruncate(fd.get(), 0) != 0 ||
             ::pwrite(fd.get(), tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size()))
        return cannotWrite();
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0)
        return cannotWrite();
    keptSize = end - tag.size();
    return std::nullopt;
}

// Reads the store's frames from the tag on as long as each is a wanted chunk
// not yet found; `end` ends up after the last of them, and `wanted` keeps
// those not found, in their order.
void ChunkStore::findKept(std::vector<size_t>& wanted)
{
    std::multimap<Digest, size_t> left;
    uint64_t most = 0;
    for (size_t i : wanted)
    {
        left.emplace(chunks[i].digest, i);
        most = std::max(most, chunks[i].compSize);
    }
    // Read a window at a time that holds at least the largest chunk from
    // where the next one starts.
    std::vector<char> buffer(std::max(2 * static_cast<size_t>(most), kReadBytes));
    uint64_t base = end;
    size_t have = 0;
    std::set<size_t> found;
    for (bool last = false;;)
    {
        if (!last && (end - base) + most > have)
        {
            const ssize_t n =
                ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(end));
            if (n < 0)
                break;
            base = end;
            have = static_cast<size_t>(n);
            last = have < buffer.size();
        }
        const char* at = buffer.data() + (end - base);
        const size_t size = ZSTD_findFrameCompressedSize(at, have - (end - base));
        if (ZSTD_isError(size))
            break;
        auto it = left.find(Sha256Of(at, size));
        if (it == left.end() || chunks[it->second].compSize != size)
            break;
        keptChunks.push_back(Stored{it->second, end});
        found.insert(it->second);
        left.erase(it);
        end += size;
    }
    wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                                [&found](size_t i) { return found.count(i) > 0; }),
                 wanted.end());
}

void ChunkStore::expect(const std::vector<size_t>& more)
{
    expected.insert(expected.end(), more.begin(), more.end());
}

std::vector<size_t> ChunkStore::pending() const
{
    return std::vector<size_t>(expected.begin() + static_cast<std::ptrdiff_t>(next),
                               expected.end());
}

const Chunk* ChunkStore::nextChunk() const
{
    return next < expected.size() ? &chunks[expected[next]] : nullptr;
}

std::optional<uint64_t> ChunkStore::resumeAt() const
{
    if (const Chunk* c = nextChunk())
        return c->start + received;
    return std::nullopt;
}

std::optional<DeltaFailure> ChunkStore::feed(uint64_t offset, const char* data, size_t size,
                                             const Sink& sink)
{
    while (size > 0 && next < expected.size())
    {
        const Chunk& c = chunks[expected[next]];
        const uint64_t at = c.start + received;
        if (offset + size <= at)
            return std::nullopt; // a gap fetched along, or bytes already had
        if (offset > at)
            return DeltaFailure{DeltaFailure::Kind::RangeLeftOut};
        const size_t skip = static_cast<size_t>(at - offset);
        data += skip;
        size -= skip;
        offset = at;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size, c.compSize - received));
        if (!PwriteAll(fd.get(), data, take, end + received))
            return cannotWrite();
        hash.update(data, take);
        received += take;
        data += take;
        size -= take;
        offset += take;
        if (received < c.compSize)
            continue;
        const bool verified = hash.finish() == c.digest;
        hash.reset();
        received = 0;
        if (!verified)
        {
            // Never kept: the store holds verified chunks only.
            if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0)
                DiagnosticLine("ERROR:  cannot truncate " + file);
            return DeltaFailure{DeltaFailure::Kind::ChunkMismatch};
        }
        const Stored stored{expected[next], end};
        end += c.compSize;
        ++next;
        if (sink)
            if (std::optional<DeltaFailure> failure = sink(stored))
                return failure;
    }
    return std::nullopt;
}

std::optional<DeltaFailure> ChunkStore::dropPartial()
{
    if (received == 0)
        return std::nullopt;
    hash.reset();
    received = 0;
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0)
        return cannotWrite();
    return std::nullopt;
}

std::optional<DeltaFailure> ChunkStore::sync()
{
    if (::fsync(fd.get()) != 0)
        return cannotWrite();
    return std::nullopt;
}

bool ChunkStore::read(uint64_t at, void* out, size_t n) const
{
    return PreadAll(fd.get(), out, n, at);
}

void ChunkStore::remove()
{
    fd.reset();
    ::unlink(file.c_str());
}
