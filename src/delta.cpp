#include "delta.h"

#include "byteranges.h"
#include "fullio.h"

#include "globals.h"
#include "localfile.h"
#include "releasefiles.h"
#include "replacementfile.h"
#include "signature.h"
#include "version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>
// zck.h declares C functions without saying so to C++.
extern "C"
{
#include <zck.h>
}
#include <zstd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

const char kChunkedFile[] = "qglatest-linux.zck";
// Kept chunks: "." + kStorePrefix + version + kStoreSuffix.
const char kStorePrefix[] = "qglatest-";
const char kStoreSuffix[] = ".zck.part";
// The signed index of the installed version, kept after a delta update so the
// next one need not chunk the installed program: "." + executable + these.
const char kKeptIndexSuffix[] = ".zck";
const char kKeptSignatureSuffix[] = ".zck.minisig";

// Below this, two extra requests and an index cost more than reusing the
// installed executable could save.
constexpr uint64_t kMinInstalledBytes = 128 * 1024;
// Without a kept index, the installed version's index is fetched from its
// release directory (two small requests on the open connection) rather than
// the program chunked, once chunking it would take longer than a round trip
// or two.
constexpr uint64_t kMinBytesForRemoteIndex = 4 * 1024 * 1024;
// Bounds on what a signed index may ask of the updater; a zchunk header of a
// program of a few hundred MB is well under 1 MiB, its chunks under 1 MiB.
constexpr uint64_t kMaxHeaderBytes = 16 * 1024 * 1024;
constexpr uint64_t kMaxChunkBytes = 16 * 1024 * 1024;
// Range requests: several ranges in one request, a bounded number in all. Gaps
// between wanted chunks are fetched along to keep within the bounds.
constexpr size_t kMaxRanges = 64;
constexpr size_t kRangesPerRequest = 32;
constexpr size_t kMaxSingleRangeRequests = 64;
// A server that sends one range a request is asked this many at once, each
// over a kept-alive connection of its own: HTTP/1.1 cannot overlap requests on
// one connection, and more would compete for the same link.
constexpr size_t kParallelRanges = 4;
// Each of those requests costs a round trip on its connection. With four of
// them under way, a gap between wanted chunks is cheaper fetched along than
// asked around when it is under a quarter of what a link carries in a round
// trip (50 Mbit/s and 40 ms: 250 KB). Gaps fetched along stay within an
// eighth of the wanted bytes all told.
constexpr uint64_t kCheapGapBytes = 64 * 1024;
constexpr uint64_t kGapShareOfWanted = 8;
// Each part of a multipart/byteranges reply has a boundary and a few header
// lines of its own.
constexpr uint64_t kPartOverheadBytes = 512;
constexpr size_t kIoBytes = 256 * 1024;

using Digest = std::array<uint8_t, crypto_hash_sha256_BYTES>;
// Where a program holds each chunk, by its uncompressed digest and size.
using Offsets = std::unordered_map<std::string, uint64_t>;

struct Chunk
{
    uint64_t start = 0; // in the chunked file
    uint64_t compSize = 0;
    uint64_t size = 0;
    Digest digest{};     // of the compressed bytes
    Digest plain{};      // of the uncompressed bytes
    uint64_t offset = 0; // in the new executable
    bool local = false;
    uint64_t localOffset = 0; // where the installed executable holds it

    uint64_t end() const { return start + compSize; }
};

struct Range
{
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t size() const { return last - first + 1; }
};

