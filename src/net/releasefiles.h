#pragma once

// Where a release's files are on the update server, and how the signature that
// vouches for one of them is fetched.
//
// Every release has a directory of its own, named by its version as the
// updater writes it ("quorvanegames/selfauto/2.5/"), whose files never change
// once published; any cache may keep them for ever, and no cache can mix two
// releases' files. The newest release's files are also served under fixed
// names beside the version file, for updaters that know only those; they are
// read only from a server that has no release directories.

#include "trust/signature.h"
#include "net/transferengine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The URL of file (a fixed name such as "qglatest-linux.gz") in the directory
// of the release version, on serverUrl ("http://host:port").
std::string ReleaseFileUrl(const std::string& serverUrl, double version, const std::string& file);

// The URL of file under its fixed name, beside the version file.
std::string FixedFileUrl(const std::string& serverUrl, const std::string& file);

// What every way of fetching a release is asked with, whichever of its files
// it fetches.
struct ReleaseContext
{
    std::string installDir; // ends with "/"
    std::string publicKey;
    double version = 0; // the version the server offers
    // Limits of the release's files' requests, and of their signatures'.
    TransferOptions transfer;
    TransferOptions smallTransfer;
};

struct ReleaseSignatureRequest
{
    // The signed file in the release's directory, and under its fixed name;
    // each one's signature is its URL with ".minisig". An empty fixedUrl
    // means no fallback.
    std::string releaseUrl;
    std::string fixedUrl;
    // The signed file's own name, which the signature must state ("file=").
    std::string file;
    std::string installDir; // ends with "/"
    TransferOptions transfer;
    std::string publicKey;
    double version = 0; // the version the server offers
};

// The request for the signature of file (its own name, which the signature
// must state), signed for release: at releaseUrl, and at fixedUrl on a server
// without release directories (empty: no fallback). It is fetched within
// release's small transfers' limits.
ReleaseSignatureRequest SignatureRequestFor(const ReleaseContext& release, const std::string& file,
                                            const std::string& releaseUrl,
                                            const std::string& fixedUrl = "");

struct FetchedSignature
{
    enum class Kind
    {
        Accepted,
        NotDownloaded, // no reply arrived at all
        Status,        // the reply was not a success: httpStatus
        Refused,       // refusal: the check that failed
        // Refused because a key this build does not trust made it (see
        // SignedByAnotherKey): no file of this release will be accepted.
        AnotherKey,
    };
    Kind kind = Kind::NotDownloaded;
    // Nothing unless Accepted.
    std::optional<ReleaseSignature> release;
    std::string refusal;
    // The signature file's text, once accepted.
    std::string text;
    // The URL of the file the signature vouches for: in the release's
    // directory, or the fixed name on a server without release directories.
    std::string fileUrl;
    // False when no reply arrived at all; otherwise the last reply's status.
    bool answered = false;
    long httpStatus = 0;
    // No reply arrived because the link failed (dropped, refused, silent or
    // too slow), even after the retries: not the server's refusal, nor a
    // reply too large to be a signature. Nothing else of the release would
    // come over that link either.
    bool linkFailed = false;
    // The signature had to be asked for past the caches: so must the file.
    bool revalidated = false;
};

// Why the signature was not accepted, as the lines that name its file go on:
// "its signature could not be downloaded"; empty when it was.
std::string Describe(const FetchedSignature& fetched);

// Fetches and checks the signature of a release's file. The release's
// directory first; the fixed name only when the server answers that there is
// no such signature (404). A fixed-name signature that names another version
// than the one offered is a cache's old copy (or a release published in the
// meantime), so it is asked for once more, past the caches, before it is
// refused. Each request that breaks off is tried again as TransferWithRetries
// does, after request.transfer's retryWaits. Runs on request.transfer.engine
// when it has one.
FetchedSignature FetchReleaseSignature(const ReleaseSignatureRequest& request);

// A release's signature, fetched beside the file it signs: the two round
// trips overlap instead of following each other. Its requests run on the
// engine of request.transfer, so they move whenever whoever drives it waits
// for anything; over HTTP/1.1, start it once the file's request has its
// connection, so that the signature opens a second one instead of waiting
// for that one.
class SignatureBeside
{
public:
    // fetched, if given, is told what was fetched, as soon as it is.
    explicit SignatureBeside(ReleaseSignatureRequest request,
                             std::function<void(const FetchedSignature&)> fetched = nullptr);
    ~SignatureBeside();
    SignatureBeside(const SignatureBeside&) = delete;
    SignatureBeside& operator=(const SignatureBeside&) = delete;

    // Once only; later calls do nothing. May be called from a transfer's
    // callbacks: the requests start at the engine's next step.
    void start();
    bool ready() const { return value.has_value(); }
    // Stops it, if it is under way, within a fraction of a second; get()
    // then gives whatever became of it.
    void abandon() { stop.cancel(); }
    // Starts it if need be and drives the engine until it has ended; its
    // transfers watch the run's cancellation, so a close request ends the
    // wait too.
    const FetchedSignature& get();

    struct Steps;

private:
    Cancellation stop;
    ReleaseSignatureRequest request;
    std::function<void(const FetchedSignature&)> fetched;
    std::optional<TransferEngine> own; // without an engine in request
    std::unique_ptr<Steps> steps;
    std::optional<FetchedSignature> value;
};
