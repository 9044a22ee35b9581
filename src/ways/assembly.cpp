#include "ways/assembly.h"

#include "base/fullio.h"
#include "install/localfile.h"
#include "base/cancellation.h"

#include <fcntl.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <condition_variable>

namespace
{

constexpr size_t kReadBackBytes = 128 * 1024;

// Holds the replaced program open until the process exits, or until the next
// update here replaces another: freeing a large program's blocks and pages
// takes tens of milliseconds, which closing it at once would add before the
// hand-over to the new one, and exiting adds after it.
void KeepUntilExit(int fd)
{
    static std::mutex mutex;
    static int held = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (held >= 0)
        ::close(held);
    held = fd;
}

} // namespace

// The new executable while its chunks land in it, in any order and from more
// than one thread. A thread of its own reads it back from the start as far as
// the chunks are all in place and hashes it, so the hash of the whole is ready
// soon after the last chunk is.
class InOrderHash
{
public:
    InOrderHash(const ReplacementFile& out, std::vector<uint64_t> chunkSizes)
        : out(out), sizes(std::move(chunkSizes)), done(sizes.size(), false),
          thread([this] { hashInOrder(); })
    {
    }
    ~InOrderHash() { stop(); }
    InOrderHash(const InOrderHash&) = delete;
    InOrderHash& operator=(const InOrderHash&) = delete;

    // Chunk number i is in the file.
    void placed(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!done[i])
            ++placedCount;
        done[i] = true;
        changed.notify_all();
    }

    // The hash of the whole once every chunk is placed; nothing, and the
    // hashing abandoned, if some chunk is not or the file could not be read.
    std::optional<PackageHash> finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (placedCount < sizes.size())
                stopped = true;
            changed.notify_all();
        }
        if (thread.joinable())
            thread.join();
        if (!complete)
            return std::nullopt;
        return hasher.finish();
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
            changed.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void hashInOrder()
    {
        // Small: the read-back comes from the page cache, and every buffer
        // here counts towards the updater's peak memory.
        std::vector<char> buffer(kReadBackBytes);
        size_t next = 0;
        uint64_t at = 0;
        while (next < sizes.size())
        {
            uint64_t end = at;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stopped || done[next]; });
                if (stopped)
                    return;
                while (next < sizes.size() && done[next])
                    end += sizes[next++];
            }
            // Read back, not handed over: the hash covers what the file
            // holds, which is what will get the program's name.
            while (at < end)
            {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
                if (!out.readAt(at, buffer.data(), n))
                    return;
                hasher.update(buffer.data(), n);
                at += n;
            }
        }
        complete = true;
    }

    const ReplacementFile& out;
    const std::vector<uint64_t> sizes;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done; // guarded by mutex, as are the two below
    size_t placedCount = 0;
    bool stopped = false;
    // The hashing thread's own until it is joined.
    PackageHasher hasher;
    bool complete = false;
    std::thread thread; // last: it uses everything above
};

Assembly::Assembly(const std::string& installDir, const std::string& executable,
                   const std::vector<Chunk>& chunks, const Cancellation* cancellation)
    : installDir(installDir), executable(executable), chunks(chunks), cancellation(cancellation),
      out(installDir, executable, 0755), zstd(nullptr, ZSTD_freeDCtx)
{
}

Assembly::~Assembly()
{
    // The copy and the hash use what is about to go away.
    stopCopy();
    hash.reset();
    if (committed)
        KeepUntilExit(in.release());
}

void Assembly::stopCopy()
{
    stop = true;
    if (copier.joinable())
        copier.join();
}

