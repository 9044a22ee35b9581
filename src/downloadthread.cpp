#include "downloadthread.h"

#include "globals.h"
#include "replacementfile.h"

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
const char kProxyFile[] = "proxy.cfg";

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
constexpr size_t kMaxProxyLine = 399;
// A few updates a second look smooth and cost the GUI thread nothing.
constexpr std::chrono::milliseconds kProgressInterval{250};

// Diagnostics go to standard output, one line at a time, flushed at once so
// they interleave correctly with the main program's output after the hand-over.
void diagnosticLine(const std::string& text)
{
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The toolkit's streams report their errors through its log. On the worker
// thread the default target would pop up a modal box at some random moment, so
// the worker sends them to standard output like its own diagnostics.
class StdoutLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        diagnosticLine(std::string(msg.utf8_str()));
    }
};

// libcurl's transfer-info callback: passes byte counts on to the caller.
int transferProgress(void* client, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t)
{
    const ProgressCallback& progress = *static_cast<const ProgressCallback*>(client);
    progress(static_cast<uint64_t>(done), static_cast<uint64_t>(total > 0 ? total : 0));
    return 0;
}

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
            diagnosticLine("WARNING:  Couldn't lock the install directory: " +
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

struct BodySink
{
    FILE* file;
    const TransferOptions* limits;
};

// Writes the body as libcurl's own writer would, and shows it to onData.
size_t writeBody(char* data, size_t size, size_t count, void* target)
{
    const BodySink& sink = *static_cast<BodySink*>(target);
    size_t bytes = size * count;
    if (std::fwrite(data, 1, bytes, sink.file) != bytes)
        return 0; // libcurl reports CURLE_WRITE_ERROR
    sink.limits->onData(data, bytes);
    return bytes;
}

bool endsWith(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

std::optional<ProxySettings> ParseProxyConfig(std::istream& in, std::string* error)
{
    auto malformed = [error](const char* why) -> std::optional<ProxySettings>
    {
        if (error)
            *error = why;
        return std::nullopt;
    };

    ProxySettings settings;
    if (!std::getline(in, settings.proxy) || settings.proxy.empty())
        return malformed("the proxy line is missing");
    if (settings.proxy.size() > kMaxProxyLine)
        return malformed("the proxy line is longer than 399 characters");
    if (!(in >> settings.port))
        return malformed("the port is missing or not a number");
    if (settings.port < 0 || settings.port > 65535)
        return malformed("the port is out of range");
    // Extracting a bool accepts exactly the numbers 0 and 1.
    if (!(in >> settings.socks5))
        return malformed("the SOCKS flag is missing or not 0 or 1");
    if (!(in >> settings.tunnel))
        return malformed("the tunnel flag is missing or not 0 or 1");
    return settings;
}

bool Proxyize(void* handle)
{
    std::ifstream in(kProxyFile);
    if (!in)
    {
        diagnosticLine("Proxy settings not detected.");
        return true;
    }
    diagnosticLine("Proxy settings detected.");

    std::string why;
    std::optional<ProxySettings> settings = ParseProxyConfig(in, &why);
    if (!settings)
    {
        diagnosticLine("ERROR:  proxy.cfg is malformed, " + why + "; no proxy settings applied");
        return false;
    }

    CURL* curl = handle;
    bool ok =
        curl_easy_setopt(curl, CURLOPT_PROXY, settings->proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, settings->port) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE,
                         static_cast<long>(settings->socks5 ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP)) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, settings->tunnel ? 1L : 0L) == CURLE_OK;
    if (!ok)
        diagnosticLine("ERROR:  proxy.cfg could not be applied");
    return ok;
}

