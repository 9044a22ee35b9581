#include "ways/deltaindex.h"

#include "base/fullio.h"
#include "base/globals.h"
#include "install/localfile.h"
#include "net/releasefiles.h"
#include "install/replacementfile.h"
#include "net/byteranges.h"
#include "net/transfer.h"
#include "base/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>
// zck.h declares C functions without saying so to C++.
extern "C"
{
#include <zck.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

const char kChunkedFile[] = "qglatest-linux.zck";
// "." + executable + these.
const char kKeptIndexSuffix[] = ".zck";
const char kKeptSignatureSuffix[] = ".zck.minisig";

// Without a kept index, the installed version's index is fetched from its
// release directory (two small requests on the open connection) rather than
// the program chunked, once chunking it would take longer than a round trip
// or two.
constexpr uint64_t kMinBytesForRemoteIndex = 4 * 1024 * 1024;
// Bounds on what a signed index may ask of the updater; a zchunk header of a
// program of a few hundred MB is well under 1 MiB, its chunks under 1 MiB.
constexpr uint64_t kMaxHeaderBytes = 16 * 1024 * 1024;
constexpr uint64_t kMaxChunkBytes = 16 * 1024 * 1024;
constexpr size_t kIoBytes = 256 * 1024;

using Zck = std::unique_ptr<zckCtx, void (*)(zckCtx*)>;

Zck newZck()
{
    zck_set_log_level(ZCK_LOG_NONE);
    return Zck(zck_create(), [](zckCtx* z) { zck_free(&z); });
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

std::string keptIndexPath(const DeltaRequest& req, const char* suffix)
{
    return req.installDir + "." + req.executable + suffix;
}

// Every chunk's place, sizes and digests, from a zchunk header of the given
// size at the start of fd; without the compressed bytes' digests unless
// packedDigests (libzck spells each digest out in hex, which for a few
// thousand chunks takes milliseconds).
std::optional<DeltaFailure> readChunkList(int fd, uint64_t headerSize, std::vector<Chunk>& out,
                                          bool packedDigests = true)
{
    using Kind = DeltaFailure::Kind;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return DeltaFailure{Kind::IndexUnreadable};
    Zck owner = newZck();
    zckCtx* zck = owner.get();
    if (!zck || !zck_init_adv_read(zck, fd) || !zck_read_lead(zck) || !zck_read_header(zck))
        return DeltaFailure::withDetail(Kind::NotZchunk,
                                        zck ? zck_get_error(zck) : "out of memory");
    if (static_cast<uint64_t>(zck_get_header_length(zck)) != headerSize)
        return DeltaFailure{Kind::IndexWrongSize};
    // The digests are all a fetched chunk is trusted on.
    if (zck_get_chunk_hash_type(zck) != ZCK_HASH_SHA256)
        return DeltaFailure{Kind::NotSha256};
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
        if (zck_get_chunk_number(c) == 0)
            return DeltaFailure{Kind::HasDictionary};
        if (chunk.start != next || chunk.compSize == 0 || chunk.size > kMaxChunkBytes ||
            chunk.compSize > kMaxChunkBytes)
            return DeltaFailure{Kind::ChunksOutOfOrder};
        if ((packedDigests && !takeDigest(zck_get_chunk_digest(c), chunk.digest)) ||
            !takeDigest(zck_get_chunk_digest_uncompressed(c), chunk.plain))
            return DeltaFailure{Kind::LacksPlainDigests};
        next = chunk.end();
        out.push_back(chunk);
    }
    return std::nullopt;
}

// The offset in the program of each chunk of a list, by its ChunkKey.
Offsets offsetsOf(const std::vector<Chunk>& chunks)
{
    Offsets offsets;
    uint64_t offset = 0;
    for (const Chunk& c : chunks)
    {
        offsets.emplace(ChunkKey(c.plain, c.size), offset);
        offset += c.size;
    }
    return offsets;
}

// ---------------------------------------------------------------------------
// The new version's index

class IndexFetch
{
public:
    IndexFetch(DeltaRequest& request, SignedIndex& out) : req(request), index(out) {}

    std::optional<DeltaFailure> run()
    {
        if (!checkSignature() || !fetchIndex() || !readIndex())
            return failing.result();
        return std::nullopt;
    }

private:
    bool fail(const DeltaFailure& failure) { return failing.fail(failure); }
    bool fail(DeltaFailure::Kind kind) { return failing.fail(kind); }

    bool checkSignature()
    {
        SignatureBeside beside(
            SignatureRequestFor(req, kChunkedFile, req.chunkedUrl, req.fixedChunkedUrl));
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
        req.transfer.request.revalidate = req.smallTransfer.request.revalidate =
            fetched.revalidated;
        index.release = std::move(fetched.release);
        index.signatureText = std::move(fetched.text);
        const std::optional<ReleaseSignature>& release = index.release;
        // Over a link that failed even after retries the other requests would
        // fail as well, each after waiting out its own limits.
        if (fetched.linkFailed || earlyLinkFailed)
            failing.linkFailed();
        using Kind = DeltaFailure::Kind;
        if (release && req.accepted && !req.accepted(*release))
            return fail(Kind::Declined);
        if (!fetched.answered)
            return fail(Kind::SignatureNotDownloaded);
        if (earlyLinkFailed)
            return fail(Kind::IndexNotDownloaded);
        if (!IsSuccessStatus(fetched.httpStatus))
            return fail(DeltaFailure::withStatus(Kind::NoChunkedForm, fetched.httpStatus));
        if (!release)
            return fail(DeltaFailure::withDetail(fetched.kind == FetchedSignature::Kind::AnotherKey
                                                     ? Kind::AnotherKey
                                                     : Kind::SignatureRefused,
                                                 fetched.refusal));
        std::string refusal;
        std::optional<SignedExecutable> stated =
            SignedExecutableOf(release->trustedComment(), &refusal);
        if (!stated)
            return fail(DeltaFailure::withDetail(Kind::ExecutableNotStated, refusal));
        index.exe = *stated;
        if (release->packageSize() > kMaxHeaderBytes)
        {
            DeltaFailure tooLarge{Kind::IndexTooLarge};
            tooLarge.size = kMaxHeaderBytes;
            return fail(tooLarge);
        }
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
    // the index is and what its hash must be. A drop is retried from where it
    // stopped, as the usual request would be; any other trouble, and they
    // are dropped for the usual request.
    void fetchIndexBeside(SignatureBeside& beside, uint64_t guess)
    {
        TransferOptions t = req.transfer;
        t.request.url = req.chunkedUrl;
        CallbackReceiver receiver;
        t.receiver = &receiver;
        receiver.sent = [&beside] { beside.start(); };
        receiver.reply = [this](const TransferReport& reply)
        {
            std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
            if (reply.httpStatus != 206 || !range || range->first != early.size())
                return false;
            if (early.empty())
                earlyValidator = ValidatorOf(reply);
            return true;
        };
        receiver.data = [this](const char* data, size_t n)
        {
            early.append(data, n);
            return true;
        };
        // The validator is the one of the bytes held here, not the retry's.
        receiver.next = [this, guess](TransferOptions& next, const RetryState&)
        {
            return askForTheRest(next.request, early.size(), early.empty() ? "" : earlyValidator,
                                 {ByteRange{0, guess - 1}});
        };
        RetryState state;
        TransferReport report;
        const bool fetched = TransferWithRetries("", req.installDir, t, state, &report);
        if (!fetched || report.httpStatus != 206)
        {
            earlyLinkFailed = !fetched && LinkFailed(report);
            early.clear();
        }
    }

    // The lead and header: every chunk's place, size and digests.
    bool fetchIndex()
    {
        const ReleaseSignature& release = *index.release;
        const uint64_t size = release.packageSize();
        index.bytes = Fd(ScratchFile(req.installDir));
        const int header = index.bytes.get();
        using Kind = DeltaFailure::Kind;
        if (header < 0)
            return fail(DeltaFailure::withDetail(Kind::NoScratchFile, std::strerror(errno)));
        PackageHasher hasher;
        bool writeFailed = false;
        // Large for a program of hundreds of MB, and worth most on slow links:
        // the stall limit and the floor bound it, not the small files' total.
        TransferOptions t = req.transfer;
        t.request.url = req.chunkedUrl;
        CallbackReceiver receiver;
        t.receiver = &receiver;
        t.request.maxBytes = size;
        uint64_t have = 0;
        RetryState state;
        // What came beside the signature, if it is all of the index or the
        // server named its content so that the rest can be asked for.
        if (!early.empty() && (early.size() >= size || !earlyValidator.empty()))
        {
            have = std::min<uint64_t>(early.size(), size);
            hasher.update(early.data(), static_cast<size_t>(have));
            if (!WriteAll(header, early.data(), static_cast<size_t>(have)))
                return fail(Kind::CannotWriteIndex);
            state.validator = earlyValidator;
        }
        early.clear();
        early.shrink_to_fit();
        receiver.reply = [&](const TransferReport& reply)
        {
            if (reply.httpStatus == 200)
                return fail(Kind::RangesIgnored);
            if (reply.httpStatus != 206)
                return fail(DeltaFailure::withStatus(Kind::IndexStatus, reply.httpStatus));
            std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
            if (!range || range->first != have || range->last != size - 1)
                return fail(Kind::OtherRange);
            return true;
        };
        receiver.data = [&](const char* data, size_t n)
        {
            hasher.update(data, n);
            have += n;
            writeFailed = !WriteAll(header, data, n);
            return !writeFailed;
        };
        receiver.next = [&](TransferOptions& next, const RetryState& now) {
            return askForTheRest(next.request, have, now.validator, {ByteRange{0, size - 1}});
        };
        if (have < size)
        {
            TransferReport report;
            bool fetched = TransferWithRetries("", req.installDir, t, state, &report);
            if (!fetched && !writeFailed && LinkFailed(report))
                failing.linkFailed();
            if (!fetched || writeFailed)
                return fail(writeFailed ? Kind::CannotWriteIndex : Kind::IndexNotDownloaded);
            if (!IsSuccessStatus(report.httpStatus))
                return fail(DeltaFailure::withStatus(Kind::IndexStatus, report.httpStatus));
        }
        std::string refusal;
        index.hash = hasher.finish();
        if (!release.matches(index.hash, have, &refusal))
            return fail(DeltaFailure::withDetail(Kind::IndexRefused, refusal));
        return true;
    }

    bool readIndex()
    {
        if (std::optional<DeltaFailure> failure =
                readChunkList(index.bytes.get(), index.release->packageSize(), index.chunks))
            return fail(*failure);
        uint64_t total = 0;
        for (Chunk& chunk : index.chunks)
        {
            chunk.offset = total;
            total += chunk.size;
            index.largest = std::max(index.largest, chunk.size);
            index.largestComp = std::max(index.largestComp, chunk.compSize);
        }
        if (total != index.exe.size)
        {
            DeltaFailure wrong{DeltaFailure::Kind::IndexSumWrong};
            wrong.size = total;
            wrong.against = index.exe.size;
            return fail(wrong);
        }
        return true;
    }

    DeltaRequest& req;
    SignedIndex& index;
    FirstFailure failing;
    // The start of the index, fetched beside its signature, and its validator.
    std::string early;
    std::string earlyValidator;
    // The link failed on the way, even after retries.
    bool earlyLinkFailed = false;
};

// ---------------------------------------------------------------------------
// The installed version's index

// Not flushed to disk: both files are checked against each other and the
// installed version whenever they are used, so one that a crash left stale or
// empty is merely not used.
bool writeKeptIndex(const DeltaRequest& req, const std::string& index, const std::string& signature)
{
    const auto unsynced = ReplacementFile::Durability::Unsynced;
    ReplacementFile indexFile(req.installDir, KeptIndexName(req.executable), 0644);
    if (!indexFile.write(index.data(), index.size()) || !indexFile.commit(unsynced))
        return false;
    ReplacementFile signatureFile(req.installDir, KeptIndexSignatureName(req.executable), 0644);
    return signatureFile.write(signature.data(), signature.size()) &&
           signatureFile.commit(unsynced);
}

// The index kept by the update that installed the current version tells where
// the installed executable holds each chunk, without reading it. It only
// guides: every chunk it names is checked as it is copied, and one that does
// not match is fetched instead. Nothing, with nothing said, where no index kept
// for the installed version and its size is to be had.
std::optional<Offsets> readKeptIndex(const DeltaRequest& req)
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
        readChunkList(index.get(), kept->packageSize(), held, false))
        return std::nullopt;
    return offsetsOf(held);
}

