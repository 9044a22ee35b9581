/*
 * Reads four proxy settings from a small text file in the install directory and puts them on a
 * libcurl handle. Proxyize() loads the file, passes its text to ParseProxyConfig() and touches the
 * handle only once all four fields have parsed. An absent file counts as success, a malformed one
 * as failure.
 */
#include "net/proxy.h"

#include "base/globals.h"
#include "install/localfile.h"

#include <curl/curl.h>

#include <cerrno>
#include <istream>
#include <sstream>

namespace
{

const char kProxyFile[] = "proxy.cfg";
constexpr size_t kMaxProxyLine = 399;
// Far more than the four settings take; a larger file is not a proxy.cfg.
constexpr size_t kMaxProxyFileBytes = 64 * 1024;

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
    // The first line is taken whole, spaces included; the three numbers after it may be separated
    // by any whitespace.
    if (!std::getline(in, settings.proxy) || settings.proxy.empty())
        return malformed("the proxy line is missing");
    if (settings.proxy.size() > kMaxProxyLine)
        return malformed("the proxy line is longer than 399 characters");
    // For "8080x" this reads 8080, and the leftover "x" then fails as the SOCKS flag.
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
    // Any other error counts as having no file: the handle is left alone and the caller goes on.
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
    // The chain stops at the first option libcurl refuses and leaves the earlier ones set, so
    // after false the handle must not be used for a request. Numbers are passed as long because
    // curl_easy_setopt reads its variadic argument as one.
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
