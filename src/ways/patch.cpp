#include "ways/patch.h"

#include "base/globals.h"
#include "install/localfile.h"
#include "net/releasefiles.h"
#include "install/replacementfile.h"
#include "trust/signature.h"
#include "base/version.h"

// ZSTD_d_stableOutBuffer: decoding straight into the mapped new program, so
// libzstd keeps no window-sized buffer of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace
{

// The programs are hashed in pieces of this size, from their mappings.
constexpr size_t kHashPiece = 1024 * 1024;

// The installed program, opened read-only; mapped only once a patch for it is
// known to exist, so that a run without one touches none of its pages. The
// mapping is of the file that was sized, whatever the name points at by then.
// Mapped, it costs page cache rather than the process's own memory.
class InstalledProgram
{
public:
    explicit InstalledProgram(const std::string& path)
    {
        fd = OpenLocalFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st
        {
        };
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            size = static_cast<size_t>(st.st_size);
    }
    ~InstalledProgram()
    {
        if (data)
            ::munmap(const_cast<uint8_t*>(data), size);
        if (fd >= 0)
            ::close(fd);
    }
    InstalledProgram(const InstalledProgram&) = delete;
    InstalledProgram& operator=(const InstalledProgram&) = delete;

    bool readable() const { return size > 0; }
    bool map()
    {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            return false;
        data = static_cast<const uint8_t*>(p);
        return true;
    }

    const uint8_t* data = nullptr;
    size_t size = 0;

private:
    int fd = -1;
};

PackageHash hashOf(const uint8_t* data, size_t size)
{
    PackageHasher hasher;
    for (size_t at = 0; at < size; at += kHashPiece)
        hasher.update(data + at, std::min(kHashPiece, size - at));
    return hasher.finish();
}

} // namespace

std::string PatchFileName(double from)
{
    return "from-" + FormatVersion(from) + ".zst";
}

