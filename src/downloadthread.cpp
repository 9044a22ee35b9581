#include "downloadthread.h"

#include "globals.h"
#include "replacementfile.h"
#include "version.h"

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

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

// Big enough that the syscalls cost nothing next to inflate, small enough that
// memory does not depend on the package.
constexpr size_t kUnpackBufferSize = 256 * 1024;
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
// Packages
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

bool InstallPackage(const std::string& package, const std::string& dir, const std::string& name,
                    const ProgressCallback& progress)
{
    // Opened by its bytes, not through the toolkit's file name conversion.
    int packageFd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (packageFd < 0)
    {
        DiagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    wxFileInputStream file(packageFd); // owns packageFd from here on
    if (!file.IsOk())
    {
        DiagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    const wxFileOffset packageSize = file.GetLength();
    if (packageSize <= 0)
    {
        DiagnosticLine("ERROR:  QG zip is empty");
        return false;
    }

    wxZlibInputStream unzip(file, wxZLIB_AUTO);
    if (!unzip.IsOk())
    {
        DiagnosticLine("Couldn't decompress!?");
        return false;
    }

    ReplacementFile out(dir, name, 0755);
    if (!out.isOpen())
    {
        DiagnosticLine("ERROR:  " + out.error());
        return false;
    }

    std::vector<char> buffer(kUnpackBufferSize);
    unsigned long long total = 0;
    uint64_t consumed = 0;
    bool written = true;
    while (written && unzip.IsOk() && !unzip.Eof())
    {
        unzip.Read(buffer.data(), buffer.size());
        size_t n = unzip.LastRead();
        written = out.write(buffer.data(), n);
        total += n;
        // At the end of the stream the decompressor hands unread bytes back to
        // the file, so its position can step back.
        consumed =
            std::max(consumed, static_cast<uint64_t>(std::max<wxFileOffset>(file.TellI(), 0)));
        if (progress)
            progress(consumed, static_cast<uint64_t>(packageSize));
    }

    if (!written)
    {
        DiagnosticLine("ERROR:  " + out.error());
        return false;
    }
    // Only a stream that reached its end is complete; the toolkit has already
    // logged what went wrong otherwise.
    if (unzip.GetLastError() != wxSTREAM_EOF)
        return false;
    // A second gzip member or anything else after the stream would otherwise
    // be dropped silently, installing a truncated program.
    char extra;
    if (file.Read(&extra, 1).LastRead() != 0)
    {
        DiagnosticLine("ERROR:  QG zip has data after its end");
        return false;
    }
    if (total == 0)
    {
        DiagnosticLine("ERROR:  QG zip unpacks to nothing");
        return false;
    }
    if (!out.commit())
    {
        DiagnosticLine("ERROR:  " + out.error());
        return false;
    }
    if (!out.error().empty())
        DiagnosticLine("WARNING:  " + out.error());
    return true;
}

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

DownloadThread::DownloadThread(StatusChannel* owner) : DownloadThread(owner, Options()) {}

DownloadThread::DownloadThread(StatusChannel* owner, Options options)
    : wxThread(wxTHREAD_DETACHED), owner(owner), options(std::move(options))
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

ProgressCallback DownloadThread::progressReporter()
{
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [this, last](uint64_t done, uint64_t total)
    {
        if (done == 0 && total == 0)
            return; // nothing to say before the server has answered
        auto now = std::chrono::steady_clock::now();
        if (now - *last < kProgressInterval)
            return;
        *last = now;
        SetProgressText(FormatProgress(done, total));
    };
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

    if (!GetStatusFile(resourceUrl(kServerVersionResource), installDir + kServerVersionFile,
                       installDir, options.transfer))
    {
        noConnection = true;
        return false;
    }
    // An error page or a captive portal answers too, but without a version the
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
    const std::string package = installDir + kPackageFile;
    TransferOptions download = options.transfer;
    download.progress = progressReporter();
    // Hashed as it arrives, on another core, which saves reading the whole
    // package once more.
    std::optional<BackgroundHasher> hasher;
    if (options.requireSignature)
    {
        hasher.emplace();
        download.onData = [&hasher](const char* data, size_t size) { hasher->update(data, size); };
    }
    bool downloaded = GetStatusFile(resourceUrl(kPackageResource), package, installDir, download);
    SetProgressText("");
    if (!downloaded)
        return false;
    if (hasher && !verifyPackage(hasher->finish()))
    {
        // Unverified data has no business staying around.
        std::remove(package.c_str());
        return false;
    }

    publish(kTextExtracting);
    // Shown as how much of the package has been unpacked.
    bool installed = InstallPackage(package, installDir, kExecutable, progressReporter());
    SetProgressText("");
    if (!installed)
        return false;
    std::remove(package.c_str());

    // Recorded only after the executable is in place, so the file never
    // claims a version that is not installed.
    std::string version = FormatVersion(serverVersion);
    ReplacementFile record(installDir, kClientVersionFile, 0644);
    if (!record.write(version.data(), version.size()) || !record.commit())
        DiagnosticLine("ERROR:  Couldn't record the new version: " + record.error());
    return true;
}

bool DownloadThread::verifyPackage(const PackageHash& packageHash)
{
    const std::string signature = installDir + kSignatureFile;
    bool fetched =
        GetStatusFile(resourceUrl(kSignatureResource), signature, installDir, options.transfer);
    std::string why = "the signature could not be downloaded";
    bool verified = fetched && VerifyPackageHash(packageHash, signature, options.publicKey,
                                                 serverVersion, &why);
    std::remove(signature.c_str());
    if (!verified)
        DiagnosticLine("ERROR:  Package refused: " + why);
    return verified;
}
