#include "releasefiles.h"

#include "globals.h"
#include "version.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

const char kResourceDir[] = "/quorvanegames/selfauto/";
const char kSignatureSuffix[] = ".minisig";

// The version a signature file says it is for, read before (and whatever)
// its checks say: only used to decide whether asking again could help.
std::optional<double> StatedVersion(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    std::optional<MinisignSignature> sig = ParseSignature(text.str(), &why);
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
    auto fetch = [&](const std::string& fileUrl, const TransferOptions& limits)
    {
        result.fileUrl = fileUrl;
        report = TransferReport();
        result.answered = GetStatusFile(fileUrl + kSignatureSuffix, req.localPath, req.installDir,
                                        limits, &report);
        result.httpStatus = report.httpStatus;
        result.release.reset();
        if (!result.answered)
            result.why = "its signature could not be downloaded";
        else if (!IsSuccessStatus(report.httpStatus))
            result.why =
                "its signature was answered with HTTP status " + std::to_string(report.httpStatus);
        else
            result.release = CheckReleaseSignature(req.localPath, req.publicKey, req.version,
                                                   req.file, &result.why);
    };

    fetch(req.releaseUrl, req.transfer);
    if (result.answered && result.httpStatus == 404 && !req.fixedUrl.empty())
    {
        DiagnosticLine("No release directory " + FormatVersion(req.version) +
                       "/ on the server; using the fixed name " + req.file);
        fetch(req.fixedUrl, req.transfer);
        std::optional<double> stated;
        if (result.answered && IsSuccessStatus(result.httpStatus) && !result.release &&
            (stated = StatedVersion(req.localPath)) && !(*stated == req.version))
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
    if (result.release)
    {
        std::ifstream in(req.localPath, std::ios::binary);
        result.text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(req.localPath.c_str());
    return result;
}
