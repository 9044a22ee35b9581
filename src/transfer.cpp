#include "transfer.h"

#include "globals.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

namespace
{

const char kProxyFile[] = "proxy.cfg";
constexpr size_t kMaxProxyLine = 399;

// libcurl's transfer-info callback: passes byte counts on to the caller.
int transferProgress(void* client, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t)
{
    const ProgressCallback& progress = *static_cast<const ProgressCallback*>(client);
    progress(static_cast<uint64_t>(done), static_cast<uint64_t>(total > 0 ? total : 0));
    return 0;
}

constexpr long kMaxRedirects = 5;

struct BodySink
{
    FILE* file = nullptr;
    const TransferOptions* limits = nullptr;
    CURL* curl = nullptr;
    uint64_t written = 0;
    bool tooLarge = false;
    std::optional<bool> success; // whether the reply's status is 2xx, once asked
};

// Writes the body as libcurl's own writer would, within the size limit, and
// shows it to onData. Returning less than was given makes libcurl abandon the
// transfer with CURLE_WRITE_ERROR.
size_t writeBody(char* data, size_t size, size_t count, void* target)
{
    BodySink& sink = *static_cast<BodySink*>(target);
    size_t bytes = size * count;
    if (sink.limits->maxBytes != 0 && bytes > sink.limits->maxBytes - sink.written)
    {
        sink.tooLarge = true;
        return 0;
    }
    if (std::fwrite(data, 1, bytes, sink.file) != bytes)
        return 0;
    sink.written += bytes;
    if (!sink.limits->onData)
        return bytes;
    // An error page is saved like any reply, but it is not the resource.
    if (!sink.success)
    {
        long status = 0;
        curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
        sink.success = IsSuccessStatus(status);
    }
    if (*sink.success && !sink.limits->onData(data, bytes))
        return 0;
    return bytes;
}

bool endsWith(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Creates or truncates path for writing. A symbolic link in its place is not
// followed: the install directory may be shared, and a link planted there
// must not let the updater overwrite whatever it points at.
FILE* createLocalFile(const std::string& path, bool binary)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, binary ? "wb" : "w");
    if (!file)
    {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return file;
}

} // namespace

bool IsSuccessStatus(long httpStatus)
{
    return httpStatus >= 200 && httpStatus < 300;
}

std::optional<ProxySettings> ParseProxyConfig(std::istream& in, std::string* error)
{
    auto malformed = [error](const char* why) -> std::optional<ProxySettings>
    {
        if (error)
            *error = why;
        return std::nullopt;
    };

    ProxySettings settings;
    // Only this field is read as a whole line; the extractions below skip any white space, line
    // ends included.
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

bool Proxyize(void* handle, const std::string& installDir)
{
    std::ifstream in(installDir + kProxyFile);
    if (!in)
    {
        DiagnosticLine("Proxy settings not detected.");
        return true;
    }
    DiagnosticLine("Proxy settings detected.");

    std::string why;
    std::optional<ProxySettings> settings = ParseProxyConfig(in, &why);
    if (!settings)
    {
        DiagnosticLine("ERROR:  proxy.cfg is malformed, " + why + "; no proxy settings applied");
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
        DiagnosticLine("ERROR:  proxy.cfg could not be applied");
    return ok;
}

bool GetStatusFile(std::string url, std::string localFile, const std::string& installDir,
                   const TransferOptions& limits, TransferReport* report)
{
    TransferReport ignored;
    TransferReport& out = report ? *report : ignored;
    out = TransferReport();

    const bool binary = endsWith(localFile, "exe") || endsWith(localFile, ".gz");
    FILE* file = createLocalFile(localFile, binary);
    if (!file)
    {
        DiagnosticLine("ERROR:  Couldn't create " + localFile + ": " + std::strerror(errno));
        return false;
    }

    CURLcode result = CURLE_FAILED_INIT;
    char errorText[CURL_ERROR_SIZE] = "";
    BodySink sink;
    sink.file = file;
    sink.limits = &limits;
    if (CURL* curl = curl_easy_init())
    {
        sink.curl = curl;
        // The main program is started by a relative name later on.
        if (::chdir(installDir.c_str()) != 0)
            DiagnosticLine("ERROR:  Couldn't enter " + installDir + ": " + std::strerror(errno));

        if (Proxyize(curl, installDir))
        {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
            // Publishers put releases behind CDNs and object stores that
            // redirect. A redirect must never take an https update to plain
            // http, where anyone on the way could answer instead.
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                             startsWith(url, "https:") ? "https" : "http,https");
            // Signals cannot be used for time-outs on a worker thread.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalSeconds);
            if (!limits.caFile.empty())
                curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
            if (limits.maxBytes != 0)
                curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                 static_cast<curl_off_t>(limits.maxBytes));
            if (limits.progress)
            {
                curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferProgress);
                curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits.progress);
                curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            }
            result = curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.httpStatus);
        }
        curl_easy_cleanup(curl);
    }
    out.bytes = sink.written;
    out.tooLarge = sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED;

    // Data still in the stdio buffer is only on disk once fclose succeeds.
    if (std::fclose(file) != 0 && result == CURLE_OK)
        result = CURLE_WRITE_ERROR;

    if (result != CURLE_OK)
    {
        DiagnosticLine("ERROR:  GetMasterConfigFile Error code: " +
                       std::to_string(static_cast<int>(result)));
        std::string why = errorText[0] ? errorText : curl_easy_strerror(result);
        if (out.tooLarge)
            why = "the reply is larger than " + std::to_string(limits.maxBytes) + " bytes";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        DiagnosticLine("ERROR:  " + url + ": " + why);
        return false;
    }
    return true;
}