// The installed version's signed index from its release directory, kept as if
// the update that installed it had kept it. False, with nothing said, where
// there is none to be had, or, with linkFailedOnTheWay set, when the link
// failed even after retries.
bool fetchInstalledIndex(const DeltaRequest& req, bool& linkFailedOnTheWay)
{
    struct stat st
    {
    };
    if (!req.installedVersion || req.installedIndexUrl.empty() ||
        ::stat((req.installDir + req.executable).c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < kMinBytesForRemoteIndex)
        return false;
    // Only from the release directory: the fixed names hold another version.
    ReleaseContext installed = req;
    installed.version = *req.installedVersion;
    FetchedSignature fetched =
        FetchReleaseSignature(SignatureRequestFor(installed, kChunkedFile, req.installedIndexUrl));
    linkFailedOnTheWay = fetched.linkFailed;
    if (!fetched.release || fetched.release->packageSize() > kMaxHeaderBytes)
        return false;
    const uint64_t size = fetched.release->packageSize();
    std::string bytes;
    TransferOptions t = req.smallTransfer;
    t.request.url = req.installedIndexUrl;
    CallbackReceiver receiver;
    t.receiver = &receiver;
    t.request.maxBytes = size;
    t.request.range = "0-" + std::to_string(size - 1);
    receiver.reply = [&](const TransferReport& reply)
    {
        std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
        return reply.httpStatus == 206 && range && range->first == 0 && range->last == size - 1;
    };
    receiver.data = [&](const char* data, size_t n)
    {
        bytes.append(data, n);
        return true;
    };
    // Kept only whole: a retry asks for all of it again.
    receiver.next = [&](TransferOptions&, const RetryState&)
    {
        bytes.clear();
        return true;
    };
    PackageHasher hasher;
    std::string refusal;
    RetryState state;
    TransferReport report;
    const bool fetchedIndex = TransferWithRetries("", req.installDir, t, state, &report);
    linkFailedOnTheWay = !fetchedIndex && LinkFailed(report);
    if (!fetchedIndex || report.httpStatus != 206)
        return false;
    hasher.update(bytes.data(), bytes.size());
    if (!fetched.release->matches(hasher.finish(), bytes.size(), &refusal))
        return false;
    return writeKeptIndex(req, bytes, fetched.text);
}

// Chunks the installed executable the way the publisher chunked the new one,
// into an unnamed file rather than into memory.
std::optional<DeltaFailure> chunkInstalled(const DeltaRequest& req, Offsets& held)
{
    using Kind = DeltaFailure::Kind;
    Fd in(OpenLocalFile(req.installDir + req.executable, O_RDONLY));
    Fd out(ScratchFile(req.installDir));
    if (in.get() < 0 || out.get() < 0)
        return DeltaFailure{Kind::InstalledUnreadable};
    Zck owner = newZck();
    zckCtx* zck = owner.get();
    if (!zck || !zck_init_write(zck, out.get()) ||
        !zck_set_ioption(zck, ZCK_COMP_TYPE, ZCK_COMP_NONE) ||
        !zck_set_ioption(zck, ZCK_HASH_CHUNK_TYPE, ZCK_HASH_SHA256) ||
        !zck_set_ioption(zck, ZCK_UNCOMP_HEADER, 1))
        return DeltaFailure::withDetail(Kind::CannotChunkInstalled,
                                        zck ? zck_get_error(zck) : "out of memory");
    std::vector<char> buffer(kIoBytes);
    for (;;)
    {
        // Chunking a large program takes seconds: a user who closes the
        // window meanwhile should not wait for it.
        const Cancellation* stop = req.transfer.cancellation;
        if (stop && stop->cancelled())
            return DeltaFailure{Kind::StoppedChunking};
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return DeltaFailure{Kind::InstalledUnreadable};
        if (n == 0)
            break;
        if (zck_write(zck, buffer.data(), static_cast<size_t>(n)) != n)
            return DeltaFailure::withDetail(Kind::CannotChunkInstalled, zck_get_error(zck));
    }
    if (zck_end_chunk(zck) < 0)
        return DeltaFailure::withDetail(Kind::CannotChunkInstalled, zck_get_error(zck));

    // Uncompressed digest and size; libzck's own matcher also compares
    // compressed sizes, which never agree with an uncompressed source.
    uint64_t offset = 0;
    for (zckChunk* c = zck_get_first_chunk(zck); c; c = zck_get_next_chunk(c))
    {
        uint64_t size = static_cast<uint64_t>(zck_get_chunk_size(c));
        Digest d{};
        if (size > 0 && takeDigest(zck_get_chunk_digest(c), d))
            held.emplace(ChunkKey(d, size), offset);
        offset += size;
    }
    return std::nullopt;
}

} // namespace