int PatchWindowLog(uint64_t sourceSize, uint64_t resultSize)
{
    const uint64_t larger = std::max(sourceSize, resultSize);
    int bits = 0;
    while (bits < 64 && (larger >> bits) != 0)
        ++bits;
    return std::clamp(bits, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

// ---------------------------------------------------------------------------
// Applying a patch
// ---------------------------------------------------------------------------

struct PatchApplier::State
{
    ZSTD_DCtx* dctx = nullptr;
    ZSTD_outBuffer out{};
    // The first bytes, until the frame header is whole and has been checked.
    std::string head;
    bool headChecked = false;
};

PatchApplier::PatchApplier(const void* source, size_t sourceSize, void* out, size_t outSize,
                           int windowLogMax)
    : state(std::make_unique<State>()), outSize(outSize)
{
    state->out = ZSTD_outBuffer{out, outSize, 0};
    state->dctx = ZSTD_createDCtx();
    if (!state->dctx)
    {
        fail(PatchApplyError::Kind::OutOfMemory);
        return;
    }
    // A window larger than the programs is no patch of ours, and would let
    // the frame ask for as much memory as it likes.
    size_t rc = ZSTD_DCtx_setParameter(state->dctx, ZSTD_d_windowLogMax, windowLogMax);
    if (!ZSTD_isError(rc))
        rc = ZSTD_DCtx_setParameter(state->dctx, ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(rc))
        rc = ZSTD_DCtx_refPrefix(state->dctx, source, sourceSize);
    if (ZSTD_isError(rc))
        fail(PatchApplyError::Kind::Decoder, rc);
}

PatchApplier::~PatchApplier()
{
    ZSTD_freeDCtx(state->dctx);
}

uint64_t PatchApplier::produced() const
{
    return state->out.pos;
}

bool PatchApplier::fail(PatchApplyError::Kind kind, size_t zstdResult, uint64_t makes)
{
    if (why.kind != PatchApplyError::Kind::None)
        return false;
    why.kind = kind;
    why.decoder = zstdResult ? static_cast<int>(ZSTD_getErrorCode(zstdResult)) : 0;
    why.makes = makes;
    why.room = outSize;
    return false;
}

std::string Describe(const PatchApplyError& error)
{
    using Kind = PatchApplyError::Kind;
    const std::string decoder = ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(error.decoder));
    switch (error.kind)
    {
    case Kind::None:
        return "";
    case Kind::OutOfMemory:
        return "out of memory";
    case Kind::Decoder:
        return decoder;
    case Kind::NotAFrame:
        return error.decoder ? "not a zstd frame: " + decoder : "not a zstd frame";
    case Kind::WrongSize:
        return "it makes " + std::to_string(error.makes) + " bytes, not the signed " +
               std::to_string(error.room);
    case Kind::MoreAfterItsEnd:
        return "there is more after the end of its frame";
    case Kind::TooMuch:
        return "it makes more than the signed " + std::to_string(error.room) + " bytes";
    }
    return "";
}

bool PatchApplier::feed(const void* data, size_t size)
{
    using Kind = PatchApplyError::Kind;
    if (why.kind != Kind::None)
        return false;
    const char* bytes = static_cast<const char*>(data);
    if (!state->headChecked)
    {
        // Refused before a byte of it is made: a frame that says it makes
        // another size than the signature, or that is no plain zstd frame.
        const size_t take =
            std::min(size, static_cast<size_t>(ZSTD_FRAMEHEADERSIZE_MAX) - state->head.size());
        state->head.append(bytes, take);
        ZSTD_frameHeader header{};
        const size_t rc = ZSTD_getFrameHeader(&header, state->head.data(), state->head.size());
        if (ZSTD_isError(rc))
            return fail(Kind::NotAFrame, rc);
        if (rc == 0)
        {
            if (header.frameType != ZSTD_frame)
                return fail(Kind::NotAFrame);
            if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
                header.frameContentSize != outSize)
                return fail(Kind::WrongSize, 0, header.frameContentSize);
            state->headChecked = true;
        }
    }
    ZSTD_inBuffer in{data, size, 0};
    while (in.pos < in.size)
    {
        if (done)
            return fail(Kind::MoreAfterItsEnd);
        const size_t inBefore = in.pos;
        const size_t outBefore = state->out.pos;
        const size_t rc = ZSTD_decompressStream(state->dctx, &state->out, &in);
        if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall)
            return fail(Kind::TooMuch);
        if (ZSTD_isError(rc))
            return fail(Kind::Decoder, rc);
        if (rc == 0)
            done = true;
        else if (in.pos == inBefore && state->out.pos == outBefore)
            // Output full and the frame not over: it makes more than signed.
            return fail(Kind::TooMuch);
    }
    return true;
}

// ---------------------------------------------------------------------------
// A patch update
// ---------------------------------------------------------------------------

std::string Describe(const PatchFailure& f)
{
    using Kind = PatchFailure::Kind;
    switch (f.kind)
    {
    case Kind::InstalledUnreadable:
        return "the installed program cannot be read";
    case Kind::SignatureNotDownloaded:
        return "the signature of " + f.file + " could not be downloaded";
    case Kind::NoPatch:
        return "the server has no " + f.file;
    case Kind::SignatureRefused:
    case Kind::NotStated:
        return "the signature of " + f.file + " is refused: " + f.detail;
    case Kind::AnotherKey:
    case Kind::CannotWrite:
    case Kind::CannotCommit:
        return f.detail;
    case Kind::NotTheSource:
        return "the installed program is not the one " + f.file + " applies to (changed locally?)";
    case Kind::TooLarge:
        return "the patch is larger than its signed " + std::to_string(f.size) + " bytes";
    case Kind::DoesNotApply:
        return "the patch does not apply: " + Describe(f.applying);
    case Kind::Status:
        return f.file + " was answered with HTTP status " + std::to_string(f.status);
    case Kind::NotDownloaded:
        return f.file + " could not be downloaded";
    case Kind::PatchRefused:
        return "the patch is refused: " + f.detail;
    case Kind::MadeWrongSize:
        return "the patch made " + std::to_string(f.made) + " bytes, not the signed " +
               std::to_string(f.size);
    case Kind::DigestMismatch:
        return "the patched program does not match its signed digest";
    }
    return "";
}