std::string megabytes(uint64_t bytes)
{
    char text[32];
    // A small update would read "0.0 MB".
    if (bytes < 100000)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

bool fromHex(const char* hex, Digest& out)
{
    size_t length = 0;
    const char* end = nullptr;
    return hex && std::strlen(hex) == 2 * out.size() &&
           sodium_hex2bin(out.data(), out.size(), hex, 2 * out.size(), nullptr, &length, &end) ==
               0 &&
           length == out.size();
}

// libzck hands out digests as hex strings it allocated.
bool takeDigest(char* hex, Digest& out)
{
    bool ok = fromHex(hex, out);
    std::free(hex);
    return ok;
}

// libsodium's SHA-256 is portable C; libcrypto's uses the CPU's SHA
// instructions, which makes hashing every chunk of the installed program
// several times cheaper.
class Sha256
{
public:
    Sha256() : context(EVP_MD_CTX_new()) { reset(); }
    ~Sha256() { EVP_MD_CTX_free(context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts a new digest.
    void reset() { failed = !context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1; }
    void update(const void* data, size_t size)
    {
        if (!failed && EVP_DigestUpdate(context, data, size) != 1)
            failed = true;
    }
    // All zeros, which no chunk's digest is, if the library failed.
    Digest finish()
    {
        Digest d{};
        unsigned length = 0;
        if (failed || EVP_DigestFinal_ex(context, d.data(), &length) != 1 || length != d.size())
            d.fill(0);
        failed = true;
        return d;
    }

private:
    EVP_MD_CTX* context;
    bool failed = false;
};

Digest sha256(const void* data, size_t size)
{
    Sha256 h;
    h.update(data, size);
    return h.finish();
}

class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }

private:
    int fd;
};

// A file for scratch data that goes with the process: unnamed where the file
// system has O_TMPFILE, otherwise a hidden temporary whose name is removed at
// once (network and FUSE file systems, older kernels).
int scratchFile(const std::string& dir)
{
    int fd = ::openat(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = dir + ".qglatest-scratch.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

// The new executable while its chunks land in it, in any order and from more
// than one thread. A thread of its own reads it back from the start as far as
// the chunks are all in place and hashes it, so the hash of the whole is ready
// soon after the last chunk is.
class Assembly
{
public:
    Assembly(const ReplacementFile& out, std::vector<uint64_t> chunkSizes)
        : out(out), sizes(std::move(chunkSizes)), done(sizes.size(), false),
          thread([this] { hashInOrder(); })
    {
    }
    ~Assembly() { stop(); }
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;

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
        std::vector<char> buffer(kIoBytes / 2);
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

class DeltaUpdate
{
public:
    explicit DeltaUpdate(const DeltaRequest& request) : req(request) {}

    DeltaResult run()
    {
        zck_set_log_level(ZCK_LOG_NONE);
        if (!checkSignature() || !fetchIndex() || !readIndex() || !matchInstalled() ||
            !openStore() || !assemble())
        {
            // The user asked for the main program: nothing failed, and nothing
            // else is downloaded.
            if (req.transfer.cancellation && req.transfer.cancellation->cancelled())
            {
                DiagnosticLine("Delta update stopped by a close request; the verified chunks are "
                               "kept for the next run");
                return DeltaResult::Failed;
            }
            // The whole package is for when chunks cannot work; over a link
            // that failed even after retries it would fare no better, and the
            // user would wait for both.
            if (linkFailed)
            {
                DiagnosticLine("Delta update failed: " + why +
                               "; the verified chunks are kept for the next run");
                return DeltaResult::Failed;
            }
            DiagnosticLine("Delta update not possible: " + why + "; downloading the whole package");
            return DeltaResult::Unavailable;
        }
        return DeltaResult::Installed;
    }

private:
    // Notes a transfer that failed for the link's sake, not the server's.
    void noteLink(const TransferReport& report)
    {
        if (report.brokeOff || report.tooSlow || report.cancelled)
            linkFailed = true;
    }

    bool fail(const std::string& text)
    {
        if (why.empty())
            why = text;
        return false;
    }

    std::string storePath() const
    {
        return req.installDir + "." + kStorePrefix + FormatVersion(req.version) + kStoreSuffix;
    }

    // The chunked form's signature of a release, at url (and fixedUrl on a
    // server without release directories).
    ReleaseSignatureRequest signatureRequest(const std::string& url, const std::string& fixedUrl,
                                             double version) const
    {
        ReleaseSignatureRequest sign;
        sign.releaseUrl = url;
        sign.fixedUrl = fixedUrl;
        sign.file = kChunkedFile;
        sign.installDir = req.installDir;
        sign.transfer = req.smallTransfer;
        sign.publicKey = req.publicKey;
        sign.version = version;
        return sign;
    }

    bool checkSignature()
    {
        SignatureBeside beside(signatureRequest(req.chunkedUrl, req.fixedChunkedUrl, req.version));
        const std::string askedUrl = req.chunkedUrl;
        if (const uint64_t guess = indexGuess())
            fetchIndexBeside(beside, guess);
        FetchedSignature fetched = beside.get();
        // Bytes from elsewhere than where the signature was found, or from
        // past a cache that had to be asked again, are not this index.
        if (fetched.fileUrl != askedUrl || fetched.revalidated)
            early.clear();
        // Every later request goes where the signature was found, and past
        // the caches if the signature had to.
        req.chunkedUrl = fetched.fileUrl;
        req.transfer.revalidate = req.smallTransfer.revalidate = fetched.revalidated;
        release = std::move(fetched.release);
        signatureText = std::move(fetched.text);
        if (release && req.accepted)
            req.accepted(*release);
        if (!fetched.answered)
            return fail("its signature could not be downloaded");
        if (!IsSuccessStatus(fetched.httpStatus))
            return fail("no chunked form (HTTP status " + std::to_string(fetched.httpStatus) + ")");
        if (!release)
            return fail("chunked form refused: " + fetched.why);
        std::string refusal;
        std::optional<SignedExecutable> stated =
            SignedExecutableOf(release->trustedComment(), &refusal);
        if (!stated)
            return fail("chunked form refused: " + refusal);
        exe = *stated;
        if (release->packageSize() > kMaxHeaderBytes)
            return fail("its index is larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
        return true;
    }

    // How many bytes of the new index to ask for beside its signature: the
    // index kept for the installed version, and an eighth more, since a new
    // release's index is about as large. 0 (ask only once the signature has
    // said) without one.
    uint64_t indexGuess() const
    {
        if (!req.installedVersion)
            return 0;
        std::string refusal;
        std::optional<ReleaseSignature> kept =
            CheckReleaseSignature(keptIndexPath(req, kKeptSignatureSuffix), req.publicKey,
                                  *req.installedVersion, kChunkedFile, &refusal);
        if (!kept || kept->packageSize() == 0 || kept->packageSize() > kMaxHeaderBytes)
            return 0;
        return std::min(kMaxHeaderBytes, kept->packageSize() + kept->packageSize() / 8 + 4096);
    }

    // The first `guess` bytes of the chunked form, asked for on the open
    // connection while the signature is fetched beside them. They are only
    // held here: fetchIndex uses them once the signature has said how large
    // the index is and what its hash must be. Any trouble, and they are
    // dropped for the usual request.
    void fetchIndexBeside(SignatureBeside& beside, uint64_t guess)
    {
        TransferOptions t = req.transfer;
        t.range = "0-" + std::to_string(guess - 1);
        t.maxBytes = guess;
        t.retryWaits.clear();
        t.onRequestSent = [&beside] { beside.start(); };
        t.onReply = [this](const TransferReport& reply)
        {
            std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
            if (reply.httpStatus != 206 || !range || range->first != 0)
                return false;
            earlyValidator = ValidatorOf(reply);
            return true;
        };
        t.onData = [this](const char* data, size_t n)
        {
            early.append(data, n);
            return true;
        };
        TransferReport report;
        if (!GetStatusFile(req.chunkedUrl, "", req.installDir, t, &report) ||
            report.httpStatus != 206)
            early.clear();
    }

    // The lead and header: every chunk's place, size and digests.
    bool fetchIndex()
    {
        const uint64_t size = release->packageSize();
        header.reset(new Fd(scratchFile(req.installDir)));
        if (header->get() < 0)
            return fail("cannot make a temporary file: " + std::string(std::strerror(errno)));
        PackageHasher hasher;
        bool writeFailed = false;
        // Large for a program of hundreds of MB, and worth most on slow links:
        // the stall limit and the floor bound it, not the small files' total.
        TransferOptions t = req.transfer;
        t.maxBytes = size;
        uint64_t have = 0;
        RetryState state;
        // What came beside the signature, if it is all of the index or the
        // server named its content so that the rest can be asked for.
        if (!early.empty() && (early.size() >= size || !earlyValidator.empty()))
        {
            have = std::min<uint64_t>(early.size(), size);
            hasher.update(early.data(), static_cast<size_t>(have));
            if (!WriteAll(header->get(), early.data(), static_cast<size_t>(have)))
                return fail("cannot write the index");
            state.validator = earlyValidator;
        }
        early.clear();
        early.shrink_to_fit();
        t.onReply = [&](const TransferReport& reply)
        {
            if (reply.httpStatus == 200)
                return fail("the server ignores Range requests");
            if (reply.httpStatus != 206)
                return fail("the index request was answered with HTTP status " +
                            std::to_string(reply.httpStatus));
            std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
            if (!range || range->first != have || range->last != size - 1)
                return fail("the server sent another range than the index");
            return true;
        };
        t.onData = [&](const char* data, size_t n)
        {
            hasher.update(data, n);
            have += n;
            writeFailed = !WriteAll(header->get(), data, n);
            return !writeFailed;
        };
        auto prepare = [&](TransferOptions& request, const RetryState& now)
        {
            request.range = std::to_string(have) + "-" + std::to_string(size - 1);
            request.ifRange = now.validator;
            return have < size;
        };
        if (have < size)
        {
            TransferReport report;
            bool fetched =
                TransferWithRetries(req.chunkedUrl, "", req.installDir, t, state, prepare, &report);
            if (!fetched && !writeFailed)
                noteLink(report);
            if (!fetched || writeFailed)
                return fail(writeFailed ? "cannot write the index"
                                        : "the index could not be downloaded");
            if (!IsSuccessStatus(report.httpStatus))
                return fail("the index request was answered with HTTP status " +
                            std::to_string(report.httpStatus));
        }
        std::string refusal;
        headerHash = hasher.finish();
        if (!release->matches(headerHash, have, &refusal))
            return fail("index refused: " + refusal);
        return true;
    }

    bool readIndex()
    {
        std::string refusal;
        if (!readChunkList(header->get(), release->packageSize(), chunks, &refusal))
            return fail(refusal);
        uint64_t total = 0;
        for (Chunk& chunk : chunks)
        {
            chunk.offset = total;
            total += chunk.size;
            largest = std::max(largest, chunk.size);
            largestComp = std::max(largestComp, chunk.compSize);
        }
        if (total != exe.size)
            return fail("index adds up to " + std::to_string(total) +
                        " bytes, the signed executable has " + std::to_string(exe.size));
        return true;
    }

    // Every chunk's place, sizes and digests, from a zchunk header of the
    // given size at the start of fd; without the compressed bytes' digests
    // unless packedDigests (libzck spells each digest out in hex, which for a
    // few thousand chunks takes milliseconds).
    static bool readChunkList(int fd, uint64_t headerSize, std::vector<Chunk>& out,
                              std::string* why, bool packedDigests = true)
    {
        if (::lseek(fd, 0, SEEK_SET) != 0)
        {
            *why = "cannot read the index back";
            return false;
        }
        zckCtx* zck = zck_create();
        std::unique_ptr<zckCtx, void (*)(zckCtx*)> owner(zck, [](zckCtx* z) { zck_free(&z); });
        if (!zck || !zck_init_adv_read(zck, fd) || !zck_read_lead(zck) || !zck_read_header(zck))
        {
            *why = std::string("index is not a zchunk header: ") +
                   (zck ? zck_get_error(zck) : "out of memory");
            return false;
        }
        if (static_cast<uint64_t>(zck_get_header_length(zck)) != headerSize)
        {
            *why = "index is not the size its signature states";
            return false;
        }
        // The digests are all a fetched chunk is trusted on.
        if (zck_get_chunk_hash_type(zck) != ZCK_HASH_SHA256)
        {
            *why = "index uses chunk digests other than SHA-256";
            return false;
        }
        uint64_t next = headerSize;
        for (zckChunk* c = zck_get_first_chunk(zck); c; c = zck_get_next_chunk(c))
        {
            Chunk chunk;
            chunk.start = static_cast<uint64_t>(zck_get_chunk_start(c));
            chunk.compSize = static_cast<uint64_t>(zck_get_chunk_comp_size(c));
            chunk.size = static_cast<uint64_t>(zck_get_chunk_size(c));
            // The first entry is the compression dictionary, empty in ours.
            if (chunk.size == 0 && chunk.compSize == 0)
                continue;
            *why = "";
            if (zck_get_chunk_number(c) == 0)
                *why = "index has a compression dictionary";
            else if (chunk.start != next || chunk.compSize == 0 || chunk.size > kMaxChunkBytes ||
                     chunk.compSize > kMaxChunkBytes)
                *why = "index lists chunks out of order or out of bounds";
            else if ((packedDigests && !takeDigest(zck_get_chunk_digest(c), chunk.digest)) ||
                     !takeDigest(zck_get_chunk_digest_uncompressed(c), chunk.plain))
                *why = "index lacks the digests of the uncompressed chunks";
            if (!why->empty())
                return false;
            next = chunk.end();
            out.push_back(chunk);
        }
        return true;
    }

    // Chunks the installed executable the way the publisher chunked the new
    // one, and marks the new chunks it already holds.
    bool matchInstalled()
    {
        std::optional<Offsets> kept = readKeptIndex(req);
        const bool fetched = !kept && fetchInstalledIndex();
        if (fetched)
            kept = readKeptIndex(req);
        if (kept)
        {
            markLocal(*kept);
            DiagnosticLine(
                "Delta update: using the index of version " + FormatVersion(*req.installedVersion) +
                (fetched ? ", fetched from its release directory" : ", kept from before"));
            return true;
        }
        Fd in(OpenLocalFile(req.installDir + req.executable, O_RDONLY));
        // Chunked into an unnamed file, not into memory.
        Fd out(scratchFile(req.installDir));
        if (in.get() < 0 || out.get() < 0)
            return fail("cannot read the installed executable");
        zckCtx* zck = zck_create();
        std::unique_ptr<zckCtx, void (*)(zckCtx*)> owner(zck, [](zckCtx* z) { zck_free(&z); });
        if (!zck || !zck_init_write(zck, out.get()) ||
            !zck_set_ioption(zck, ZCK_COMP_TYPE, ZCK_COMP_NONE) ||
            !zck_set_ioption(zck, ZCK_HASH_CHUNK_TYPE, ZCK_HASH_SHA256) ||
            !zck_set_ioption(zck, ZCK_UNCOMP_HEADER, 1))
            return fail(std::string("cannot chunk the installed executable: ") +
                        (zck ? zck_get_error(zck) : "out of memory"));
        std::vector<char> buffer(kIoBytes);
        for (;;)
        {
            // Chunking a large program takes seconds: a user who closes the
            // window meanwhile should not wait for it.
            const Cancellation* stop = req.transfer.cancellation;
            if (stop && stop->cancelled())
                return fail("stopped while chunking the installed executable");
            ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail("cannot read the installed executable");
            if (n == 0)
                break;
            if (zck_write(zck, buffer.data(), static_cast<size_t>(n)) != n)
                return fail(std::string("cannot chunk the installed executable: ") +
                            zck_get_error(zck));
        }
        if (zck_end_chunk(zck) < 0)
            return fail(std::string("cannot chunk the installed executable: ") +
                        zck_get_error(zck));

        // Uncompressed digest and size; libzck's own matcher also compares
        // compressed sizes, which never agree with an uncompressed source.
        Offsets held;
        uint64_t offset = 0;
        for (zckChunk* c = zck_get_first_chunk(zck); c; c = zck_get_next_chunk(c))
        {
            uint64_t size = static_cast<uint64_t>(zck_get_chunk_size(c));
            Digest d{};
            if (size > 0 && takeDigest(zck_get_chunk_digest(c), d))
                held.emplace(chunkKey(d, size), offset);
            offset += size;
        }
        markLocal(held);
        return true;
    }

    static std::string chunkKey(const Digest& plain, uint64_t size)
    {
        return std::string(plain.begin(), plain.end()) + std::to_string(size);
    }

    // Marks the new chunks found in `held` (uncompressed digest and size to
    // offset in the installed executable) as local, the others as remote.
    void markLocal(const Offsets& held)
    {
        for (Chunk& chunk : chunks)
        {
            auto it = held.find(chunkKey(chunk.plain, chunk.size));
            if (it == held.end())
                continue;
            chunk.local = true;
            chunk.localOffset = it->second;
            reused += chunk.size;
        }
        for (const Chunk& chunk : chunks)
            if (!chunk.local)
                remote.push_back(&chunk);
    }

    static std::string keptIndexPath(const DeltaRequest& req, const char* suffix)
    {
        return req.installDir + "." + req.executable + suffix;
    }

    // The index kept by the update that installed the current version tells
    // where the installed executable holds each chunk, without reading it:
    // the offset of each chunk by its uncompressed digest and size. It only
    // guides: every chunk it names is checked as it is copied, and one that
    // does not match is fetched instead. Nothing, with nothing said, where no
    // index kept for the installed version and its size is to be had.
    static std::optional<Offsets> readKeptIndex(const DeltaRequest& req)
    {
        if (!req.installedVersion)
            return std::nullopt;
        std::string refusal;
        std::optional<ReleaseSignature> kept =
            CheckReleaseSignature(keptIndexPath(req, kKeptSignatureSuffix), req.publicKey,
                                  *req.installedVersion, kChunkedFile, &refusal);
        std::optional<SignedExecutable> installed;
        if (kept)
            installed = SignedExecutableOf(kept->trustedComment(), &refusal);
        Fd index(OpenLocalFile(keptIndexPath(req, kKeptIndexSuffix), O_RDONLY | O_NOFOLLOW));
        struct stat st
        {
        };
        if (!installed || index.get() < 0 ||
            ::stat((req.installDir + req.executable).c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != installed->size ||
            kept->packageSize() > kMaxHeaderBytes)
            return std::nullopt;
        PackageHasher hasher;
        std::vector<char> bytes(static_cast<size_t>(kept->packageSize()));
        if (!PreadAll(index.get(), bytes.data(), bytes.size(), 0))
            return std::nullopt;
        hasher.update(bytes.data(), bytes.size());
        std::vector<Chunk> held;
        if (!kept->matches(hasher.finish(), bytes.size(), &refusal) ||
            !readChunkList(index.get(), kept->packageSize(), held, &refusal, false))
            return std::nullopt;
        Offsets offsets;
        uint64_t offset = 0;
        for (const Chunk& c : held)
        {
            offsets.emplace(chunkKey(c.plain, c.size), offset);
            offset += c.size;
        }
        return offsets;
    }

    // The installed version's signed index from its release directory, kept
    // as if the update that installed it had kept it. False, with nothing
    // said, where there is none to be had.
    bool fetchInstalledIndex()
    {
        struct stat st
        {
        };
        if (!req.installedVersion || req.installedIndexUrl.empty() ||
            ::stat((req.installDir + req.executable).c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) < kMinBytesForRemoteIndex)
            return false;
        // Only from the release directory: the fixed names hold another version.
        FetchedSignature fetched = FetchReleaseSignature(
            signatureRequest(req.installedIndexUrl, "", *req.installedVersion));
        if (!fetched.release || fetched.release->packageSize() > kMaxHeaderBytes)
            return false;
        const uint64_t size = fetched.release->packageSize();
        std::string bytes;
        TransferOptions t = req.smallTransfer;
        t.maxBytes = size;
        t.range = "0-" + std::to_string(size - 1);
        t.onReply = [&](const TransferReport& reply)
        {
            std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
            return reply.httpStatus == 206 && range && range->first == 0 && range->last == size - 1;
        };
        t.onData = [&](const char* data, size_t n)
        {
            bytes.append(data, n);
            return true;
        };
        PackageHasher hasher;
        std::string refusal;
        TransferReport report;
        if (!GetStatusFile(req.installedIndexUrl, "", req.installDir, t, &report) ||
            report.httpStatus != 206)
            return false;
        hasher.update(bytes.data(), bytes.size());
        if (!fetched.release->matches(hasher.finish(), bytes.size(), &refusal))
            return false;
        return writeKeptIndex(bytes, fetched.text);
    }

    // Not flushed to disk: both files are checked against each other and the
    // installed version whenever they are used, so one that a crash left
    // stale or empty is merely not used.
    bool writeKeptIndex(const std::string& index, const std::string& signature)
    {
        const auto unsynced = ReplacementFile::Durability::Unsynced;
        ReplacementFile indexFile(req.installDir, "." + req.executable + kKeptIndexSuffix, 0644);
        if (!indexFile.write(index.data(), index.size()) || !indexFile.commit(unsynced))
            return false;
        ReplacementFile signatureFile(req.installDir, "." + req.executable + kKeptSignatureSuffix,
                                      0644);
        return signatureFile.write(signature.data(), signature.size()) &&
               signatureFile.commit(unsynced);
    }

    // Keeps the new version's signed index beside it, for the next update.
    void keepIndex()
    {
        std::string bytes(static_cast<size_t>(release->packageSize()), '\0');
        if (!PreadAll(header->get(), bytes.data(), bytes.size(), 0) ||
            !writeKeptIndex(bytes, signatureText))
            DiagnosticLine("WARNING:  Couldn't keep the index of the new version; the next delta "
                           "update reads the whole program");
    }

    // The chunks an interrupted run fetched, as far as they still verify:
    // the index's hash, then the compressed bytes of chunks the installed
    // executable lacks, each a zstd frame of its own. A first round stores
    // them in the chunked file's order and a second round, for reused chunks
    // that failed their check, after those; so each is told by its frame's
    // size and digest, not by its place. The kept chunks come first in
    // `remote`, in the store's order, the rest after them in the file's.
    bool openStore()
    {
        RemoveKeptChunks(req.installDir, req.version);
        store.reset(new Fd(OpenLocalFile(storePath(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600)));
        if (store->get() < 0)
            return fail("cannot keep chunks in " + storePath() + ": " + std::strerror(errno));
        PackageHash tag{};
        uint64_t kept = 0;
        if (ReadAll(store->get(), tag.data(), tag.size()) && tag == headerHash)
        {
            kept = tag.size();
            std::multimap<Digest, const Chunk*> wanted;
            for (const Chunk* chunk : remote)
                wanted.emplace(chunk->digest, chunk);
            std::vector<const Chunk*> found;
            // Read a window at a time that holds at least the largest chunk
            // from where the next one starts.
            const size_t most = static_cast<size_t>(largestComp);
            std::vector<char> buffer(std::max(2 * most, kIoBytes));
            uint64_t base = kept;
            size_t have = 0;
            for (bool end = false;;)
            {
                if (!end && (kept - base) + most > have)
                {
                    const ssize_t n = ::pread(store->get(), buffer.data(), buffer.size(),
                                              static_cast<off_t>(kept));
                    if (n < 0)
                        break;
                    base = kept;
                    have = static_cast<size_t>(n);
                    end = have < buffer.size();
                }
                const char* at = buffer.data() + (kept - base);
                const size_t size = ZSTD_findFrameCompressedSize(at, have - (kept - base));
                if (ZSTD_isError(size))
                    break;
                auto it = wanted.find(sha256(at, size));
                if (it == wanted.end() || it->second->compSize != size)
                    break;
                found.push_back(it->second);
                wanted.erase(it);
                kept += size;
            }
            storedChunks = found.size();
            const std::set<const Chunk*> had(found.begin(), found.end());
            for (const Chunk* chunk : remote)
                if (!had.count(chunk))
                    found.push_back(chunk);
            remote.swap(found);
        }
        else
        {
            // Another release's chunks, or none yet.
            if (::ftruncate(store->get(), 0) != 0 ||
                ::pwrite(store->get(), headerHash.data(), headerHash.size(), 0) !=
                    static_cast<ssize_t>(headerHash.size()))
                return fail("cannot write " + storePath());
            kept = headerHash.size();
        }
        if (::ftruncate(store->get(), static_cast<off_t>(kept)) != 0 ||
            ::lseek(store->get(), static_cast<off_t>(kept), SEEK_SET) < 0)
            return fail("cannot write " + storePath());
        storeEnd = kept;
        keptBytes = kept - headerHash.size();
        return true;
    }

    // Byte ranges covering the chunks still wanted, from index `from` of
    // `remote` on, adjacent ones merged; then the ranges separated by gaps
    // under cheapGap joined, the smallest gaps first, while the gaps fetched
    // along add up to at most an eighth of the wanted bytes; then the closest
    // ones joined until at most maxRanges remain.
    std::vector<Range> planRanges(size_t from, size_t maxRanges, uint64_t cheapGap = 0) const
    {
        std::vector<Range> ranges;
        uint64_t wanted = 0;
        for (size_t i = from; i < remote.size(); ++i)
        {
            const Chunk& c = *remote[i];
            wanted += c.compSize;
            if (!ranges.empty() && ranges.back().last + 1 == c.start)
                ranges.back().last = c.end() - 1;
            else
                ranges.push_back(Range{c.start, c.end() - 1});
        }
        auto smallestGap = [&ranges]
        {
            size_t best = 0;
            for (size_t i = 1; i + 1 < ranges.size(); ++i)
                if (ranges[i + 1].first - ranges[i].last <
                    ranges[best + 1].first - ranges[best].last)
                    best = i;
            return best;
        };
        auto join = [&ranges](size_t i)
        {
            ranges[i].last = ranges[i + 1].last;
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        };
        uint64_t along = 0;
        while (ranges.size() > 1)
        {
            const size_t best = smallestGap();
            const uint64_t gap = ranges[best + 1].first - ranges[best].last - 1;
            if (gap >= cheapGap || (along + gap) * kGapShareOfWanted > wanted)
                break;
            along += gap;
            join(best);
        }
        while (ranges.size() > maxRanges)
            join(smallestGap());
        return ranges;
    }

    // Takes the bytes of a reply as they come, keeps those of the wanted
    // chunks, and checks each chunk against its digest before it counts.
    bool acceptBytes(uint64_t offset, const char* data, size_t size)
    {
        while (size > 0 && next < remote.size())
        {
            const Chunk& c = *remote[next];
            uint64_t at = c.start + received;
            if (offset + size <= at)
                return true; // a gap fetched along, or bytes already had
            if (offset > at)
                return fail("the server left out part of a range");
            size_t skip = static_cast<size_t>(at - offset);
            data += skip;
            size -= skip;
            offset = at;
            size_t take = static_cast<size_t>(std::min<uint64_t>(size, c.compSize - received));
            if (!WriteAll(store->get(), data, take))
                return fail("cannot write " + storePath());
            chunkHash.update(data, take);
            received += take;
            data += take;
            size -= take;
            offset += take;
            if (received < c.compSize)
                continue;
            if (chunkHash.finish() != c.digest)
            {
                // Never kept: the store holds verified chunks only.
                if (::ftruncate(store->get(), static_cast<off_t>(storeEnd)) != 0)
                    DiagnosticLine("ERROR:  cannot truncate " + storePath());
                return fail("a chunk does not match the signed index");
            }
            storeEnd += c.compSize;
            if (!placeStored(c, storeEnd - c.compSize))
                return false;
            fetchedBytes += c.compSize;
            chunkHash.reset();
            received = 0;
            ++next;
        }
        return true;
    }

    // The ranges of batch not yet received: those from the byte where the
    // chunk being received stopped on.
    std::vector<Range> rangesLeft(const std::vector<Range>& batch) const
    {
        std::vector<Range> left;
        if (next >= remote.size())
            return left;
        const uint64_t at = remote[next]->start + received;
        for (const Range& r : batch)
            if (r.last >= at)
                left.push_back(Range{std::max(r.first, at), r.last});
        return left;
    }

    // A partly received chunk is not kept: the store ends after the last
    // verified one.
    bool dropPartialChunk()
    {
        if (received == 0)
            return true;
        if (::ftruncate(store->get(), static_cast<off_t>(storeEnd)) != 0 ||
            ::lseek(store->get(), static_cast<off_t>(storeEnd), SEEK_SET) < 0)
            return fail("cannot write " + storePath());
        chunkHash.reset();
        received = 0;
        return true;
    }

    // One request for some ranges, retried from where it stopped when it
    // breaks off; false when it failed. multiRefused says the server answered
    // several ranges with the whole file, or with fewer than were asked for.
    bool requestRanges(const std::vector<Range>& ranges, bool& multiRefused)
    {
        ByteRangeReader reader([this](uint64_t offset, const char* data, size_t size)
                               { return acceptBytes(offset, data, size); });
        TransferOptions t = req.transfer;
        ProgressCallback progress = req.progress ? req.progress(toFetch) : ProgressCallback();
        uint64_t base = onWire;
        size_t asked = 0;
        t.onReply = [&](const TransferReport& reply)
        {
            if (reply.httpStatus == 200 && asked > 1)
            {
                multiRefused = true;
                return false;
            }
            if (reply.httpStatus == 200)
                return fail("the server ignores Range requests");
            if (reply.httpStatus != 206)
                return fail("a chunk request was answered with HTTP status " +
                            std::to_string(reply.httpStatus));
            if (!reader.start(reply))
                return fail("the server's reply does not say which ranges it holds");
            return true;
        };
        t.onData = [&](const char* data, size_t size) { return reader.feed(data, size); };
        auto prepare = [&](TransferOptions& request, const RetryState& now)
        {
            std::vector<Range> left = rangesLeft(ranges);
            if (left.empty())
                return false;
            std::string spec;
            uint64_t bytes = 0;
            for (const Range& r : left)
            {
                spec += (spec.empty() ? "" : ",") + std::to_string(r.first) + "-" +
                        std::to_string(r.last);
                bytes += r.size();
            }
            asked = left.size();
            request.range = spec;
            request.ifRange = now.validator;
            request.maxBytes = bytes + kPartOverheadBytes * (left.size() + 1);
            base = onWire;
            if (progress)
                request.progress = [progress, base, this](uint64_t done, uint64_t)
                { progress(std::min(base + done, toFetch), toFetch); };
            return true;
        };
        RetryState state;
        TransferReport report;
        bool ok =
            TransferWithRetries(req.chunkedUrl, "", req.installDir, t, state, prepare, &report);
        onWire += report.bytes;
        if (multiRefused)
            return false;
        // Every chunk these ranges cover must have arrived.
        const bool complete = next >= remote.size() || remote[next]->start > ranges.back().last;
        if (!dropPartialChunk())
            return false;
        if (!ok && complete && state.attempt > 0)
            return true; // the last drop came after the last byte wanted
        if (!ok)
        {
            noteLink(report);
            return fail("a chunk request failed");
        }
        if (!IsSuccessStatus(report.httpStatus))
            return fail("a chunk request was answered with HTTP status " +
                        std::to_string(report.httpStatus));
        if (!complete && asked > 1)
        {
            // Some servers answer many ranges with the first few only.
            multiRefused = true;
            return false;
        }
        if (!complete)
            return fail("the server left out part of a range");
        return true;
    }

    // Ranges from a server that sends one range a request: a few requests
    // under way at once, each range in a scratch file of its own, and fed
    // through acceptBytes in order as they end, so that the store still holds
    // verified chunks in order only and an interrupted run keeps a prefix.
    bool requestEach(const std::vector<Range>& ranges)
    {
        if (ranges.empty())
            return true;
        std::vector<ByteRange> wanted;
        for (const Range& r : ranges)
            wanted.push_back(ByteRange{r.first, r.last});
        const std::string dir = req.installDir;
        RangeFetcher fetcher(req.chunkedUrl, req.installDir, req.transfer, wanted, kParallelRanges,
                             [dir] { return scratchFile(dir); });
        ProgressCallback progress = req.progress ? req.progress(toFetch) : ProgressCallback();
        const uint64_t base = onWire;
        auto tell = [&](uint64_t done)
        {
            if (progress)
                progress(std::min(base + done, toFetch), toFetch);
        };
        std::vector<char> buffer(kIoBytes);
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            const RangeFetcher::Part& part = fetcher.wait(i, tell);
            onWire += part.report.bytes;
            for (uint64_t at = 0; at < part.bytes;)
            {
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(buffer.size(), part.bytes - at));
                if (!PreadAll(part.file, buffer.data(), n, at))
                    return fail("cannot read a temporary file");
                // A chunk that fails its digest ends it all: the fetcher
                // stops the others as it goes.
                if (!acceptBytes(ranges[i].first + at, buffer.data(), n))
                    return false;
                at += n;
            }
            fetcher.release(i);
            if (!dropPartialChunk())
                return false;
            if (!part.ok && part.why.empty())
            {
                noteLink(part.report);
                return fail("a chunk request failed");
            }
            if (!part.ok)
                return fail(part.why);
            if (next < remote.size() && remote[next]->start <= ranges[i].last)
                return fail("the server left out part of a range");
        }
        return true;
    }

    bool fetchMissing()
    {
        next = storedChunks;
        std::vector<Range> ranges = planRanges(next, kMaxRanges);
        toFetch = 0;
        for (const Range& r : ranges)
            toFetch += r.size();
        std::string line =
            "Delta update: reused " + megabytes(reused) + ", fetching " + megabytes(toFetch);
        if (keptBytes > 0)
            line += " (" + megabytes(keptBytes) + " kept from an interrupted download)";
        DiagnosticLine(line);

        while (next < remote.size())
        {
            std::vector<Range> batch(
                ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(kRangesPerRequest, ranges.size())));
            bool multiRefused = false;
            if (!requestRanges(batch, multiRefused))
            {
                if (!multiRefused)
                    return false;
                DiagnosticLine("The server sends several ranges only as the whole file or "
                               "in part; asking for one range at a time, " +
                               std::to_string(kParallelRanges) + " at once");
                if (!requestEach(planRanges(next, kMaxSingleRangeRequests, kCheapGapBytes)))
                    return false;
                break;
            }
            ranges.erase(ranges.begin(),
                         ranges.begin() + static_cast<std::ptrdiff_t>(batch.size()));
            if (ranges.empty() && next < remote.size())
                return fail("the server left out part of a range");
        }
        if (next < remote.size())
            return fail("the server left out part of a range");
        if (::fsync(store->get()) != 0)
            return fail("cannot write " + storePath());
        return true;
    }

    // Puts the new executable together in its unnamed replacement while the
    // chunks it lacks download: one thread copies and checks those the
    // installed program holds, another hashes the whole from the start as far
    // as it is in place, so on a slow link little is left to do once the last
    // chunk arrives. It gets a name only once every chunk matched the index
    // and the whole its signed hash.
    bool assemble()
    {
        ReplacementFile out(req.installDir, req.executable, 0755);
        if (!out.isOpen())
            return fail(out.error());
        Fd in(OpenLocalFile(req.installDir + req.executable, O_RDONLY));
        if (in.get() < 0 && reused > 0)
            return fail("cannot read the installed executable");
        std::vector<uint64_t> sizes;
        for (const Chunk& c : chunks)
            sizes.push_back(c.size);
        Assembly assembly(out, std::move(sizes));
        Copied copied;
        std::atomic<bool> stop{false};
        // Built before the copier starts: nothing that can throw may come
        // between a thread's start and the guard that joins it.
        Placing placing(out, assembly, largest, largestComp);
        std::thread copier([&] { copyReused(in.get(), out, assembly, stop, copied); });
        // On every way out: the threads and the download's chunks use what
        // is about to go away.
        struct Joined
        {
            std::thread& thread;
            std::atomic<bool>& stop;
            Placing*& placing;
            ~Joined()
            {
                placing = nullptr;
                stop = true;
                if (thread.joinable())
                    thread.join();
            }
        } joined{copier, stop, place};
        if (!placing.zstd)
            return fail("out of memory");
        place = &placing;

        // Those kept from an interrupted download first; each fetched one
        // as soon as it is verified, so the hash can follow the download.
        uint64_t at = headerHash.size();
        for (size_t i = 0; i < storedChunks; ++i)
        {
            if (!placeStored(*remote[i], at))
                return placing.failed ? dropStore(why) : false;
            at += remote[i]->compSize;
        }
        if (!fetchMissing())
            return placing.failed ? dropStore(why) : false;
        if (req.assembling)
            req.assembling();
        copier.join();
        if (copied.failed)
            return fail(out.error());
        if (copied.stopped)
            return fail("stopped while copying the installed executable");
        if (!copied.mismatched.empty() && !fetchMismatched(copied.mismatched))
            return false;
        std::optional<PackageHash> whole = assembly.finish();
        if (!whole)
            return fail("the new executable could not be put together");
        if (*whole != exe.hash)
            return dropStore("the executable put together does not match its signed hash");
        if (!out.commit())
            return fail(out.error());
        store.reset();
        ::unlink(storePath().c_str());
        keepIndex();
        KeepUntilExit(in.release());
        return true;
    }

    struct Copied
    {
        std::vector<size_t> mismatched; // chunk numbers
        bool failed = false;            // the new executable could not be written
        bool stopped = false;
    };

    // On a thread of its own: copies the chunks the installed program holds
    // into the new one. Each is hashed in the buffer it is written from, so
    // what lands in the new program is what was checked, however the installed
    // one changes meanwhile; one that does not match is left for fetching.
    void copyReused(int in, ReplacementFile& out, Assembly& assembly, const std::atomic<bool>& stop,
                    Copied& result) const
    {
        std::vector<char> buffer(static_cast<size_t>(largest));
        Sha256 hash; // one context for thousands of chunks
        const Cancellation* cancel = req.transfer.cancellation;
        for (size_t i = 0; i < chunks.size(); ++i)
        {
            const Chunk& c = chunks[i];
            if (!c.local)
                continue;
            if (stop || (cancel && cancel->cancelled()))
            {
                result.stopped = true;
                return;
            }
            const size_t size = static_cast<size_t>(c.size);
            bool read = PreadAll(in, buffer.data(), size, c.localOffset);
            if (read)
            {
                hash.reset();
                hash.update(buffer.data(), size);
            }
            if (!read || hash.finish() != c.plain)
            {
                result.mismatched.push_back(i);
                continue;
            }
            if (!out.writeAt(c.offset, buffer.data(), size))
            {
                result.failed = true;
                return;
            }
            assembly.placed(i);
        }
    }

    // Where the fetched chunks go while the new executable is put together.
    struct Placing
    {
        Placing(ReplacementFile& out, Assembly& assembly, uint64_t largest, uint64_t largestComp)
            : out(out), assembly(assembly), zstd(ZSTD_createDCtx(), ZSTD_freeDCtx),
              plain(static_cast<size_t>(largest)), packed(static_cast<size_t>(largestComp))
        {
        }
        ReplacementFile& out;
        Assembly& assembly;
        // The download may deliver chunks on more than one thread.
        std::mutex mutex;
        std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> zstd;
        std::vector<char> plain;
        std::vector<char> packed;
        bool failed = false; // a chunk in the store is no good: the store must go
    };

    // Puts a chunk kept in the store at `at` in its place in the new
    // executable, checked against the index once more as it is read back and
    // unpacked. True, doing nothing, while nothing is being put together.
    bool placeStored(const Chunk& c, uint64_t at)
    {
        if (!place)
            return true;
        std::lock_guard<std::mutex> lock(place->mutex);
        const size_t size = static_cast<size_t>(c.size);
        const size_t compSize = static_cast<size_t>(c.compSize);
        std::vector<char>& packed = place->packed;
        std::vector<char>& plain = place->plain;
        std::string refusal;
        if (!PreadAll(store->get(), packed.data(), compSize, at) ||
            sha256(packed.data(), compSize) != c.digest)
            refusal = "a kept chunk no longer matches the signed index";
        else
        {
            size_t n =
                ZSTD_decompressDCtx(place->zstd.get(), plain.data(), size, packed.data(), compSize);
            if (ZSTD_isError(n) || n != size)
                refusal = "a chunk does not decompress";
            else if (sha256(plain.data(), size) != c.plain)
                refusal = "a chunk does not match the signed index";
        }
        if (!refusal.empty())
        {
            place->failed = true;
            return fail(refusal);
        }
        if (!place->out.writeAt(c.offset, plain.data(), size))
            return fail(place->out.error());
        place->assembly.placed(static_cast<size_t>(&c - chunks.data()));
        return true;
    }

    // The chunks the installed program was to give but that did not match
    // when copied: fetched after all, in a round of their own.
    bool fetchMismatched(const std::vector<size_t>& mismatched)
    {
        for (size_t i : mismatched)
        {
            Chunk& c = chunks[i];
            c.local = false;
            reused -= c.size;
        }
        const size_t n = mismatched.size();
        DiagnosticLine("Delta update: " + std::to_string(n) +
                       " of the installed program's chunks " + (n == 1 ? "does" : "do") +
                       " not match the index; fetching " + (n == 1 ? "it" : "them"));
        // They go after the chunks already placed, which an interruption
        // must not cost the next run.
        storedChunks = remote.size();
        keptBytes = 0;
        for (size_t i : mismatched)
            remote.push_back(&chunks[i]);
        if (!fetchMissing())
            return place->failed ? dropStore(why) : false;
        return true;
    }

    bool dropStore(const std::string& text)
    {
        store.reset();
        ::unlink(storePath().c_str());
        return fail(text);
    }

    DeltaRequest req;
    std::string why;
    bool linkFailed = false;
    std::optional<ReleaseSignature> release;
    std::string signatureText; // of the chunked form, kept with its index
    // The start of the index, fetched beside its signature, and its validator.
    std::string early;
    std::string earlyValidator;
    SignedExecutable exe;
    std::unique_ptr<Fd> header;
    PackageHash headerHash{};
    std::vector<Chunk> chunks;
    std::vector<const Chunk*> remote; // the kept ones first, then in the file's order
    uint64_t largest = 0;
    uint64_t largestComp = 0;
    uint64_t reused = 0;
    // The chunk store.
    std::unique_ptr<Fd> store;
    uint64_t storeEnd = 0; // after the last verified chunk
    size_t storedChunks = 0;
    uint64_t keptBytes = 0;
    // The download.
    size_t next = 0;       // the first of `remote` not yet verified and kept
    uint64_t received = 0; // of that chunk
    Sha256 chunkHash;
    Placing* place = nullptr; // while the new executable is put together
    uint64_t toFetch = 0;
    uint64_t onWire = 0;
    uint64_t fetchedBytes = 0;
};

} // namespace

bool DeltaWorthTrying(const std::string& installDir, const std::string& executable)
{
    struct stat st
    {
    };
    return ::stat((installDir + executable).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= kMinInstalledBytes;
}

DeltaResult InstallDelta(const DeltaRequest& request)
{
    return DeltaUpdate(request).run();
}

void RemoveKeptChunks(const std::string& installDir, std::optional<double> keep)
{
    DIR* listing = ::opendir(installDir.c_str());
    if (!listing)
        return;
    const std::string prefix = std::string(".") + kStorePrefix;
    const std::string kept = keep ? prefix + FormatVersion(*keep) + kStoreSuffix : "";
    const size_t suffix = std::strlen(kStoreSuffix);
    while (dirent* entry = ::readdir(listing))
    {
        std::string name = entry->d_name;
        if (name.size() > prefix.size() + suffix && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix, suffix, kStoreSuffix) == 0 && name != kept)
            ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
    ::closedir(listing);
}

void RemoveStaleKeptIndexTemporaries(const std::string& installDir, const std::string& executable)
{
    ReplacementFile::removeStale(installDir, "." + executable + kKeptIndexSuffix);
    ReplacementFile::removeStale(installDir, "." + executable + kKeptSignatureSuffix);
}

void RemoveKeptIndex(const std::string& installDir, const std::string& executable)
{
    ::unlink((installDir + "." + executable + kKeptSignatureSuffix).c_str());
    ::unlink((installDir + "." + executable + kKeptIndexSuffix).c_str());
}
