#pragma once

#include "build_settings.h"
#include "trust/trusted_keys.h"
#include "ways/delta.h"
#include "ways/packagereceiver.h"
#include "install/keptpart.h"
#include "ways/patch.h"
#include "app/progressmeter.h"
#include "net/releasefiles.h"
#include "app/rollout.h"
#include "ways/selfupdate.h"
#include "trust/signature.h"
#include "net/transferengine.h"
#include "install/unpack.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

// What the worker needs from the window that shows its progress. The worker
// holds on to it until workerFinished() returns, so the window must outlive it.
class StatusChannel
{
public:
    // Called on the worker thread; only the latest text needs to be shown.
    virtual void requestStatusUpdate(std::string text) = 0;
    // The progress strip, the same way.
    virtual void requestProgressUpdate(ProgressReport report) = 0;
    // The worker's last call, from its own thread, once its procedure is over.
    virtual void workerFinished(unsigned long threadId) = 0;

protected:
    ~StatusChannel() = default;
};

enum class UpdateOutcome
{
    NoConnection,
    NotWritable,
    Current,
    // A newer release is being rolled out and this install's turn has not
    // come: shown as current, the main program is started at once.
    NotDue,
    Updated,
    Failed,
    // Asked to stop before the update was installed: nothing more is shown,
    // the main program is started at once.
    Stopped,
};

// Why the run did not go on, where the worker itself says so; the ways an
// update comes and the transfers say their own.
struct RunFailure
{
    enum class Kind
    {
        InstallDirUnreadable, // detail: the system's error
        NotWritable,          // file: the install directory; detail: the system's error
        Status,               // file: the resource; status: the reply's, not a success
        NoVersionNumber,      // the version file holds none
        PackageRefused,       // detail: why its signature was refused
        VersionNotRecorded,   // detail: the replacement file's error
    };

    explicit RunFailure(Kind kind) : kind(kind) {}

    Kind kind;
    std::string file;
    std::string detail;
    long status = 0;
};

// Its diagnostic line.
std::string Describe(const RunFailure& failure);

// Joinable: whoever starts it waits for it once it has reported finished. A
// detached thread could still be unwinding (its thread-local cleanup in libcurl
// and OpenSSL) while the process tears those libraries down at exit.
class DownloadThread : public wxThread
{
public:
    // The transfer policy this updater was built with: every transfer of a
    // run follows it.
    static Limits builtInLimits()
    {
        Limits limits;
        limits.caPem = QG_UPDATE_CA_PEM;
        return limits;
    }

    struct Options
    {
        std::string serverUrl = QG_UPDATE_SERVER;
        // Packages must carry a minisign signature by one of these keys.
        std::string publicKey = TrustedPublicKeys();
        bool requireSignature = QG_REQUIRE_SIGNATURE;
        // How long the outcome stays on screen before the main program starts.
        std::chrono::milliseconds noConnectionPause{8000};
        std::chrono::milliseconds failurePause{10000};
        TransferOptions transfer = []
        {
            TransferOptions t;
            t.limits = builtInLimits();
            return t;
        }();
        // The whole time the version file and the signature may take.
        long smallTransferSeconds = 30;
        // The running updater's executable: only when it is the install
        // directory's own qgautoupdate does a release's updater replace it.
        std::string runningExecutable = "/proc/self/exe";
        // What a staged rollout decides on: the time, in seconds since the
        // epoch, and the source of the number an install draws once.
        std::function<int64_t()> clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
        std::function<double()> rolloutDraw = DrawRolloutNumber;
    };

    explicit DownloadThread(StatusChannel* owner);
    DownloadThread(StatusChannel* owner, Options options);

    // May be called from any thread: the user wants the main program now. A
    // transfer or pause under way ends within a fraction of a second; the
    // final install steps, once begun, are finished first.
    void requestStop() { cancellation.cancel(); }

    void SetStatusText(wxString text);
    void SetProgress(ProgressReport report);

    // True when the installed version is current. Sets noConnection when the
    // server's version could not be had, in which case the result means nothing.
    bool isLatestVersion();
    // True when the new version was installed and recorded.
    bool getLatestVersion();

    // The whole procedure short of the closing pause.
    UpdateOutcome runUpdate();

    bool hasNoConnection() const { return noConnection; }

