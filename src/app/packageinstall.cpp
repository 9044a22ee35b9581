// The whole package's part of the worker: downloaded (or taken from the part
// an interrupted run kept), held until its signature vouches for it, unpacked
// into the replacement of the main program as it arrives, and put in place.

#include "app/downloadthread.h"
#include "app/workerfiles.h"

#include "base/globals.h"
#include "base/version.h"
#include "install/keptpart.h"
#include "install/localfile.h"
#include "install/unpack.h"
#include "net/releasefiles.h"
#include "ways/packagereceiver.h"

#include <optional>
#include <string>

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
