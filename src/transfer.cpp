#include "transfer.h"

#include "globals.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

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
                   const TransferOptions& limits)
{
    const bool binary = endsWith(localFile, "exe") || endsWith(localFile, ".gz");
    FILE* file = std::fopen(localFile.c_str(), binary ? "wbe" : "we");
    if (!file)
    {
        DiagnosticLine("ERROR:  Couldn't create " + localFile + ": " + std::strerror(errno));
        return false;
    }

    CURLcode result = CURLE_FAILED_INIT;
    BodySink sink{file, &limits};
    if (CURL* curl = curl_easy_init())
    {
        // The main program is started by a relative name later on.
        if (::chdir(installDir.c_str()) != 0)
            DiagnosticLine("ERROR:  Couldn't enter " + installDir + ": " + std::strerror(errno));

        if (Proxyize(curl, installDir))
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
        DiagnosticLine("ERROR:  GetMasterConfigFile Error code: " +
                       std::to_string(static_cast<int>(result)));
        return false;
    }
    return true;
}