    // How the run, and each way it tried, ended; nothing for a way not tried.
    struct Outcomes
    {
        // The first thing that went wrong that the worker said itself.
        std::optional<RunFailure> failure;
        // The whole package's signature, once fetched.
        std::optional<FetchedSignature::Kind> packageSignature;
        std::optional<PatchOutcome> patch;
        std::optional<DeltaOutcome> delta;
        std::optional<SelfUpdateOutcome> selfUpdate;
    };
    const Outcomes& outcomes() const { return tried; }
    // The install directory, with a trailing "/", once runUpdate has found it.
    const std::string& installDirectory() const { return installDir; }

protected:
    ExitCode Entry() override;
    void OnExit() override;

private:
    // A resource under its fixed name, and a file in the offered release's
    // own directory.
    std::string resourceUrl(const char* name) const;
    std::string releaseUrl(const char* name) const;
    // The release the server offers, as every way of fetching it is asked
    // for it.
    ReleaseContext releaseContext() const;
    // The design's texts are narrow; SetStatusText takes the toolkit's string.
    void publish(const char* text);
    // The package's signature, to be checked against the publisher's key and
    // the release the server offers.
    ReleaseSignatureRequest signatureRequest() const;
    FetchedSignature fetchSignature();
    // Where the package is, from its fetched signature; nothing, with the
    // lines that say why, if the signature is refused.
    std::optional<ReleaseSignature> acceptSignature(FetchedSignature fetched);
    // The whole package, signed or not, downloaded while its signature is.
    bool installWholePackage();
    // The line that says a signed release comes as its whole package.
    static void sayWholePackage(const ReleaseSignature& release);
    // A patch for the installed program, when the release has one.
    PatchResult installPatch();
    // The delta update, when it is worth trying.
    DeltaResult installDelta();
    // The whole package: downloaded, or the rest of a kept part of it, then
    // unpacked into place once the signature vouches for it.
    bool installPackage(const std::optional<ReleaseSignature>& release);
    // kept bytes of a part left by an earlier run are resumed, with the
    // validator of the reply they came from. Without a release but with
    // pending, the download starts while pending fetches the signature; it
    // is unpacked, stamped and bounded only once the signature vouches for it.
    PackageOutcome downloadPackage(const std::optional<ReleaseSignature>& release, uint64_t kept,
                                   const std::string& validator,
                                   SignatureBeside* pending = nullptr);
    // Its steps, each with the outcome when the download ends there: the
    // kept part fed to the receiver (kept becomes 0 when it is no good), the
    // rest asked for and received, what came checked and put in place.
    std::optional<PackageOutcome> feedKeptPart(PackageReceiver& receiver, uint64_t& kept);
    std::optional<PackageOutcome> receivePackage(PackageReceiver& receiver,
                                                 const std::string& validator,
                                                 SignatureBeside* pending);
    PackageOutcome installReceived(PackageReceiver& receiver, bool keptWhole);
    // What a kept part of the package must belong to.
    PartOwner packageOwner(const ReleaseSignature& release) const;
    // Whether the release may be installed now, by the rollout of the first
    // signature the run accepted; says "Downloading" once it may.
    bool admit(const ReleaseSignature& accepted);
    // The download's status text, once per run.
    void announceDownload();
    // False, with a diagnostic line, when the version file cannot be replaced.
    bool recordVersion();
    // The offered release is signed by a key this build does not trust:
    // remembered, so later runs do not fetch it again. Always false.
    bool refuseRelease();
    // The updater the release just installed carries, over the running one.
    void updateSelf();
    // A transfer of resource whose reply counts only with a 2xx status.
    bool fetch(const char* resource, const std::string& localFile, const TransferOptions& limits,
               TransferReport* report = nullptr);
    // Whether a completed transfer's reply is the resource (2xx); says why not.
    bool isContent(const char* resource, const TransferReport& report);
    // Says why the run does not go on, and keeps the first such reason.
    void failed(const RunFailure& failure);
    // The limits of a transfer of a few lines of text.
    TransferOptions smallTransfer(uint64_t maxBytes) const;
    // Publishes progress, throttled so the window's queue is never flooded;
    // expectedTotal stands in when the server sends no length. A download
    // resumed after kept bytes counts from them, unless the server sends all
    // expectedTotal bytes again.
    ProgressCallback progressReporter(uint64_t expectedTotal, uint64_t kept = 0);

    StatusChannel* owner;
    // Every transfer of the run watches it, and so do the outcome's pauses.
    Cancellation cancellation;
    // Every request of the run: one multi handle, driven by the worker alone.
    TransferEngine engine;
    Options options;
    std::string installDir;
    bool noConnection = false;
    double serverVersion = 0;
    std::optional<double> installedVersion;
    // The version file came over HTTP/2, as the run's later requests will.
    bool overHttp2 = false;
    // Where the package is: beside the signature that vouched for it.
    std::string packageUrl;
    bool packageRevalidate = false;
    // The package's signature was refused for being made by another key.
    bool signedByAnotherKey = false;
    // What the release's accepted signatures say about its updater.
    OfferedUpdater offeredUpdater;
    // Signed builds with a version installed: whether this install's turn
    // for the offered release has come.
    std::optional<Rollout> rollout;
    bool downloadAnnounced = false;
    Outcomes tried;
};
