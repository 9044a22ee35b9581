#pragma once

// The updater's own update: the qgautoupdate a release carries replaces the
// install directory's one, when that one is the running updater. A release
// names its updater by hash in its package's signed trusted comment, so an
// unchanged updater costs no request at all.

#include "ways/patch.h"
#include "net/releasefiles.h"
#include "net/transfer.h"
#include "trust/signature.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// The release being installed, and the limits of the package's transfer and
// of the signature's.
struct SelfUpdateRequest : ReleaseContext
{
    // The running updater's executable: the install directory's qgautoupdate
    // is replaced only when it is this very file, by its real path.
    std::string runningExecutable = "/proc/self/exe";
    // The updater's package in the release's directory, and under its fixed
    // name; each one's signature is its URL with ".minisig".
    std::string releaseUrl;
    std::string fixedUrl;
    // The updater the release carries, as its accepted package signature says.
    SignedExecutable offered;
    // How long the new one's trial run may take to prove that it starts.
    std::chrono::milliseconds startLimit{5000};
};

enum class SelfUpdateResult
{
    NotOurs,   // the running updater is not the install directory's own
    Unchanged, // the release's updater is the running one
    Installed, // the next start runs the new one
    Failed,    // an "ERROR:" line said why (unless cancelled); qgautoupdate is as it was
};

// Why the new updater did not come by its patch, or was not installed.
struct SelfUpdateFailure : PatchFailureData
{
    enum class Kind
    {
        // Not this install's own updater
        IsALink,       // file: the install directory's qgautoupdate
        RunsElsewhere, // detail: where the running one is; file: the install's

        // Its patch; file: the patch's name
        NoPatch,
        PatchSignatureRefused, // detail: Describe() of the fetched signature
        PatchNotStated,        // detail: the trusted comment's fault
        ForAnotherUpdater,     // it applies to another than the running one
        MakesAnotherUpdater,   // another than the release names
        RunningUnreadable,
        CannotWrite,        // detail: the replacement file's error
        DoesNotApply,       // applying
        PatchStatus,        // file: its URL; status
        PatchNotDownloaded, // file: its URL
        PatchRefused,       // detail: the check of its bytes against the signature
        MadeWrongSize,      // made, size: the signed size
        DigestMismatch,

        // Installing it
        Cancelled,            // nothing is said
        OfferedBadly,         // detail: what is wrong with the words that name it
        OwnUnreadable,        // file: the install's qgautoupdate
        PackageSignature,     // detail: Describe() of the fetched signature
        NamesAnother,         // its signature names another than the release's package
        PackageNotStated,     // detail: the trusted comment's fault
        DoesNotUnpack,        // detail: the unpacker's error
        PackageStatus,        // file: its URL; status
        PackageNotDownloaded, // file: its URL
        PackageRefused,       // detail: the check of its bytes against the signature
        NotCommitted,         // detail: why it was not put in place (its trial, say)
    };

    explicit SelfUpdateFailure(Kind kind) : kind(kind) {}

    Kind kind;
};

std::string Describe(const SelfUpdateFailure& failure);

struct SelfUpdateOutcome
{
    SelfUpdateResult result = SelfUpdateResult::Unchanged;
    // Why the patch was not used, when the whole package came after it.
    std::optional<SelfUpdateFailure> patchRefused;
    // Why the new updater is not installed, unless Installed or Unchanged.
    std::optional<SelfUpdateFailure> failure;
};

// The diagnostic line of a failure: of the patch, or of the whole.
std::string DescribePatchRefusal(const SelfUpdateFailure& failure);
std::string DescribeNotInstalled(const SelfUpdateFailure& failure);

// The file name of the updater in the install directory, and of its package
// on the server.
extern const char kUpdaterExecutable[];
extern const char kUpdaterPackage[];
// The option that runs an updater as far into its start as it gets without a
// display, then prints what --version prints and exits.
extern const char kUpdaterTrialOption[];

// First tries a patch from the running updater in the release's directory
// (UpdaterPatchFileName), then the whole package.
SelfUpdateOutcome UpdateSelf(const SelfUpdateRequest& request);

// The patch from the updater whose BLAKE2b-512 is from, in a release's
// directory: "qgautoupdate-from-" and the first 16 bytes of it in hex, ".zst".
std::string UpdaterPatchFileName(const PackageHash& from);

// The updater a release carries, as the signatures a run accepted for it state
// it. A signature may be checked on a thread of its own beside the download it
// vouches for, so the note keeps its own lock.
class OfferedUpdater
{
public:
    void note(const std::optional<ReleaseSignature>& accepted);
    // Nothing for a release without one; *why set when a signature stated one
    // badly.
    std::optional<SignedExecutable> get(std::string* why) const;

private:
    mutable std::mutex mutex;
    std::optional<SignedExecutable> offered;
    std::string refusal;
};

// What a trial run did instead of proving that it starts as an updater.
struct TrialFailure
{
    enum class Kind
    {
        NoPipe,      // error: errno
        CannotStart, // error: posix_spawn's
        Stopped,     // by a close request
        TooSlow,     // not done within limit
        CannotWait,  // error: errno
        Killed,      // number: the signal
        ExitStatus,  // number: the status
        NoVersion,   // it did not print an updater's version
    };
    Kind kind = Kind::NoVersion;
    int number = 0;
    std::chrono::milliseconds limit{0};
};

std::string Describe(const TrialFailure& failure);

// Whether the executable at path would start as an updater: its trial run
// ("path --trial-run", without a display, with LD_BIND_NOW=1 so that every
// symbol it needs must be there) prints one line "qgautoupdate <version>"
// and exits with status 0 within limit. A cancellation ends the trial within
// a few tens of ms, as a failure. On failure *why says what it did instead.
bool StartsAsUpdater(const std::string& path, std::chrono::milliseconds limit, TrialFailure* why,
                     const Cancellation* cancellation = nullptr);
