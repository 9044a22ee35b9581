#pragma once

// The updater's own update: the qgautoupdate a release carries replaces the
// install directory's one, when that one is the running updater. A release
// names its updater by hash in its package's signed trusted comment, so an
// unchanged updater costs no request at all.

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

// The file name of the updater in the install directory, and of its package
// on the server.
extern const char kUpdaterExecutable[];
extern const char kUpdaterPackage[];
// The option that runs an updater as far into its start as it gets without a
// display, then prints what --version prints and exits.
extern const char kUpdaterTrialOption[];

// First tries a patch from the running updater in the release's directory
// (UpdaterPatchFileName), then the whole package.
SelfUpdateResult UpdateSelf(const SelfUpdateRequest& request);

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

// Whether the executable at path would start as an updater: its trial run
// ("path --trial-run", without a display, with LD_BIND_NOW=1 so that every
// symbol it needs must be there) prints one line "qgautoupdate <version>"
// and exits with status 0 within limit. A cancellation ends the trial within
// a few tens of ms, as a failure. On failure *why says what it did instead.
bool StartsAsUpdater(const std::string& path, std::chrono::milliseconds limit, std::string* why,
                     const Cancellation* cancellation = nullptr);
