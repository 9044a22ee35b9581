#include "app/downloadthread.h"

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

const char kServerVersionResource[] = "qgver.cfg";
const char kPackageResource[] = "qglatest-linux.gz";
const char kClientVersionFile[] = "qgver-client.cfg";
const char kServerVersionFile[] = "qgver-server.cfg";
const char kSignatureResource[] = "qglatest-linux.gz.minisig";
const char kPackageFile[] = "qglatest.gz";
const char kExecutable[] = "quorvanegamesbrowser";
const char kChunkedResource[] = "qglatest-linux.zck";

const char kTextNoConnection[] =
    "No connection to The Quorvane available.\nCannot check for updates to QG.";
const char kTextCurrent[] = "You have latest QG version!";
const char kTextDownloading[] = "Downloading latest QG version...\nPlease wait!";
const char kTextExtracting[] = "Extracting latest QG version...\nPlease wait!";
const char kTextComplete[] = "Update complete!";
const char kTextFailure[] = "Update Failure!\nPlease try again or post to forums.";

const char kTextNotWritable[] = "Cannot update: the install directory is not writable.";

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

bool DownloadThread::installWholePackage()
{
    if (!options.requireSignature)
        return installPackage(std::nullopt);
    // A part kept by an interrupted run can be resumed only once the signature
    // says whose it is. Otherwise, over HTTP/1.1, the package is asked for in
    // the release's directory as soon as the version is known, and the
    // signature beside it over a second connection: nothing is unpacked,
    // written to disk or installed before the signature vouches for it.
    // Over HTTP/2 the signature comes first, a stream on the same connection:
    // libcurl goes on reading a paused stream into its own buffers up to the
    // stream's window (32 MiB), so a package waiting beside a late signature
    // would hold that much in memory, not the MiB the receiver holds.
    if (!overHttp2 && !KeptPart(installDir, kPackageFile).mayResume(FormatVersion(serverVersion)))
    {
        SignatureBeside pending(signatureRequest(),
                                [this](const FetchedSignature& fetched)
                                {
                                    offeredUpdater.note(fetched.release);
                                    // The download beside it stops at once if
                                    // this install's turn has not come.
                                    if (fetched.release && admit(*fetched.release))
                                        sayWholePackage(*fetched.release);
                                });
        packageUrl = releaseUrl(kPackageResource);
        packageRevalidate = false;
        const PackageOutcome result = downloadPackage(std::nullopt, 0, "", &pending);
        if (result.installed())
            return true;
        if ((result.kind != PackageOutcome::Kind::SignatureFirst && !result.retryWhole) ||
            cancellation.cancelled())
            return false;
        std::optional<ReleaseSignature> release = acceptSignature(pending.get());
        if (!release)
            return false;
        if (result.retryWhole)
            return downloadPackage(release, 0, "").installed();
        // Found only under the fixed names: the usual order.
        return installPackage(release);
    }
    // The signature comes first: a release it does not vouch for is never
    // downloaded, and the size it states bounds the download.
    std::optional<ReleaseSignature> release = acceptSignature(fetchSignature());
    if (release)
        sayWholePackage(*release);
    return release && installPackage(release);
}

void DownloadThread::sayWholePackage(const ReleaseSignature& release)
{
    DiagnosticLine("Update: whole package (" + FormatSize(release.packageSize()) + ")");
}

bool DownloadThread::installPackage(const std::optional<ReleaseSignature>& release)
{
    // Only a signed size tells whether a kept part is part of this package.
    const KeptPart part(installDir, kPackageFile);
    std::string validator;
    uint64_t kept = release ? part.resumable(packageOwner(*release), &validator) : 0;
    // The signature was found beside its package. A build without a key asks
    // exactly for the design's package, under its fixed name: release
    // directories come with signed releases only.
    if (!release)
    {
        packageUrl = resourceUrl(kPackageResource);
        packageRevalidate = false;
    }
    PackageOutcome result = downloadPackage(release, kept, validator);
    // A kept part that turned out not to belong to this package is not tried
    // again: the whole package is.
    if (result.retryWhole)
        result = downloadPackage(release, 0, "");
    return result.installed();
}

PartOwner DownloadThread::packageOwner(const ReleaseSignature& release) const
{
    return PartOwner{release.packageSize(), FormatVersion(serverVersion)};
}

PackageOutcome DownloadThread::downloadPackage(const std::optional<ReleaseSignature>& signedRelease,
                                               uint64_t kept, const std::string& validator,
                                               SignatureBeside* pending)
{
    // The package is unpacked, and hashed on another core, while it arrives.
    // The unpacked program has no name until everything has been checked.
    const KeptPart part(installDir, kPackageFile);
    PackageReceiver receiver({installDir, kExecutable, part, FormatVersion(serverVersion),
                              signedRelease, pending, packageUrl, options.transfer,
                              [this](uint64_t total, uint64_t kept)
                              { return progressReporter(total, kept); },
                              [this] { return rollout && rollout->holdsBack(); }});
    std::optional<PackageOutcome> outcome = feedKeptPart(receiver, kept);
    // The whole package, kept by a run that could not unpack it for lack of
    // space: nothing is asked of the server, the signature has the last word.
    const bool keptWhole = kept > 0 && kept == signedRelease->packageSize();
    if (!outcome && !keptWhole)
        outcome = receivePackage(receiver, validator, pending);
    receiver.finish();
    if (!outcome)
        outcome = installReceived(receiver, keptWhole);

    outcome->fromKeptPart = kept > 0;
    const std::string lines = Describe(*outcome);
    if (!lines.empty())
        DiagnosticLine(lines);
    switch (PartAfterOutcome(outcome->kind))
    {
    case PartAfter::Stays:
        break;
    case PartAfter::StaysIfResumable:
        if (!receiver.release() || !part.resumable(packageOwner(*receiver.release()), nullptr))
            part.remove();
        break;
    case PartAfter::Forgotten:
        part.forget();
        break;
    case PartAfter::Removed:
        part.remove();
        break;
    }
    return *outcome;
}

