#include "net/transfer.h"

#include "base/globals.h"
#include "install/localfile.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

namespace
{

const char kProxyFile[] = "proxy.cfg";
constexpr size_t kMaxProxyLine = 399;
// Far more than the four settings take; a larger file is not a proxy.cfg.
constexpr size_t kMaxProxyFileBytes = 64 * 1024;

} // namespace

std::optional<ByteRange> ParseContentRange(const std::string& value)
{
    unsigned long long first = 0, last = 0;
    int used = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%n", &first, &last, &used) != 2 || used == 0 ||
        last < first)
        return std::nullopt;
    return ByteRange{first, last};
}

std::string ValidatorOf(const TransferReport& reply)
{
    if (!reply.etag.empty())
        return reply.etag;
    return reply.lastModified >= 0 ? HttpDate(reply.lastModified) : "";
}

std::string HttpDate(long long seconds)
{
    time_t when = static_cast<time_t>(seconds);
    tm utc{};
    char text[64] = "";
    if (::gmtime_r(&when, &utc))
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

void AskForTheRest(TransferOptions& request, uint64_t have, const std::string& validator)
{
    request.keepBytes = have;
    request.range = have > 0 ? std::to_string(have) + "-" : "";
    request.ifRange = have > 0 ? validator : "";
}

bool IsSuccessStatus(long httpStatus)
{
    return httpStatus >= 200 && httpStatus < 300;
}

bool LinkFailed(const TransferReport& report)
{
    return report.brokeOff || report.tooSlow || report.cancelled;
}

std::string TransferErrorLine(const TransferOptions& limits, const std::string& url, int code)
{
    if (limits.versionFileLines)
        return "ERROR:  GetMasterConfigFile Error code: " + std::to_string(code);
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "ERROR:  " + (name.empty() ? url : name) + " Error code: " + std::to_string(code);
}

bool SpeedFloor::tooSlow(Clock::time_point now, uint64_t done)
{
    if (samples.empty() || now - samples.back().first >= std::chrono::seconds(1))
        samples.emplace_back(now, done);
    // Keeps the newest sample that is at least a window old.
    while (samples.size() >= 2 && now - samples[1].first >= window)
        samples.pop_front();
    return now - samples.front().first >= window &&
           done - samples.front().second < bytesPerSecond * static_cast<uint64_t>(window.count());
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
    std::string text;
    const bool read = ReadLocalFile(installDir + kProxyFile, kMaxProxyFileBytes, text);
    // Something that is there but cannot be a proxy.cfg is a malformed one.
    const int err = read ? 0 : errno;
    if (!read && err != ENXIO && err != EFBIG)
    {
        DiagnosticLine("Proxy settings not detected.");
        return true;
    }
    DiagnosticLine("Proxy settings detected.");

    std::string why = err == ENXIO ? "it is not a regular file" : "it is larger than 64 KiB";
    std::istringstream in(text);
    std::optional<ProxySettings> settings = read ? ParseProxyConfig(in, &why) : std::nullopt;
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

void Cancellation::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested = true;
    }
    changed.notify_all();
}

bool Cancellation::pause(std::chrono::milliseconds duration) const
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!parent)
        return !changed.wait_for(lock, duration, [this] { return requested.load(); });
    // The parent's requests do not wake this one's waiters: it is looked at
    // as often as a transfer looks at it.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!cancelled())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                   end - now, std::chrono::milliseconds(50)));
    }
    return false;
}
