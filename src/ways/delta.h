#pragma once

// Delta updates: the new executable put together from the chunks the installed
// one already holds and the few others, fetched with Range requests from the
// release's chunked form ("qglatest-linux.zck", a zchunk file). Nothing but
// plain static files is needed on the server.

#include "ways/deltafailure.h"
#include "ways/wayrequest.h"
#include "net/transfer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The chunked form's request: transfer's limits are the Range requests',
// smallTransfer's the signature's. The installed executable,
// the new one and the kept chunks of an interrupted download are all in
// installDir.
struct DeltaRequest : WayRequest
{
    // URL of the chunked form in the release's directory, and under its fixed
    // name for a server without release directories (empty: none); each
    // one's signature is its URL with ".minisig".
    std::string chunkedUrl;
    std::string fixedChunkedUrl;
    // The version recorded as installed, if any: an index kept for it spares
    // chunking the installed executable.
    std::optional<double> installedVersion;
    // URL of the installed version's chunked form in its release directory;
    // its index stands in for a kept one.
    std::string installedIndexUrl;
    // The progress strip's reporter, for a download of this many bytes.
    std::function<ProgressCallback(uint64_t total)> progress;
    // Called once everything is here and the executable is being put together.
    std::function<void()> assembling;
};

enum class DeltaResult
{
    Installed,   // the new executable is in place
    Unavailable, // chunks cannot work here: the whole package must be fetched
    Failed,      // the link failed even after retries: the run fails
    Stopped,     // a close request: the run ends, and nothing else is downloaded
    Declined,    // accepted() said no to the release on its signature
    // Signed by a key this build does not trust: the whole package would be
    // refused too.
    AnotherKey,
};

struct DeltaOutcome
{
    DeltaResult result = DeltaResult::Installed;
    // Why chunks did not do, unless Installed; the first thing that went wrong.
    std::optional<DeltaFailure> failure;
};

// The diagnostic line that says how it ended; empty where nothing is said.
std::string Describe(const DeltaOutcome& outcome);

// Unless Installed or Declined, a diagnostic line has said why, and the
// installed executable is as it was. Verified chunks of an interrupted
// download are kept for the next run, in a hidden file named by the version.
DeltaOutcome InstallDelta(const DeltaRequest& request);

// Whether a delta update is worth its two extra requests: the installed
// executable must be big enough that reusing parts of it could save anything.
bool DeltaWorthTrying(const std::string& installDir, const std::string& executable);

// Removes the kept chunks of interrupted downloads, except those for the
// version keep (all of them without it).
void RemoveKeptChunks(const std::string& installDir, std::optional<double> keep);

// Removes what a killed run left of a kept index it was writing: the named
// temporaries of the index and of its signature.
void RemoveStaleKeptIndexTemporaries(const std::string& installDir, const std::string& executable);

// Removes the index kept for the installed executable, once another program
// took its place by other means.
void RemoveKeptIndex(const std::string& installDir, const std::string& executable);
