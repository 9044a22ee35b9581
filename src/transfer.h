#pragma once

// Every network access of the updater: one URL fetched into one local file over
// HTTP with libcurl, with the optional proxy settings of "proxy.cfg".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

// Reports how far a long step has got: bytes done, and the total when known
// (0 when not). Called on the worker thread, a few times a second at most.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// Bounds on one transfer. There is deliberately no total time limit: a slow
// but moving download must be allowed to finish.
struct TransferOptions
{
    long connectTimeoutSeconds = 30;
    // A transfer that receives nothing for this long is abandoned.
    long stallSeconds = 30;
    // Optional; only the package download reports progress.
    ProgressCallback progress;
    // Optional; sees every piece of the body as it is written to the file.
    std::function<void(const char* data, size_t size)> onData;
};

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

// Fetches url into localFile (a full path), truncating it first. installDir
// (ending in "/") is where "proxy.cfg" is looked up; the process changes to it
// before the transfer. An HTTP error status still counts as a completed
// transfer; only a libcurl error fails.
bool GetStatusFile(std::string url, std::string localFile, const std::string& installDir,
                   const TransferOptions& limits = {});