std::optional<DeltaFailure> Assembly::start(const std::vector<Reuse>& reused)
{
    if (!out.isOpen())
        return DeltaFailure::withDetail(DeltaFailure::Kind::CannotWriteProgram, out.error());
    in = Fd(OpenLocalFile(installDir + executable, O_RDONLY));
    uint64_t reusedBytes = 0;
    for (const Reuse& r : reused)
        reusedBytes += chunks[r.chunk].size;
    if (in.get() < 0 && reusedBytes > 0)
        return DeltaFailure{DeltaFailure::Kind::InstalledUnreadable};
    std::vector<uint64_t> sizes;
    uint64_t largest = 0;
    uint64_t largestComp = 0;
    for (const Chunk& c : chunks)
    {
        sizes.push_back(c.size);
        largest = std::max(largest, c.size);
        largestComp = std::max(largestComp, c.compSize);
    }
    hash.reset(new InOrderHash(out, std::move(sizes)));
    // The destructor joins the hash's thread whatever throws from here on.
    zstd.reset(ZSTD_createDCtx());
    plain.resize(static_cast<size_t>(largest));
    packed.resize(static_cast<size_t>(largestComp));
    if (!zstd)
        return DeltaFailure{DeltaFailure::Kind::OutOfMemory};
    copier = std::thread([this, reused, largest] { copyReused(reused, largest); });
    return std::nullopt;
}

// On the copy's thread: each reused chunk is hashed in the buffer it is
// written from, so what lands in the new program is what was checked, however
// the installed one changes meanwhile; one that does not match is left for
// fetching.
void Assembly::copyReused(const std::vector<Reuse>& reused, uint64_t largest)
{
    std::vector<char> buffer(static_cast<size_t>(largest));
    Sha256 digest; // one context for thousands of chunks
    for (const Reuse& r : reused)
    {
        const Chunk& c = chunks[r.chunk];
        if (stop || (cancellation && cancellation->cancelled()))
        {
            copied.stopped = true;
            return;
        }
        const size_t size = static_cast<size_t>(c.size);
        bool read = PreadAll(in.get(), buffer.data(), size, r.from);
        if (read)
        {
            digest.reset();
            digest.update(buffer.data(), size);
        }
        if (!read || digest.finish() != c.plain)
        {
            copied.mismatched.push_back(r.chunk);
            continue;
        }
        if (!out.writeAt(c.offset, buffer.data(), size))
        {
            copied.failed = true;
            return;
        }
        hash->placed(r.chunk);
    }
}

std::optional<DeltaFailure> Assembly::placeStored(const ChunkStore& store,
                                                  const ChunkStore::Stored& at)
{
    std::lock_guard<std::mutex> lock(placing);
    const Chunk& c = chunks[at.chunk];
    const size_t size = static_cast<size_t>(c.size);
    const size_t compSize = static_cast<size_t>(c.compSize);
    std::optional<DeltaFailure::Kind> refusal;
    if (!store.read(at.at, packed.data(), compSize) ||
        Sha256Of(packed.data(), compSize) != c.digest)
        refusal = DeltaFailure::Kind::KeptChunkSpoilt;
    else
    {
        size_t n = ZSTD_decompressDCtx(zstd.get(), plain.data(), size, packed.data(), compSize);
        if (ZSTD_isError(n) || n != size)
            refusal = DeltaFailure::Kind::NoDecompress;
        else if (Sha256Of(plain.data(), size) != c.plain)
            refusal = DeltaFailure::Kind::ChunkMismatch;
    }
    if (refusal)
    {
        DeltaFailure failure{*refusal};
        failure.spoilsStore = true;
        return failure;
    }
    if (!out.writeAt(c.offset, plain.data(), size))
        return DeltaFailure::withDetail(DeltaFailure::Kind::CannotWriteProgram, out.error());
    hash->placed(at.chunk);
    return std::nullopt;
}

std::optional<DeltaFailure> Assembly::waitForCopy(std::vector<size_t>& mismatched)
{
    if (copier.joinable())
        copier.join();
    if (copied.failed)
        return DeltaFailure::withDetail(DeltaFailure::Kind::CannotWriteProgram, out.error());
    if (copied.stopped)
        return DeltaFailure{DeltaFailure::Kind::StoppedCopying};
    mismatched = copied.mismatched;
    return std::nullopt;
}

std::optional<DeltaFailure> Assembly::finish(const PackageHash& signedHash)
{
    std::optional<PackageHash> whole = hash->finish();
    if (!whole)
        return DeltaFailure{DeltaFailure::Kind::NotPutTogether};
    if (*whole != signedHash)
    {
        DeltaFailure failure{DeltaFailure::Kind::HashMismatch};
        failure.spoilsStore = true;
        return failure;
    }
    if (!out.commit())
        return DeltaFailure::withDetail(DeltaFailure::Kind::CannotWriteProgram, out.error());
    committed = true;
    return std::nullopt;
}
