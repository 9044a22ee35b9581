#include "app/downloadthread.h"

#include "app/workerfiles.h"

#include "ways/delta.h"
#include "base/globals.h"
#include "install/installlock.h"
#include "install/keptpart.h"
#include "install/localfile.h"
#include "ways/packagereceiver.h"
#include "ways/patch.h"
#include "trust/refusedrelease.h"
#include "net/releasefiles.h"
#include "install/replacementfile.h"
#include "install/unpack.h"
#include "base/version.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace
{

// The version file and the signature are a few lines each. Bounding them, in
// size and in time, keeps a broken or hostile server from filling the disk or
// holding the main program back for ever.
constexpr uint64_t kMaxVersionFileBytes = 4 * 1024;
constexpr uint64_t kMaxSignatureFileBytes = 32 * 1024;
// A few updates a second look smooth and cost the GUI thread nothing.
constexpr std::chrono::milliseconds kProgressInterval{250};
// The toolkit's streams report their errors through its log. On the worker
// thread the default target would pop up a modal box at some random moment, so
// the worker sends them to standard output like its own diagnostics.
class StdoutLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        DiagnosticLine(std::string(msg.utf8_str()));
    }
};

} // namespace

std::string Describe(const RunFailure& f)
{
    using Kind = RunFailure::Kind;
    switch (f.kind)
    {
    case Kind::InstallDirUnreadable:
        return "ERROR:  Couldn't read the install directory: " + f.detail;
    case Kind::NotWritable:
        return "ERROR:  Cannot update in " + f.file + ": " + f.detail;
    case Kind::Status:
        return "ERROR:  " + f.file + ": the server answered HTTP status " +
               std::to_string(f.status);
    case Kind::NoVersionNumber:
        return std::string("ERROR:  ") + kServerVersionFile + " holds no version number";
    case Kind::PackageRefused:
        return "ERROR:  Package refused: " + f.detail;
    case Kind::VersionNotRecorded:
        return "ERROR:  Couldn't record the new version: " + f.detail;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

DownloadThread::DownloadThread(StatusChannel* owner) : DownloadThread(owner, Options()) {}

DownloadThread::DownloadThread(StatusChannel* owner, Options options)
    : wxThread(wxTHREAD_JOINABLE), owner(owner), options(std::move(options))
{
    // Copied from here into every other transfer's options.
    this->options.transfer.cancellation = &cancellation;
    this->options.transfer.engine = &engine;
    // A build without a key keeps the lines the updater has always printed:
    // the version file's, for its package too.
    if (!this->options.requireSignature)
        this->options.transfer.request.versionFileLines = true;
}

std::string DownloadThread::resourceUrl(const char* name) const
{
    return FixedFileUrl(options.serverUrl, name);
}

std::string DownloadThread::releaseUrl(const char* name) const
{
    return ReleaseFileUrl(options.serverUrl, serverVersion, name);
}

ReleaseContext DownloadThread::releaseContext() const
{
    ReleaseContext release;
    release.installDir = installDir;
    release.publicKey = options.publicKey;
    release.version = serverVersion;
    release.transfer = options.transfer;
    release.smallTransfer = smallTransfer(kMaxSignatureFileBytes);
    return release;
}

void DownloadThread::SetStatusText(wxString text)
{
    owner->requestStatusUpdate(std::string(text.utf8_str()));
}

void DownloadThread::publish(const char* text)
{
    SetStatusText(wxString::FromUTF8(text));
}

void DownloadThread::SetProgress(ProgressReport report)
{
    owner->requestProgressUpdate(std::move(report));
}

ProgressCallback DownloadThread::progressReporter(uint64_t expectedTotal, uint64_t kept)
{
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    // Which version is coming: an update is never just bytes.
    auto meter = std::make_shared<ProgressMeter>("Version " + FormatVersion(serverVersion));
    return [this, last, meter, expectedTotal, kept](uint64_t done, uint64_t total)
    {
        // A resumed transfer's counts start after the kept part; a server that
        // ignored the range sends the whole again.
        const uint64_t base = total == expectedTotal ? 0 : kept;
        total = total > 0 ? base + total : expectedTotal;
        done += base;
        if (done == 0 && total == 0)
            return; // nothing to say before the server has answered
        auto now = std::chrono::steady_clock::now();
        // The end is always shown: a full bar, not the last sample before it.
        if (now - *last < kProgressInterval && !(total > 0 && done >= total))
            return;
        *last = now;
        SetProgress(meter->update(done, total, now));
    };
}

TransferOptions DownloadThread::smallTransfer(uint64_t maxBytes) const
{
    TransferOptions small = options.transfer;
    small.request.maxBytes = maxBytes;
    small.limits.totalSeconds = options.smallTransferSeconds;
    return small;
}

bool DownloadThread::fetch(const char* resource, const std::string& localFile,
                           const TransferOptions& limits, TransferReport* report)
{
    TransferReport own;
    TransferReport& out = report ? *report : own;
    TransferOptions t = limits;
    t.request.url = resourceUrl(resource);
    return GetStatusFile(localFile, installDir, t, &out) && isContent(resource, out);
}

bool DownloadThread::isContent(const char* resource, const TransferReport& report)
{
    // An error page is not the resource, whatever its body says: "404 page not
    // found" would otherwise read as version 404.
    if (IsSuccessStatus(report.httpStatus))
        return true;
    RunFailure status(RunFailure::Kind::Status);
    status.file = resource;
    status.status = report.httpStatus;
    failed(status);
    return false;
}

void DownloadThread::failed(const RunFailure& failure)
{
    DiagnosticLine(Describe(failure));
    if (!tried.failure)
        tried.failure = failure;
}

wxThread::ExitCode DownloadThread::Entry()
{
    StdoutLog log;
    wxLog* previousLog = wxLog::SetThreadActiveTarget(&log);

    UpdateOutcome outcome = runUpdate();
    if (outcome == UpdateOutcome::NoConnection)
        cancellation.pause(options.noConnectionPause);
    else if (outcome == UpdateOutcome::Failed)
        cancellation.pause(options.failurePause);

    wxLog::SetThreadActiveTarget(previousLog);
    return 0;
}

void DownloadThread::OnExit()
{
    owner->workerFinished(GetId());
}

UpdateOutcome DownloadThread::runUpdate()
{
    // No length limit: getcwd allocates what the path needs.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd)
    {
        RunFailure unreadable(RunFailure::Kind::InstallDirUnreadable);
        unreadable.detail = std::strerror(errno);
        failed(unreadable);
        publish(kTextFailure);
        return UpdateOutcome::Failed;
    }
    installDir = cwd;
    std::free(cwd);
    if (installDir.empty() || installDir.back() != '/')
        installDir += '/';

    // Nothing could be installed, nor even the server's version saved: asking
    // the server would only waste the user's time.
    if (::faccessat(AT_FDCWD, installDir.c_str(), W_OK, AT_EACCESS) != 0)
    {
        RunFailure notWritable(RunFailure::Kind::NotWritable);
        notWritable.file = installDir;
        notWritable.detail = std::strerror(errno);
        failed(notWritable);
        publish(kTextNotWritable);
        return UpdateOutcome::NotWritable;
    }

    // A second updater started in the same directory waits here, then finds
    // the version current instead of downloading into the same files.
    InstallLock lock(installDir, cancellation);
    if (cancellation.cancelled())
        return UpdateOutcome::Stopped;
    // Whatever a killed run left half-made goes, before anything new is made.
    ReplacementFile::removeStale(installDir, kExecutable);
    ReplacementFile::removeStale(installDir, kClientVersionFile);
    ReplacementFile::removeStale(installDir, kRolloutNumberFile);
    ReplacementFile::removeStale(installDir, kRolloutSignatureFile);
    ReplacementFile::removeStale(installDir, std::string(".") + kPackageFile + ".part");
    ReplacementFile::removeStale(installDir, kRefusedReleaseFile);
    RemoveStaleKeptIndexTemporaries(installDir, kExecutable);

    bool current = isLatestVersion();
    if (cancellation.cancelled())
        return UpdateOutcome::Stopped;
    if (noConnection)
    {
        publish(kTextNoConnection);
        return UpdateOutcome::NoConnection;
    }
    if (current)
    {
        publish(kTextCurrent);
        return UpdateOutcome::Current;
    }

    // Only a signed release can carry a schedule, and only an install with a
    // program of a known version has one to go on running meanwhile.
    if (options.requireSignature && installedVersion)
    {
        rollout.emplace(Rollout::Setup{installDir, serverVersion, options.publicKey, options.clock,
                                       options.rolloutDraw});
        rollout->consultKept();
    }
    // Until a signature has said whether this install's turn has come, the
    // window goes on saying what it said.
    if (!rollout || (rollout->decided() && !rollout->holdsBack()))
        announceDownload();
    if (!(rollout && rollout->holdsBack()) && getLatestVersion())
    {
        if (rollout)
            Rollout::removeKept(installDir);
        publish(kTextComplete);
        return UpdateOutcome::Updated;
    }
    if (rollout && rollout->result() == RolloutDecision::NotYet)
    {
        DiagnosticLine(rollout->line());
        publish(kTextCurrent);
        return UpdateOutcome::NotDue;
    }
    if (cancellation.cancelled())
        return UpdateOutcome::Stopped;
    if (rollout && rollout->result() == RolloutDecision::Refused)
        DiagnosticLine(rollout->line());
    announceDownload();
    publish(kTextFailure);
    return UpdateOutcome::Failed;
}

bool DownloadThread::admit(const ReleaseSignature& accepted)
{
    if (!rollout)
        return true;
    const bool due = rollout->admit(accepted);
    if (due)
        announceDownload();
    return due;
}

void DownloadThread::announceDownload()
{
    if (downloadAnnounced)
        return;
    downloadAnnounced = true;
    publish(kTextDownloading);
}

bool DownloadThread::isLatestVersion()
{
    noConnection = false;
    installedVersion = ReadVersion(installDir + kClientVersionFile);
    const std::optional<double>& installed = installedVersion;

    // The one file that changes with every release: a cache's copy of it
    // would hold back every update for as long as the cache keeps it.
    TransferOptions versionFile = smallTransfer(kMaxVersionFileBytes);
    versionFile.request.revalidate = true;
    versionFile.request.versionFileLines = true;
    TransferReport reply;
    if (!fetch(kServerVersionResource, installDir + kServerVersionFile, versionFile, &reply))
    {
        noConnection = true;
        return false;
    }
    overHttp2 = reply.multiplexed;
    // A captive portal answers with success too, but without a version the
    // check has not been made.
    std::optional<double> server = ReadVersion(installDir + kServerVersionFile);
    if (!server)
    {
        failed(RunFailure(RunFailure::Kind::NoVersionNumber));
        noConnection = true;
        return false;
    }
    serverVersion = *server;

    // A missing or unreadable client file always counts as out of date.
    const bool newer = !installed || IsNewerVersion(serverVersion, *installed);
    // Nothing of a release this build cannot trust is worth fetching again:
    // until another version is offered, it is as good as current.
    if (newer && options.requireSignature &&
        IsRefusedRelease(installDir, serverVersion, options.publicKey))
    {
        DiagnosticLine("Version " + FormatVersion(serverVersion) +
                       " was refused before: it is signed by a key this updater does not trust");
        return true;
    }
    return !newer;
}

bool DownloadThread::getLatestVersion()
{
    // The chunked form first: when the installed program holds most of the
    // new one, only the chunks it lacks are fetched. Otherwise, or when
    // chunks cannot work, the whole package.
    // A whole package kept by a run that could not unpack it costs nothing
    // more to install.
    const bool packageKept = KeptPart(installDir, kPackageFile).whole(FormatVersion(serverVersion));
    const PatchResult patch = packageKept ? PatchResult::Unavailable : installPatch();
    if (patch == PatchResult::AnotherKey)
        return refuseRelease();
    if (patch == PatchResult::Failed || patch == PatchResult::Stopped ||
        patch == PatchResult::Declined)
        return false;
    const DeltaResult delta = patch == PatchResult::Installed ? DeltaResult::Installed
                              : packageKept                   ? DeltaResult::Unavailable
                                                              : installDelta();
    if (delta == DeltaResult::AnotherKey)
        return refuseRelease();
    if (delta == DeltaResult::Failed || delta == DeltaResult::Stopped ||
        delta == DeltaResult::Declined)
        return false;
    if (delta == DeltaResult::Unavailable)
    {
        if (cancellation.cancelled())
            return false;
        if (!installWholePackage())
            return signedByAnotherKey ? refuseRelease() : false;
        // An index kept for the program just replaced describes it no more.
        RemoveKeptIndex(installDir, kExecutable);
    }
    // What was kept for resuming belongs to a version now installed.
    KeptPart(installDir, kPackageFile).remove();
    RemoveKeptChunks(installDir, std::nullopt);
    ForgetRefusedRelease(installDir);
    // The new program runs either way, but a run that cannot say so would
    // leave every later run downloading it again: the user must hear of it.
    const bool recorded = recordVersion();
    // The main program stays installed whatever becomes of its updater.
    updateSelf();
    return recorded;
}

PatchResult DownloadThread::installPatch()
{
    // A patch is trusted on its signature only, and is made for one version;
    // like chunks, it is worth its two requests only for a program of some size.
    if (!options.requireSignature || !installedVersion ||
        !DeltaWorthTrying(installDir, kExecutable))
        return PatchResult::Unavailable;
    PatchRequest request;
    static_cast<ReleaseContext&>(request) = releaseContext();
    request.file = PatchFileName(*installedVersion);
    request.patchUrl = ReleaseFileUrl(options.serverUrl, serverVersion, request.file);
    request.executable = kExecutable;
    request.accepted = [this](const ReleaseSignature& release)
    {
        offeredUpdater.note(release);
        if (!admit(release))
            return false;
        DiagnosticLine("Update: patch from version " + FormatVersion(*installedVersion) + " (" +
                       FormatSize(release.packageSize()) + ")");
        return true;
    };
    request.progress = [this](uint64_t total, uint64_t kept)
    { return progressReporter(total, kept); };
    tried.patch = InstallPatch(request);
    const PatchResult result = tried.patch->result;
    SetProgress({});
    // An index kept for the program just replaced describes it no more.
    if (result == PatchResult::Installed)
        RemoveKeptIndex(installDir, kExecutable);
    return result;
}

DeltaResult DownloadThread::installDelta()
{
    // Chunks are trusted on the digests of a signed index only.
    if (!options.requireSignature || !DeltaWorthTrying(installDir, kExecutable))
        return DeltaResult::Unavailable;
    DeltaRequest request;
    static_cast<ReleaseContext&>(request) = releaseContext();
    request.chunkedUrl = releaseUrl(kChunkedResource);
    request.fixedChunkedUrl = resourceUrl(kChunkedResource);
    request.executable = kExecutable;
    request.installedVersion = installedVersion;
    if (installedVersion)
        request.installedIndexUrl =
            ReleaseFileUrl(options.serverUrl, *installedVersion, kChunkedResource);
    request.accepted = [this](const ReleaseSignature& release)
    {
        offeredUpdater.note(release);
        return admit(release);
    };
    // One reporter for all the chunk requests, so the rate runs on across them.
    auto reporter = std::make_shared<ProgressCallback>();
    request.progress = [this, reporter](uint64_t total)
    {
        if (!*reporter)
            *reporter = progressReporter(total);
        return *reporter;
    };
    bool assembling = false;
    request.assembling = [&]
    {
        assembling = true;
        SetProgress({});
        publish(kTextExtracting);
    };
    tried.delta = InstallDelta(request);
    SetProgress({});
    if (tried.delta->result == DeltaResult::Unavailable && assembling)
        publish(kTextDownloading);
    return tried.delta->result;
}

bool DownloadThread::recordVersion()
{
    // Recorded only after the executable is in place, so the file never
    // claims a version that is not installed.
    std::string version = FormatVersion(serverVersion);
    ReplacementFile record(installDir, kClientVersionFile, 0644);
    if (record.write(version.data(), version.size()) && record.commit())
        return true;
    RunFailure notRecorded(RunFailure::Kind::VersionNotRecorded);
    notRecorded.detail = record.error();
    failed(notRecorded);
    return false;
}

ReleaseSignatureRequest DownloadThread::signatureRequest() const
{
    return SignatureRequestFor(releaseContext(), kPackageResource, releaseUrl(kPackageResource),
                               resourceUrl(kPackageResource));
}

FetchedSignature DownloadThread::fetchSignature()
{
    FetchedSignature fetched = FetchReleaseSignature(signatureRequest());
    offeredUpdater.note(fetched.release);
    return fetched;
}

std::optional<ReleaseSignature> DownloadThread::acceptSignature(FetchedSignature fetched)
{
    packageUrl = fetched.fileUrl;
    packageRevalidate = fetched.revalidated;
    signedByAnotherKey = fetched.kind == FetchedSignature::Kind::AnotherKey;
    tried.packageSignature = fetched.kind;
    if (!fetched.release)
    {
        if (fetched.kind == FetchedSignature::Kind::Status)
        {
            RunFailure status(RunFailure::Kind::Status);
            status.file = kSignatureResource;
            status.status = fetched.httpStatus;
            failed(status);
        }
        RunFailure refused(RunFailure::Kind::PackageRefused);
        refused.detail = fetched.kind == FetchedSignature::Kind::Refused ||
                                 fetched.kind == FetchedSignature::Kind::AnotherKey
                             ? Describe(fetched)
                             : "the signature could not be downloaded";
        failed(refused);
    }
    if (fetched.release && !admit(*fetched.release))
        return std::nullopt;
    return std::move(fetched.release);
}

bool DownloadThread::refuseRelease()
{
    std::string why;
    if (RememberRefusedRelease(installDir, serverVersion, options.publicKey, &why))
        DiagnosticLine("Version " + FormatVersion(serverVersion) +
                       " is signed by a key this updater does not trust; it is not asked for "
                       "again");
    else
        DiagnosticLine("WARNING:  Couldn't remember the refused version: " + why);
    return false;
}

void DownloadThread::updateSelf()
{
    // An unsigned build has nothing to check a new updater against.
    if (!options.requireSignature || cancellation.cancelled())
        return;
    std::string why;
    std::optional<SignedExecutable> offered = offeredUpdater.get(&why);
    if (!offered)
    {
        if (why.empty())
            return;
        SelfUpdateFailure badly(SelfUpdateFailure::Kind::OfferedBadly);
        badly.detail = why;
        DiagnosticLine(DescribeNotInstalled(badly));
        tried.selfUpdate = SelfUpdateOutcome{SelfUpdateResult::Failed, std::nullopt, badly};
        return;
    }
    SelfUpdateRequest request;
    static_cast<ReleaseContext&>(request) = releaseContext();
    request.runningExecutable = options.runningExecutable;
    request.releaseUrl = releaseUrl(kUpdaterPackage);
    request.fixedUrl = resourceUrl(kUpdaterPackage);
    request.offered = *offered;
    tried.selfUpdate = UpdateSelf(request);
}
