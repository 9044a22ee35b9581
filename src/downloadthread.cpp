#include "downloadthread.h"

#include "globals.h"
#include "replacementfile.h"
#include "unpack.h"
#include "version.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace
{

const char kResourceDir[] = "/quorvanegames/selfauto/";
const char kServerVersionResource[] = "qgver.cfg";
const char kPackageResource[] = "qglatest-linux.gz";
const char kClientVersionFile[] = "qgver-client.cfg";
const char kServerVersionFile[] = "qgver-server.cfg";
const char kSignatureResource[] = "qglatest-linux.gz.minisig";
const char kPackageFile[] = "qglatest.gz";
const char kSignatureFile[] = "qglatest.gz.minisig";
const char kExecutable[] = "quorvanegamesbrowser";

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

// Holds an exclusive lock on the install directory for the lifetime of the
// object. The directory itself is locked, so no lock file is left behind.
class InstallLock
{
public:
    explicit InstallLock(const std::string& dir)
    {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int rc = -1;
        if (fd >= 0)
            while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR)
                ;
        // Some network file systems cannot lock; updating unlocked is still
        // safe for the files, only the download may happen twice.
        if (rc != 0)
            DiagnosticLine("WARNING:  Couldn't lock the install directory: " +
                           std::string(std::strerror(errno)));
    }
    ~InstallLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd = -1;
};

} // namespace

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------

std::string FormatProgress(uint64_t done, uint64_t total)
{
    char text[64];
    if (total > 0)
        std::snprintf(text, sizeof text, "%.1f MB of %.1f MB", done / 1e6, total / 1e6);
    else
        std::snprintf(text, sizeof text, "%.1f MB", done / 1e6);
    return text;
}

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

DownloadThread::DownloadThread(StatusChannel* owner) : DownloadThread(owner, Options()) {}

DownloadThread::DownloadThread(StatusChannel* owner, Options options)
    : wxThread(wxTHREAD_JOINABLE), owner(owner), options(std::move(options))
{
}

std::string DownloadThread::resourceUrl(const char* name) const
{
    return options.serverUrl + kResourceDir + name;
}

void DownloadThread::SetStatusText(wxString text)
{
    owner->requestStatusUpdate(std::string(text.utf8_str()));
}

void DownloadThread::publish(const char* text)
{
    SetStatusText(wxString::FromUTF8(text));
}

void DownloadThread::SetProgressText(const std::string& text)
{
    owner->requestProgressUpdate(text);
}

ProgressCallback DownloadThread::progressReporter(uint64_t expectedTotal)
{
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [this, last, expectedTotal](uint64_t done, uint64_t total)
    {
        if (total == 0)
            total = expectedTotal;
        if (done == 0 && total == 0)
            return; // nothing to say before the server has answered
        auto now = std::chrono::steady_clock::now();
        if (now - *last < kProgressInterval)
            return;
        *last = now;
        SetProgressText(FormatProgress(done, total));
    };
}

TransferOptions DownloadThread::smallTransfer(uint64_t maxBytes) const
{
    TransferOptions small = options.transfer;
    small.maxBytes = maxBytes;
    small.totalSeconds = options.smallTransferSeconds;
    return small;
}

bool DownloadThread::fetch(const char* resource, const std::string& localFile,
                           const TransferOptions& limits)
{
    TransferReport report;
    if (!GetStatusFile(resourceUrl(resource), localFile, installDir, limits, &report))
        return false;
    // An error page is not the resource, whatever its body says: "404 page not
    // found" would otherwise read as version 404.
    if (!IsSuccessStatus(report.httpStatus))
    {
        DiagnosticLine(std::string("ERROR:  ") + resource + ": the server answered HTTP status " +
                       std::to_string(report.httpStatus));
        return false;
    }
    return true;
}

wxThread::ExitCode DownloadThread::Entry()
{
    StdoutLog log;
    wxLog* previousLog = wxLog::SetThreadActiveTarget(&log);

    UpdateOutcome outcome = runUpdate();
    if (outcome == UpdateOutcome::NoConnection)
        wxThread::Sleep(options.noConnectionPause.count());
    else if (outcome == UpdateOutcome::Failed)
        wxThread::Sleep(options.failurePause.count());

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
        DiagnosticLine(std::string("ERROR:  Couldn't read the install directory: ") +
                       std::strerror(errno));
        publish(kTextFailure);
        return UpdateOutcome::Failed;
    }
    installDir = cwd;
    std::free(cwd);
    if (!options.requireSignature)
        DiagnosticLine("WARNING:  this updater was built without signature checks; "
                       "packages are installed unverified");
    if (installDir.empty() || installDir.back() != '/')
        installDir += '/';

    // Nothing could be installed, nor even the server's version saved: asking
    // the server would only waste the user's time.
    if (::faccessat(AT_FDCWD, installDir.c_str(), W_OK, AT_EACCESS) != 0)
    {
        DiagnosticLine("ERROR:  Cannot update in " + installDir + ": " + std::strerror(errno));
        publish(kTextNotWritable);
        return UpdateOutcome::NotWritable;
    }

    // A second updater started in the same directory waits here, then finds
    // the version current instead of downloading into the same files.
    InstallLock lock(installDir);
    // Whatever a killed run left half-made goes, before anything new is made.
    ReplacementFile::removeStale(installDir, kExecutable);
    ReplacementFile::removeStale(installDir, kClientVersionFile);

    bool current = isLatestVersion();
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

    publish(kTextDownloading);
    if (getLatestVersion())
    {
        publish(kTextComplete);
        return UpdateOutcome::Updated;
    }
    publish(kTextFailure);
    return UpdateOutcome::Failed;
}

