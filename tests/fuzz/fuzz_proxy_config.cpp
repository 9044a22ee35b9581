// proxy.cfg sits in the install directory and is edited by hand; whatever it
// holds must either be refused with a reason or yield settings libcurl can take.

#include "net/proxy.h"
#include "fuzz_support.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    std::string error;
    std::optional<ProxySettings> settings = ParseProxyConfig(in, &error);

    // The caller may not want the reason; that must not change the outcome.
    std::istringstream again(text);
    std::optional<ProxySettings> quiet = ParseProxyConfig(again, nullptr);
    qgfuzz::require(settings.has_value() == quiet.has_value(),
                    "the outcome depends on whether a reason is asked for");

    if (!settings)
    {
        qgfuzz::require(!error.empty(), "a refused proxy.cfg comes without a reason");
        return 0;
    }
    qgfuzz::require(!settings->proxy.empty(), "accepted an empty proxy line");
    qgfuzz::require(settings->proxy.size() <= 399, "accepted a proxy line over 399 characters");
    // The proxy is the first line exactly as written, nothing of the next one.
    qgfuzz::require(settings->proxy == text.substr(0, text.find('\n')),
                    "the proxy is not the file's first line");
    qgfuzz::require(settings->port >= 0 && settings->port <= 65535,
                    "accepted a port outside 0..65535");
    qgfuzz::require(quiet->proxy == settings->proxy && quiet->port == settings->port &&
                        quiet->socks5 == settings->socks5 && quiet->tunnel == settings->tunnel,
                    "the settings depend on whether a reason is asked for");
    return 0;
}