std::optional<DeltaFailure> FetchSignedIndex(DeltaRequest& request, SignedIndex& out)
{
    return IndexFetch(request, out).run();
}

std::optional<DeltaFailure> InstalledOffsets(const DeltaRequest& req, Offsets& out)
{
    std::optional<Offsets> kept = readKeptIndex(req);
    bool lost = false;
    const bool fetched = !kept && fetchInstalledIndex(req, lost);
    // Chunking the program instead would only delay the failure of the
    // chunks' requests over the same link.
    if (lost)
    {
        DeltaFailure failure{DeltaFailure::Kind::InstalledIndexNotDownloaded};
        failure.link = true;
        return failure;
    }
    if (fetched)
        kept = readKeptIndex(req);
    if (!kept)
        return chunkInstalled(req, out);
    out = std::move(*kept);
    DiagnosticLine("Delta update: using the index of version " +
                   FormatVersion(*req.installedVersion) +
                   (fetched ? ", fetched from its release directory" : ", kept from before"));
    return std::nullopt;
}

void KeepIndex(const DeltaRequest& request, const SignedIndex& index)
{
    std::string bytes(static_cast<size_t>(index.release->packageSize()), '\0');
    if (!PreadAll(index.bytes.get(), bytes.data(), bytes.size(), 0) ||
        !writeKeptIndex(request, bytes, index.signatureText))
        DiagnosticLine("WARNING:  Couldn't keep the index of the new version; the next delta "
                       "update reads the whole program");
}

std::string KeptIndexName(const std::string& executable)
{
    return "." + executable + kKeptIndexSuffix;
}

std::string KeptIndexSignatureName(const std::string& executable)
{
    return "." + executable + kKeptSignatureSuffix;
}