bool DownloadThread::isLatestVersion()
{
    noConnection = false;
    std::optional<double> installed = ReadVersion(installDir + kClientVersionFile);

    if (!fetch(kServerVersionResource, installDir + kServerVersionFile,
               smallTransfer(kMaxVersionFileBytes)))
    {
        noConnection = true;
        return false;
    }
    // A captive portal answers with success too, but without a version the
    // check has not been made.
    std::optional<double> server = ReadVersion(installDir + kServerVersionFile);
    if (!server)
    {
        DiagnosticLine("ERROR:  qgver-server.cfg holds no version number");
        noConnection = true;
        return false;
    }
    serverVersion = *server;

    // A missing or unreadable client file always counts as out of date.
    if (!installed)
        return false;
    return !IsNewerVersion(serverVersion, *installed);
}

bool DownloadThread::getLatestVersion()
{
    // The signature comes first: a release it does not vouch for is never
    // downloaded, and the size it states bounds the download.
    std::optional<ReleaseSignature> release;
    if (options.requireSignature)
    {
        release = fetchSignature();
        if (!release)
            return false;
    }

    // The package is unpacked, and hashed on another core, while it arrives.
    // The unpacked program has no name until everything has been checked.
    const std::string package = installDir + kPackageFile;
    PackageUnpacker unpacker(installDir, kExecutable, 0755);
    std::optional<BackgroundHasher> hasher;
    if (release)
        hasher.emplace();
    TransferOptions download = options.transfer;
    download.progress = progressReporter(release ? release->packageSize() : 0);
    if (release)
        download.maxBytes = release->packageSize();
    download.onData = [&](const char* data, size_t size)
    {
        if (hasher)
            hasher->update(data, size);
        if (unpacker.feed(data, size))
            return true;
        // Said now, before the transfer's own lines about being abandoned.
        DiagnosticLine("ERROR:  " + unpacker.error());
        return false;
    };
    TransferReport report;
    bool downloaded =
        GetStatusFile(resourceUrl(kPackageResource), package, installDir, download, &report);
    SetProgressText("");
    if (!downloaded || !IsSuccessStatus(report.httpStatus))
    {
        if (downloaded)
            DiagnosticLine(std::string("ERROR:  ") + kPackageResource +
                           ": the server answered HTTP status " +
                           std::to_string(report.httpStatus));
        // Neither an error page nor more than the publisher signed is the
        // package; a download cut short, or one that would not unpack, is
        // kept as it arrived.
        if (downloaded || report.tooLarge)
            std::remove(package.c_str());
        return false;
    }

    if (release)
    {
        std::string why;
        if (!release->matches(hasher->finish(), report.bytes, &why))
        {
            DiagnosticLine("ERROR:  Package refused: " + why);
            // Unverified data has no business staying around.
            std::remove(package.c_str());
            return false;
        }
    }
    // What remains of the unpack: the end of the stream, and making the new
    // program durable before it gets its name.
    publish(kTextExtracting);
    if (!unpacker.finish() || !unpacker.commit())
    {
        DiagnosticLine("ERROR:  " + unpacker.error());
        return false;
    }
    std::remove(package.c_str());

    // Recorded only after the executable is in place, so the file never
    // claims a version that is not installed.
    std::string version = FormatVersion(serverVersion);
    ReplacementFile record(installDir, kClientVersionFile, 0644);
    if (!record.write(version.data(), version.size()) || !record.commit())
        DiagnosticLine("ERROR:  Couldn't record the new version: " + record.error());
    return true;
}

std::optional<ReleaseSignature> DownloadThread::fetchSignature()
{
    const std::string signature = installDir + kSignatureFile;
    std::string why = "the signature could not be downloaded";
    std::optional<ReleaseSignature> release;
    if (fetch(kSignatureResource, signature, smallTransfer(kMaxSignatureFileBytes)))
        release = CheckReleaseSignature(signature, options.publicKey, serverVersion,
                                        kPackageResource, &why);
    std::remove(signature.c_str());
    if (!release)
        DiagnosticLine("ERROR:  Package refused: " + why);
    return release;
}
