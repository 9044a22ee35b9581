/*
 * Builds the URLs of a release's files and fetches the signature that vouches for one of them.
 * FetchReleaseSignature tries the release's own directory first, then the fixed name, and each
 * attempt overwrites the same result, so the caller sees how the last one ended. UpdateSelf
 * downloads its package from the URL left there.
 */
#include "releasefiles.h"

#include "globals.h"
#include "version.h"

namespace
{

// Begins and ends with a slash, so serverUrl is expected without a trailing one.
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

FetchedSignature FetchReleaseSignature(const ReleaseSignatureRequest& req)
{
    FetchedSignature result;
    TransferReport report;
    // Kept in memory, never in a file: a run killed while it is on its way
    // leaves nothing behind, and two transfers of a run can fetch at once.
    std::string text;
    auto fetch = [&](const std::string& fileUrl, const TransferOptions& limits)
    {
        // Kept without the suffix: it names the signed file itself, which the caller downloads
        // next from the same place.
        result.fileUrl = fileUrl;
        report = TransferReport();
        // onData appends, so a second attempt would otherwise add its body to the first one's.
        text.clear();
        TransferOptions t = limits;
        t.onData = [&text](const char* data, size_t size)
        {
            text.append(data, size);
            return true;
        };
        // True for any complete HTTP reply, a 404 included, so the status is judged separately
        // below.
        result.answered = GetStatusFile(fileUrl + kSignatureSuffix, "", req.installDir, t, &report);
        result.httpStatus = report.httpStatus;
        result.release.reset();
        if (!result.answered)
            result.why = "its signature could not be downloaded";
        else if (!IsSuccessStatus(report.httpStatus))
            result.why =
                "its signature was answered with HTTP status " + std::to_string(report.httpStatus);
        else
            result.release =
                CheckReleaseSignatureText(text, req.publicKey, req.version, req.file, &result.why);
    };

    fetch(req.releaseUrl, req.transfer);
    // Only a 404 leads to the fixed name; a failed transfer, a 500 or a rejected signature ends
    // here.
    if (result.answered && result.httpStatus == 404 && !req.fixedUrl.empty())
    {
        DiagnosticLine("No release directory " + FormatVersion(req.version) +
                       "/ on the server; using the fixed name " + req.file);
        fetch(req.fixedUrl, req.transfer);
        std::optional<double> stated;
        // With 1.2 wanted, a rejected signature stating 1.1 is asked for once more; one that
        // states 1.2 or cannot be parsed is not.
        if (result.answered && IsSuccessStatus(result.httpStatus) && !result.release &&
            (stated = StatedVersion(text)) && !(*stated == req.version))
        {
            DiagnosticLine("The signature of " + req.file + " is for version " +
                           FormatVersion(*stated) + ", not " + FormatVersion(req.version) +
                           "; asking past the caches once more");
            TransferOptions fresh = req.transfer;
            fresh.revalidate = true;
            fetch(req.fixedUrl, fresh);
            result.revalidated = true;
        }
    }
    // Text that failed its checks is not handed on.
    if (result.release)
        result.text = std::move(text);
    return result;
}
