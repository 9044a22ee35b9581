#pragma once

// The optional proxy settings of the install directory's "proxy.cfg".

#include <iosfwd>
#include <optional>
#include <string>

// The contents of "proxy.cfg".
struct ProxySettings
{
    std::string proxy; // passed to libcurl unchanged, a trailing "\r" included
    long port = 0;
    bool socks5 = false;
    bool tunnel = false;
};

// Reads the four fields of "proxy.cfg". Returns nothing, and says why in
// *error, when a field is missing or malformed, so that no setting is ever
// applied from a half-understood file.
std::optional<ProxySettings> ParseProxyConfig(std::istream& in, std::string* error);

// Applies installDir + "proxy.cfg" to a libcurl easy handle. Without the file
// the handle keeps libcurl's defaults; a malformed file applies nothing and
// returns false.
bool Proxyize(void* handle, const std::string& installDir);
