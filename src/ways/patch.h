#pragma once

// Patch updates: the new executable made from the installed one and a binary
// patch published for exactly that program ("<V>/from-<U>.zst", a zstd frame
// that refers back into the installed program). A recompile moves code and
// addresses all over the file, which leaves few whole chunks in common; a
// patch stays small whatever moved.

#include "ways/wayrequest.h"
#include "net/transfer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A patch's request: transfer's limits are the patch's, smallTransfer's its
// signature's.
struct PatchRequest : WayRequest
{
    // The patch in the offered release's directory; its signature is its URL
    // with ".minisig". There is no fixed-name fallback: patches exist only in
    // release directories.
    std::string patchUrl;
    // Its name, which the signature must state ("file=").
    std::string file;
    // The progress strip's reporter, for a download of this many bytes and
    // with this many already here.
    std::function<ProgressCallback(uint64_t total, uint64_t kept)> progress;
};

enum class PatchResult
{
    Installed,   // the new executable is in place
    Unavailable, // no patch for the installed program, or it did not work: fall back
    Failed,      // the link failed even after retries (for the patch or its
                 // signature), or the new program could not be given its name
    Stopped,     // the run was cancelled: nothing is said
    Declined,    // accepted() said no to the release on its signature
    // Signed by a key this build does not trust: no other form of the
    // release would be accepted either.
    AnotherKey,
};

// Why a patch was not applied.
struct PatchApplyError
{
    enum class Kind
    {
        None,
        OutOfMemory,
        Decoder,   // decoder: libzstd's error code
        NotAFrame, // decoder: the frame header's error code, if it has one
        WrongSize, // makes: what its frame header says it makes, not room
        MoreAfterItsEnd,
        TooMuch, // it makes more than room
    };
    Kind kind = Kind::None;
    int decoder = 0; // a ZSTD_ErrorCode
    uint64_t makes = 0;
    uint64_t room = 0;
};

std::string Describe(const PatchApplyError& error);

// What the line of a patch's failure names beside its reason, where it does.
struct PatchFailureData
{
    std::string file; // the patch's own name, or its URL
    std::string detail;
    PatchApplyError applying;
    long status = 0;
    uint64_t size = 0;
    uint64_t made = 0;
};

// Why a patch update did not install the new program.
struct PatchFailure : PatchFailureData
{
    enum class Kind
    {
        InstalledUnreadable,
        SignatureNotDownloaded, // Failed: the link failed
        NoPatch,                // the server has no such file (404)
        SignatureRefused,       // detail: Describe() of the fetched signature
        AnotherKey,             // detail: the same
        NotStated,              // detail: the trusted comment's fault
        NotTheSource,           // the installed program is another one
        CannotWrite,            // detail: the replacement file's error
        TooLarge,               // size: the signed size
        DoesNotApply,           // applying
        Status,                 // status: the patch's reply
        NotDownloaded,          // Failed: the transfer's own line said why
        PatchRefused,           // detail: the check of its bytes against the signature
        MadeWrongSize,          // made, size: the signed size
        DigestMismatch,         // the program made is not the signed one
        CannotCommit,           // Failed; detail: the replacement file's error
    };

    explicit PatchFailure(Kind kind) : kind(kind) {}

    Kind kind;
};

std::string Describe(const PatchFailure& failure);

struct PatchOutcome
{
    PatchResult result = PatchResult::Installed;
    // Why the patch did not do, unless Installed, Stopped or Declined.
    std::optional<PatchFailure> failure;
};

// The diagnostic line that says how it ended; empty where nothing is said.
std::string Describe(const PatchOutcome& outcome);

// Unless Installed, Stopped or Declined, a diagnostic line has said why, and
// the installed executable is as it was. Nothing is kept for a later run: a
// patch is small enough to fetch again.
PatchOutcome InstallPatch(const PatchRequest& request);

// The patch from version `from`'s program in a release's directory.
std::string PatchFileName(double from);

// The largest window a patch between programs of these sizes may need: the
// one the publisher uses, covering the larger program.
int PatchWindowLog(uint64_t sourceSize, uint64_t resultSize);

// Applies a patch that arrives in pieces, with source as the program it
// refers back into, writing into out and nowhere else: a patch that would
// make more than outSize bytes is stopped where out ends. Only this object's
// own state is kept in memory; source and out may be mapped files.
class PatchApplier
{
public:
    PatchApplier(const void* source, size_t sourceSize, void* out, size_t outSize,
                 int windowLogMax);
    ~PatchApplier();
    PatchApplier(const PatchApplier&) = delete;
    PatchApplier& operator=(const PatchApplier&) = delete;

    // False, with error() saying why, when the data is not a patch that fits
    // the limits; nothing more is taken after that.
    bool feed(const void* data, size_t size);
    // Whether the whole patch has arrived and been applied, with nothing after it.
    bool finished() const { return done && why.kind == PatchApplyError::Kind::None; }
    uint64_t produced() const;
    const PatchApplyError& error() const { return why; }

private:
    bool fail(PatchApplyError::Kind kind, size_t zstdResult = 0, uint64_t makes = 0);

    struct State;
    std::unique_ptr<State> state;
    size_t outSize;
    bool done = false;
    PatchApplyError why;
};