std::string Describe(const PatchOutcome& outcome)
{
    const std::string why = outcome.failure ? Describe(*outcome.failure) : "";
    switch (outcome.result)
    {
    case PatchResult::Installed:
    case PatchResult::Stopped:
    case PatchResult::Declined:
        return "";
    case PatchResult::Unavailable:
        return "No patch update: " + why + "; falling back";
    case PatchResult::AnotherKey:
        return "ERROR:  Patch refused: " + why;
    case PatchResult::Failed:
        if (!outcome.failure || outcome.failure->kind == PatchFailure::Kind::NotDownloaded)
            return ""; // the transfer said why
        if (outcome.failure->kind == PatchFailure::Kind::SignatureNotDownloaded)
            return "Patch update failed: " + why;
        return "ERROR:  " + why;
    }
    return "";
}

namespace
{

PatchOutcome patchUpdate(const PatchRequest& req)
{
    using Kind = PatchFailure::Kind;
    auto failure = [&req](Kind kind, std::string detail = "")
    {
        PatchFailure f(kind);
        f.file = req.file;
        f.detail = std::move(detail);
        return f;
    };
    auto ended = [](PatchResult result, std::optional<PatchFailure> why = std::nullopt) {
        return PatchOutcome{result, std::move(why)};
    };
    auto fallBack = [&](PatchFailure why) { return ended(PatchResult::Unavailable, why); };
    InstalledProgram installed(req.installDir + req.executable);
    if (!installed.readable())
        return fallBack(failure(Kind::InstalledUnreadable));
    // Why the patch is not used, once that is known; said once, at the end.
    std::optional<PatchFailure> refusal;

    // The signature first, on the connection the version file came over:
    // for a patch of a few hundred KB a second connection would cost as many
    // round trips as it saves, and where there is no patch (an install older
    // than the releases kept) one request answered 404 is all it costs.
    const FetchedSignature fetched =
        FetchReleaseSignature(SignatureRequestFor(req, req.file, req.patchUrl));
    if (req.transfer.cancellation && req.transfer.cancellation->cancelled())
        return ended(PatchResult::Stopped);
    // The transfer said why. A link that fails for a signature fails for
    // everything else of the release: trying the other ways over it would
    // only make the user wait out their limits too.
    if (fetched.linkFailed)
        return ended(PatchResult::Failed, failure(Kind::SignatureNotDownloaded));
    if (fetched.answered && fetched.httpStatus == 404)
        return fallBack(failure(Kind::NoPatch));
    if (fetched.kind == FetchedSignature::Kind::AnotherKey)
        return ended(PatchResult::AnotherKey, failure(Kind::AnotherKey, Describe(fetched)));
    if (!fetched.release)
        return fallBack(failure(Kind::SignatureRefused, Describe(fetched)));
    const ReleaseSignature& release = *fetched.release;
    std::string why;
    const std::optional<SignedExecutable> source = SignedSourceOf(release.trustedComment(), &why);
    std::optional<SignedExecutable> made =
        source ? SignedExecutableOf(release.trustedComment(), &why) : std::nullopt;
    if (!made)
        return fallBack(failure(Kind::NotStated, why));
    if (req.accepted && !req.accepted(release))
        return ended(PatchResult::Declined);
    // Only a patch for exactly this program can make the new one: one that
    // was changed locally asks for no patch. Its size says so at no cost; its
    // digest costs reading all of it, which only a patch that exists for a
    // program of this size is worth.
    if (source->size != installed.size)
        return fallBack(failure(Kind::NotTheSource));
    if (!installed.map())
        return fallBack(failure(Kind::InstalledUnreadable));
    if (hashOf(installed.data, installed.size) != source->hash)
        return fallBack(failure(Kind::NotTheSource));
    const SignedExecutable result = *made;

    // The new program, mapped: the patch refers back into what it has made
    // so far as much as into the installed program.
    ReplacementFile output(req.installDir, req.executable, 0755);
    uint8_t* const outMap = static_cast<uint8_t*>(output.mapForWriting(result.size));
    if (!outMap)
        return fallBack(failure(Kind::CannotWrite, output.error()));

    std::unique_ptr<PatchApplier> applier;
    std::unique_ptr<PackageHasher> patchHash;
    // Body bytes of the patch received and applied.
    uint64_t applied = 0;
    auto startApplying = [&]
    {
        applier =
            std::make_unique<PatchApplier>(installed.data, installed.size, outMap, result.size,
                                           PatchWindowLog(installed.size, result.size));
        patchHash = std::make_unique<PackageHasher>();
        applied = 0;
    };
    startApplying();

    TransferOptions download = req.transfer;
    download.request.url = req.patchUrl;
    CallbackReceiver receiver;
    download.receiver = &receiver;
    receiver.reply = [&](const TransferReport& reply)
    {
        // The server sent the whole patch again: it is applied from its start.
        if (IsSuccessStatus(reply.httpStatus) && reply.httpStatus != 206 && applied > 0)
            startApplying();
        return true;
    };
    receiver.data = [&](const char* data, size_t size)
    {
        applied += size;
        if (applied > release.packageSize())
        {
            refusal = failure(Kind::TooLarge);
            refusal->size = release.packageSize();
            return false;
        }
        patchHash->update(data, size);
        if (!applier->feed(data, size))
        {
            refusal = failure(Kind::DoesNotApply);
            refusal->applying = applier->error();
            return false;
        }
        output.mappedUpTo(applier->produced());
        return true;
    };
    RetryState state;
    receiver.next = [&](TransferOptions& next, const RetryState& now)
    {
        // Without a validator the rest could belong to another file.
        if (applied > 0 && now.validator.empty())
            startApplying();
        askForTheRest(next.request, applied, now.validator);
        if (req.progress)
            next.progress = req.progress(release.packageSize(), applied);
        return true;
    };
    TransferReport report;
    const bool downloaded = TransferWithRetries("", req.installDir, download, state, &report);

    if (refusal)
        return fallBack(*refusal);
    if (report.cancelled || (req.transfer.cancellation && req.transfer.cancellation->cancelled()))
        return ended(PatchResult::Stopped);
    if (downloaded && report.httpStatus == 404)
        return fallBack(failure(Kind::NoPatch));
    if (downloaded && !IsSuccessStatus(report.httpStatus))
    {
        PatchFailure status = failure(Kind::Status);
        status.status = report.httpStatus;
        return fallBack(status);
    }
    // The transfer said why. A link that fails for a few KB fails for the
    // chunks and the package as well.
    if (!downloaded)
        return ended(PatchResult::Failed, failure(Kind::NotDownloaded));

    const PackageHash resultHash = hashOf(outMap, result.size);
    if (!release.matches(patchHash->finish(), applied, &why))
        return fallBack(failure(Kind::PatchRefused, why));
    if (!applier->finished() || applier->produced() != result.size)
    {
        PatchFailure wrong = failure(Kind::MadeWrongSize);
        wrong.made = applier->produced();
        wrong.size = result.size;
        return fallBack(wrong);
    }
    if (resultHash != result.hash)
        return fallBack(failure(Kind::DigestMismatch));
    if (!output.commit())
        return ended(PatchResult::Failed, failure(Kind::CannotCommit, output.error()));
    return ended(PatchResult::Installed);
}

} // namespace

PatchOutcome InstallPatch(const PatchRequest& request)
{
    PatchOutcome outcome = patchUpdate(request);
    const std::string line = Describe(outcome);
    if (!line.empty())
        DiagnosticLine(line);
    return outcome;
}