std::optional<PackageOutcome> DownloadThread::feedKeptPart(PackageReceiver& receiver,
                                                           uint64_t& kept)
{
    using Kind = PackageOutcome::Kind;
    using KeptFeed = PackageReceiver::KeptFeed;
    if (kept == 0)
        return std::nullopt;
    const KeptFeed fed = receiver.feedKept(kept, cancellation);
    switch (fed)
    {
    case KeptFeed::Fed:
        break;
    // A close request: the part stays as it is, for the next run.
    case KeptFeed::Stopped:
        return PackageOutcome{Kind::Stopped};
    // Still no room for the program: the part is no worse for it.
    case KeptFeed::NoRoom:
        return PackageOutcome{Kind::NoRoom, receiver.unpacker().error()};
    case KeptFeed::Unreadable:
    case KeptFeed::Corrupt:
        DiagnosticLine(std::string("The kept part of qglatest.gz ") +
                       (fed == KeptFeed::Unreadable ? "cannot be read" : "does not unpack") +
                       "; downloading it again");
        kept = 0;
        receiver.restart();
        return std::nullopt;
    }
    const uint64_t size = receiver.release()->packageSize();
    if (kept == size)
        DiagnosticLine("Installing the kept qglatest.gz (" + FormatProgress(kept, 0) +
                       "), which is whole; nothing to download");
    else
        DiagnosticLine("Resuming qglatest.gz: reused " + FormatProgress(kept, 0) + ", fetching " +
                       FormatProgress(size - kept, 0));
    return std::nullopt;
}

std::optional<PackageOutcome> DownloadThread::receivePackage(PackageReceiver& receiver,
                                                             const std::string& validator,
                                                             SignatureBeside* pending)
{
    using Kind = PackageOutcome::Kind;
    using Refusal = PackageReceiver::Refusal;
    TransferOptions download = options.transfer;
    download.receiver = &receiver;
    download.request.url = packageUrl;
    download.request.revalidate = packageRevalidate;
    RetryState state;
    state.validator = validator;
    TransferReport report;
    // No file of the transfer's own: the receiver writes the part, and only
    // what the signature has vouched for.
    const bool downloaded = TransferWithRetries("", installDir, download, state, &report);
    // An error reply put nothing on the strip.
    if (report.httpStatus == 0 || IsSuccessStatus(report.httpStatus))
        SetProgress({});

    if (receiver.state() == PackageReceiver::State::Holding)
    {
        // A refusal other than "not here" is not something a signature could
        // explain: the server cannot give the package now, and waiting for
        // the signature would only hold the main program back. Otherwise,
        // whatever became of the download, the signature decides what it was.
        const bool refused = downloaded && report.httpStatus != 0 &&
                             !IsSuccessStatus(report.httpStatus) && report.httpStatus != 404;
        if (refused && receiver.have() == 0)
            receiver.abandonSignature();
        else
            receiver.settle(pending->get());
    }
    // The signature that came beside it holds this release back.
    if (rollout && rollout->holdsBack())
        return PackageOutcome{Kind::HeldBack};
    const Refusal refusal = receiver.refusal();
    if (refusal == Refusal::SignatureFirst)
        return PackageOutcome{Kind::SignatureFirst};
    if (refusal == Refusal::TooLarge)
        return PackageOutcome{Kind::LargerThanSigned, packageUrl,
                              receiver.release()->packageSize()};
    const bool spoilt = refusal == Refusal::DoesNotUnpack || refusal == Refusal::NoRoom ||
                        refusal == Refusal::NotKept;
    if (downloaded && !spoilt && isContent(kPackageResource, report))
        return std::nullopt;
    if (downloaded && receiver.have() == 0)
        return PackageOutcome{Kind::NothingCame};
    if (report.tooLarge)
        return PackageOutcome{Kind::TooLarge};
    switch (refusal)
    {
    case Refusal::NotKept:
        return PackageOutcome{Kind::NotKept};
    case Refusal::NoRoom:
        return PackageOutcome{Kind::NoRoom};
    // The rest did not fit what was here: the server's file has changed.
    case Refusal::DoesNotUnpack:
    {
        PackageOutcome outcome{Kind::DoesNotUnpack};
        outcome.retryWhole = receiver.resumed();
        return outcome;
    }
    // Cut short, too slow, cancelled, or refused after a kept part.
    case Refusal::None:
    case Refusal::ByTheServer:
    case Refusal::SignatureFirst:
    case Refusal::TooLarge:
        break;
    }
    return PackageOutcome{Kind::Unfinished};
}

PackageOutcome DownloadThread::installReceived(PackageReceiver& receiver, bool keptWhole)
{
    using Kind = PackageOutcome::Kind;
    std::string why;
    if (!receiver.matchesSignature(&why))
    {
        PackageOutcome refused{Kind::DoesNotMatch, why};
        refused.retryWhole = receiver.resumed() || keptWhole;
        return refused;
    }
    // What remains of the unpack: the end of the stream, and making the new
    // program durable before it gets its name.
    publish(kTextExtracting);
    if (!receiver.unpacker().finish() || !receiver.unpacker().commit())
        return PackageOutcome{receiver.unpacker().outOfSpace() ? Kind::NoRoom : Kind::NotPutInPlace,
                              receiver.unpacker().error()};
    return PackageOutcome{Kind::Installed};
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
