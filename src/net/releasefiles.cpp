/*
 * Builds the URLs of a release's files, and fetches and checks the signature of one of them.
 * SignatureBeside owns a Steps object that makes up to three fetches in turn: the release
 * directory, the fixed name after a 404, and the fixed name again past the caches when the
 * signature states another version. Each fetch ends in checkReply(), which refills the shared
 * result, and then in the step that decides what follows; end() hands the result back. The
 * requests advance only while the engine is driven, by get() or by another wait on it.
 */
#include "net/releasefiles.h"

#include "base/globals.h"
#include "base/version.h"

namespace
{

// Starts with a slash, so serverUrl must not end with one.
const char kResourceDir[] = "/quorvanegames/selfauto/";
const char kSignatureSuffix[] = ".minisig";

// The version a signature file says it is for, read before (and whatever)
// its checks say: only used to decide whether asking again could help.
std::optional<double> StatedVersion(const std::string& text)
{
    std::string why;
    std::optional<MinisignSignature> sig = ParseSignature(text, &why);
    if (!sig)
        return std::nullopt;
    return SignedVersion(sig->trustedComment);
}

} // namespace

std::string ReleaseFileUrl(const std::string& serverUrl, double version, const std::string& file)
{
    return serverUrl + kResourceDir + FormatVersion(version) + "/" + file;
}

std::string FixedFileUrl(const std::string& serverUrl, const std::string& file)
{
    return serverUrl + kResourceDir + file;
}

ReleaseSignatureRequest SignatureRequestFor(const ReleaseContext& release, const std::string& file,
                                            const std::string& releaseUrl,
                                            const std::string& fixedUrl)
{
    ReleaseSignatureRequest sign;
    sign.releaseUrl = releaseUrl;
    sign.fixedUrl = fixedUrl;
    sign.file = file;
    sign.installDir = release.installDir;
    sign.transfer = release.smallTransfer;
    sign.publicKey = release.publicKey;
    sign.version = release.version;
    return sign;
}

// The requests of one signature, one after another on the engine: each
// step starts the next from the end of the one before.
struct SignatureBeside::Steps : Receiver
{
    ReleaseSignatureRequest req;
    TransferEngine& engine;
    std::function<void(FetchedSignature)> done;
    FetchedSignature result;
    // Kept in memory, never in a file: a run killed while it is on its way
    // leaves nothing behind.
    std::string text;
    // Set while the engine holds a callback that captures this; the destructor forgets that
    // request so the callback cannot run on a destroyed object.
    std::optional<TransferEngine::Id> inFlight;

    Steps(ReleaseSignatureRequest request, TransferEngine& engine,
          std::function<void(FetchedSignature)> done)
        : req(std::move(request)), engine(engine), done(std::move(done))
    {
    }
    ~Steps()
    {
        if (inFlight)
            engine.forget(*inFlight);
    }

    void fetch(const std::string& fileUrl, const TransferOptions& options, void (Steps::*then)())
    {
        result.fileUrl = fileUrl;
        TransferOptions t = options;
        t.request.url = fileUrl + kSignatureSuffix;
        t.receiver = this;
        inFlight = engine.start("", req.installDir, t, true, nullptr,
                                [this, then](bool answered, const TransferReport& report)
                                {
                                    // Cleared before the next step runs, because that step may
                                    // start a request and store its own id here.
                                    inFlight.reset();
                                    checkReply(answered, report);
                                    (this->*then)();
                                });
    }

    bool onData(const char* data, size_t size) override
    {
        text.append(data, size);
        return true;
    }

    // A signature is a few hundred bytes: a retry asks for all of it again.
    bool prepare(TransferOptions&, const RetryState&) override
    {
        // Nothing else empties text between steps, so this has to run before a step's first bytes
        // too; otherwise the body of a 404 would stand in front of the signature fetched next.
        text.clear();
        return true;
    }

    void checkReply(bool answered, const TransferReport& report)
    {
        result.answered = answered;
        result.httpStatus = report.httpStatus;
        result.linkFailed = !answered && !report.tooLarge && !report.cancelled && !report.abandoned;
        // The result is reused from step to step, so what an earlier reply left must not survive
        // into a later one that was not answered.
        result.release.reset();
        result.refusal.clear();
        using Kind = FetchedSignature::Kind;
        if (!result.answered)
            result.kind = Kind::NotDownloaded;
        else if (!IsSuccessStatus(report.httpStatus))
            result.kind = Kind::Status;
        else
        {
            result.release = CheckReleaseSignatureText(text, req.publicKey, req.version, req.file,
                                                       &result.refusal);
            result.kind = result.release                            ? Kind::Accepted
                          : SignedByAnotherKey(text, req.publicKey) ? Kind::AnotherKey
                                                                    : Kind::Refused;
        }
    }