bool GetStatusFile(std::string url, std::string localFile, const TransferOptions& limits)
{
    const bool binary = endsWith(localFile, "exe") || endsWith(localFile, ".gz");
    FILE* file = std::fopen(localFile.c_str(), binary ? "wbe" : "we");
    if (!file)
    {
        diagnosticLine("ERROR:  Couldn't create " + localFile + ": " + std::strerror(errno));
        return false;
    }

    CURLcode result = CURLE_FAILED_INIT;
    BodySink sink{file, &limits};
    if (CURL* curl = curl_easy_init())
    {
        // "proxy.cfg" is looked up in the install directory.
        if (::chdir(localpath.c_str()) != 0)
            diagnosticLine("ERROR:  Couldn't enter " + localpath + ": " + std::strerror(errno));

        if (Proxyize(curl))
        {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            if (limits.onData)
            {
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
            }
            else
            {
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, nullptr);
            }
            // Signals cannot be used for time-outs on a worker thread.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
            if (limits.progress)
            {
                curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferProgress);
                curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits.progress);
                curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            }
            result = curl_easy_perform(curl);
        }
        curl_easy_cleanup(curl);
    }

    // Data still in the stdio buffer is only on disk once fclose succeeds.
    if (std::fclose(file) != 0 && result == CURLE_OK)
        result = CURLE_WRITE_ERROR;

    if (result != CURLE_OK)
    {
        diagnosticLine("ERROR:  GetMasterConfigFile Error code: " +
                       std::to_string(static_cast<int>(result)));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Version files and packages
// ---------------------------------------------------------------------------

std::optional<double> ReadVersion(const std::string& path)
{
    std::ifstream in(path);
    double version = 0;
    if (in >> version)
        return version;
    return std::nullopt;
}

std::string FormatVersion(double version)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, version);
    if (ec != std::errc())
        return "0";
    return std::string(buffer, end);
}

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
        diagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    wxFileInputStream file(packageFd); // owns packageFd from here on
    if (!file.IsOk())
    {
        diagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    const wxFileOffset packageSize = file.GetLength();
    if (packageSize <= 0)
    {
        diagnosticLine("ERROR:  QG zip is empty");
        return false;
    }

    wxZlibInputStream unzip(file, wxZLIB_AUTO);
    if (!unzip.IsOk())
    {
        diagnosticLine("Couldn't decompress!?");
        return false;
    }

    ReplacementFile out(dir, name, 0755);
    if (!out.isOpen())
    {
        diagnosticLine("ERROR:  " + out.error());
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
        diagnosticLine("ERROR:  " + out.error());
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
        diagnosticLine("ERROR:  QG zip has data after its end");
        return false;
    }
    if (total == 0)
    {
        diagnosticLine("ERROR:  QG zip unpacks to nothing");
        return false;
    }
    if (!out.commit())
    {
        diagnosticLine("ERROR:  " + out.error());
        return false;
    }
    if (!out.error().empty())
        diagnosticLine("WARNING:  " + out.error());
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
        diagnosticLine(std::string("ERROR:  Couldn't read the install directory: ") +
                       std::strerror(errno));
        SetStatusText(wxString::FromUTF8(kTextFailure));
        return UpdateOutcome::Failed;
    }
    localpath = cwd;
    std::free(cwd);
    if (!options.requireSignature)
        diagnosticLine("WARNING:  this updater was built without signature checks; "
                       "packages are installed unverified");
    if (localpath.empty() || localpath.back() != '/')
        localpath += '/';

    // A second updater started in the same directory waits here, then finds
    // the version current instead of downloading into the same files.
    InstallLock lock(localpath);
    // Whatever a killed run left half-made goes, before anything new is made.
    ReplacementFile::removeStale(localpath, kExecutable);
    ReplacementFile::removeStale(localpath, kClientVersionFile);

    bool current = isLatestVersion();
    if (noConnection)
    {
        SetStatusText(wxString::FromUTF8(kTextNoConnection));
        return UpdateOutcome::NoConnection;
    }
    if (current)
    {
        SetStatusText(wxString::FromUTF8(kTextCurrent));
        return UpdateOutcome::Current;
    }

    SetStatusText(wxString::FromUTF8(kTextDownloading));
    if (getLatestVersion())
    {
        SetStatusText(wxString::FromUTF8(kTextComplete));
        return UpdateOutcome::Updated;
    }
    SetStatusText(wxString::FromUTF8(kTextFailure));
    return UpdateOutcome::Failed;
}

bool DownloadThread::isLatestVersion()
{
    noConnection = false;
    std::optional<double> installed = ReadVersion(localpath + kClientVersionFile);

    if (!GetStatusFile(resourceUrl(kServerVersionResource), localpath + kServerVersionFile,
                       options.transfer))
    {
        noConnection = true;
        return false;
    }
    // An error page or a captive portal answers too, but without a version the
    // check has not been made.
    std::optional<double> server = ReadVersion(localpath + kServerVersionFile);
    if (!server)
    {
        diagnosticLine("ERROR:  qgver-server.cfg holds no version number");
        noConnection = true;
        return false;
    }
    serverVersion = *server;

    // A missing or unreadable client file always counts as out of date.
    if (!installed)
        return false;
    return !(serverVersion > *installed);
}

bool DownloadThread::getLatestVersion()
{
    const std::string package = localpath + kPackageFile;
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
    bool downloaded = GetStatusFile(resourceUrl(kPackageResource), package, download);
    SetProgressText("");
    if (!downloaded)
        return false;
    if (hasher && !verifyPackage(hasher->finish()))
    {
        // Unverified data has no business staying around.
        std::remove(package.c_str());
        return false;
    }

    SetStatusText(wxString::FromUTF8(kTextExtracting));
    // Shown as how much of the package has been unpacked.
    bool installed = InstallPackage(package, localpath, kExecutable, progressReporter());
    SetProgressText("");
    if (!installed)
        return false;
    std::remove(package.c_str());

    // Recorded only after the executable is in place, so the file never
    // claims a version that is not installed.
    std::string version = FormatVersion(serverVersion);
    ReplacementFile record(localpath, kClientVersionFile, 0644);
    if (!record.write(version.data(), version.size()) || !record.commit())
        diagnosticLine("ERROR:  Couldn't record the new version: " + record.error());
    return true;
}

bool DownloadThread::verifyPackage(const PackageHash& packageHash)
{
    const std::string signature = localpath + kSignatureFile;
    bool fetched = GetStatusFile(resourceUrl(kSignatureResource), signature, options.transfer);
    std::string why = "the signature could not be downloaded";
    bool verified = fetched && VerifyPackageHash(packageHash, signature, options.publicKey,
                                                 serverVersion, &why);
    std::remove(signature.c_str());
    if (!verified)
        diagnosticLine("ERROR:  Package refused: " + why);
    return verified;
}