    void begin() { fetch(req.releaseUrl, req.transfer, &Steps::afterRelease); }

    void afterRelease()
    {
        // A 404 is the one answer that leads to the fixed name. A 500 or a dropped link ends here,
        // and so does a 404 when fixedUrl is empty.
        if (!(result.answered && result.httpStatus == 404 && !req.fixedUrl.empty()))
            return end();
        DiagnosticLine("No release directory " + FormatVersion(req.version) +
                       "/ on the server; using the fixed name " + req.file);
        fetch(req.fixedUrl, req.transfer, &Steps::afterFixed);
    }

    void afterFixed()
    {
        std::optional<double> stated;
        // The text is parsed only after a successful reply whose signature was refused. With 2.5
        // offered, a signature stating 2.4 is asked for again; one stating 2.5 was refused for
        // some other reason and ends here.
        if (!(result.answered && IsSuccessStatus(result.httpStatus) && !result.release &&
              (stated = StatedVersion(text)) && !(*stated == req.version)))
            return end();
        DiagnosticLine("The signature of " + req.file + " is for version " +
                       FormatVersion(*stated) + ", not " + FormatVersion(req.version) +
                       "; asking past the caches once more");
        TransferOptions fresh = req.transfer;
        fresh.request.revalidate = true;
        result.revalidated = true;
        // Goes straight to end() whatever comes back, so a server that keeps naming another
        // version is not asked endlessly.
        fetch(req.fixedUrl, fresh, &Steps::end);
    }

    void end()
    {
        if (result.release)
            result.text = std::move(text);
        done(std::move(result));
    }
};

// stop is declared before request, so it is built from the caller's cancellation before req is
// moved from. The request then points at stop, and perhaps at own, inside this object, so the
// object must stay where it is.
SignatureBeside::SignatureBeside(ReleaseSignatureRequest req,
                                 std::function<void(const FetchedSignature&)> fetched)
    : stop(req.transfer.cancellation), request(std::move(req)), fetched(std::move(fetched))
{
    request.transfer.cancellation = &stop;
    if (!request.transfer.engine)
        request.transfer.engine = &own.emplace();
}

// Defined here because Steps is complete only in this file. Members are destroyed in reverse
// order, steps before own, so ~Steps() can still call forget() on a live engine; an engine from
// the caller must outlive this object.
SignatureBeside::~SignatureBeside() = default;

void SignatureBeside::start()
{
    if (steps || value)
        return;
    steps = std::make_unique<Steps>(request, *request.transfer.engine,
                                    [this](FetchedSignature result)
                                    {
                                        // steps is not reset here, since this runs from inside one
                                        // of its own methods.
                                        value = std::move(result);
                                        if (fetched)
                                            fetched(*value);
                                    });
    steps->begin();
}

const FetchedSignature& SignatureBeside::get()
{
    start();
    request.transfer.engine->drive([this] { return value.has_value(); });
    if (!value)
    {
        // Only a fault of the caller's (a wait from within a transfer's
        // callback) leaves it unfinished: nothing arrived.
        steps.reset();
        // The default value reads as NotDownloaded, and having a value keeps a later start() from
        // beginning again.
        value.emplace();
    }
    return *value;
}

std::string Describe(const FetchedSignature& fetched)
{
    using Kind = FetchedSignature::Kind;
    switch (fetched.kind)
    {
    case Kind::Accepted:
        return "";
    case Kind::NotDownloaded:
        return "its signature could not be downloaded";
    case Kind::Status:
        return "its signature was answered with HTTP status " + std::to_string(fetched.httpStatus);
    case Kind::Refused:
    case Kind::AnotherKey:
        return fetched.refusal;
    }
    return "";
}

FetchedSignature FetchReleaseSignature(const ReleaseSignatureRequest& req)
{
    SignatureBeside signature(req);
    // Returned as a copy, since the reference from get() ends with signature.
    return signature.get();
}
