#pragma once

// Every network access of the updater: one URL fetched into one local file over
// HTTP with libcurl, with the optional proxy settings of "proxy.cfg".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// Reports how far a long step has got: bytes done, and the total when known
// (0 when not). Called on the worker thread, a few times a second at most.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

struct TransferReport;
struct TransferOptions;
struct RetryState;
class TransferEngine;

// Lets another thread tell a run to stop: transfers that watch it are
// abandoned within a fraction of a second, and its pauses end at once. The
// request cannot be taken back.
class Cancellation
{
public:
    Cancellation() = default;
    // Cancelled also whenever parent is: one step of a run can be stopped
    // alone, and still stops with the run.
    explicit Cancellation(const Cancellation* parent) : parent(parent) {}
    void cancel();
    bool cancelled() const { return requested.load() || (parent && parent->cancelled()); }
    // Waits for duration, or less if cancelled; false if cancelled.
    bool pause(std::chrono::milliseconds duration) const;

private:
    const Cancellation* parent = nullptr;
    std::atomic<bool> requested{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
};

// Bounds on one transfer and what else it feeds. By default there is no total
// time limit: a slow but moving package download must be allowed to finish.
struct TransferOptions
{
    long connectTimeoutSeconds = 30;
    // A transfer that receives nothing for this long is abandoned.
    long stallSeconds = 30;
    // A transfer that averages fewer than floorBytesPerSecond over any
    // floorSeconds is given up as too slow: a trickle that keeps a stall limit
    // happy would otherwise hold the main program back for months. 0: no floor.
    uint64_t floorBytesPerSecond = 1024;
    long floorSeconds = 60;
    // What TransferWithRetries waits before each retry of a transfer that
    // broke off; as many retries as waits.
    std::vector<std::chrono::milliseconds> retryWaits{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    // The stall limit of a retry after a stall: a server that went silent
    // once is likely to again, and the user is watching a still window.
    long retryStallSeconds = 10;
    // When not 0, the whole transfer is abandoned after this long.
    long totalSeconds = 0;
    // When not 0, a 2xx body larger than this is abandoned before the excess
    // is written, so a hostile server cannot fill the disk. An error reply is
    // bounded by kMaxErrorBodyBytes instead, whatever length it declares.
    uint64_t maxBytes = 0;
    // Certificate authorities for https instead of the system's store; tests
    // use it to trust a certificate of their own.
    std::string caFile;
    // Certificate authorities (PEM text) trusted instead of the system's
    // store, as a build for a server with a private CA has them built in.
    std::string caPem;
    // A failure is reported with the version file's own line,
    // "ERROR:  GetMasterConfigFile Error code: N", which those who watch the
    // updater's output know; any other transfer names its file instead.
    bool versionFileLines = false;
    // Optional; only the package download reports progress.
    ProgressCallback progress;
    // Optional; a transfer under way when it is cancelled is abandoned, and
    // one that has not started yet is not started.
    const Cancellation* cancellation = nullptr;
    // Optional; the run's transfers, whose requests share its connections.
    // Without it a transfer runs on an engine of its own.
    TransferEngine* engine = nullptr;
    // Optional; sees every piece of a 2xx reply's body once it is written to
    // the file, and abandons the transfer by returning false.
    std::function<bool(const char* data, size_t size)> onData;
    // Optional; sees the final reply's status and header fields before any of
    // its body, and abandons the transfer by returning false.
    std::function<bool(const TransferReport& reply)> onReply;
    // Optional; told each time a request has its connection and is about to
    // be sent, so that a request meant to run beside it can start without
    // taking that connection from it (over HTTP/1.1) or share it (HTTP/2).
    std::function<void()> onRequestSent;
    // Optional; asked before each piece of a 2xx body is taken. While it
    // says true, the transfer pauses: the piece waits in libcurl and the
    // server's bytes in the socket's buffers, and the other transfers of the
    // engine go on. incoming: the size of the piece waiting.
    std::function<bool(size_t incoming)> hold;
    // Optional; asked before each request is prepared and sent, a retry's
    // once its wait is over. While it says true the request waits, and the
    // other transfers of the engine go on: a retry whose range only another
    // of them can settle (a package's, by its signature fetched beside it)
    // waits for that one instead of driving the engine from prepare.
    std::function<bool()> holdRequest;

    // Optional: the byte ranges wanted, as a Range header spells them
    // ("0-99,200-299" or "5000-"). A server may still send the whole file.
    std::string range;
    // Optional, with range: an ETag or HTTP date the ranges are wanted for; a
    // server whose file no longer matches it sends the whole file instead.
    std::string ifRange;
    // When not 0, the first keepBytes of the local file are kept and a 206
    // reply that starts there is written after them; another 2xx reply that
    // onReply accepts replaces them. Any other reply, or none, leaves them as
    // they were. maxBytes then bounds the whole file, not just this reply,
    // also when there is no local file and the caller keeps the bytes.
    uint64_t keepBytes = 0;
    // Asks every cache on the way for a fresh copy (Cache-Control: no-cache):
    // they revalidate with the server instead of answering from what they hold.
    bool revalidate = false;
};

// What a transfer found out besides success.
struct TransferReport
{
    // The status of the last reply (after redirects); 0 if none arrived.
    long httpStatus = 0;
    // Body bytes written to the local file.
    uint64_t bytes = 0;
    // Abandoned because the body would have exceeded maxBytes.
    bool tooLarge = false;
    // Abandoned because onReply or onData said so; no error line is printed.
    bool abandoned = false;
    // Abandoned because the run was cancelled; no error line is printed.
    bool cancelled = false;
    // Given up because it stayed under the floor of TransferOptions.
    bool tooSlow = false;
    // Broke off: reset, closed before its end, or stalled. Worth a retry.
    bool brokeOff = false;
    // Broke off because nothing arrived for the stall limit.
    bool stalled = false;
    // Header fields of the last reply, empty when it had none.
    std::string contentType;
    std::string contentRange;
    std::string etag;
    // Last-Modified as seconds since the epoch; -1 when not sent.
    long long lastModified = -1;
    // The reply came over HTTP/2 or later, whose connection carries requests
    // side by side; over HTTP/1.1 each one in flight needs a connection.
    bool multiplexed = false;
};

// The first byte offset of a Content-Range value ("bytes 100-199/1000"), and
// the last; nothing if the value is not a satisfied byte range.
struct ByteRange
{
    uint64_t first = 0;
    uint64_t last = 0;
};
std::optional<ByteRange> ParseContentRange(const std::string& value);

// An HTTP date (as If-Range wants it) for seconds since the epoch.
std::string HttpDate(long long seconds);

// The validator a resumed request names in If-Range: the reply's ETag, else
// its Last-Modified date; empty when it had neither.
std::string ValidatorOf(const TransferReport& reply);

// Sets request to continue a file of which the first `have` bytes are kept,
// from the reply `validator` names (keepBytes, an open Range and If-Range);
// with have 0, to ask for the whole file.
void AskForTheRest(TransferOptions& request, uint64_t have, const std::string& validator);

// The line a failed transfer of url starts its report with: the version
// file's own (see TransferOptions::versionFileLines), or one that names the
// file and libcurl's code.
std::string TransferErrorLine(const TransferOptions& limits, const std::string& url, int code);

// True for a 2xx status: only such a reply is content.
bool IsSuccessStatus(long httpStatus);

// Whether a transfer that failed did so for the link's sake (it broke off,
// stayed under the floor, or the run was cancelled), not the server's.
bool LinkFailed(const TransferReport& report);

// How much of an error reply's body is read (and saved, where the caller
// keeps a copy): enough for any real error page. A longer one ends the
// transfer there, as a completed transfer with its status, so an endless
// error page can neither fill the disk nor hold the run.
constexpr uint64_t kMaxErrorBodyBytes = 4096;

// The speed floor of a transfer: whether it averaged fewer than
// bytesPerSecond over the last window. Keeps at most one sample a second,
// however often it is told, so its memory stays small on a fast link.
class SpeedFloor
{
public:
    using Clock = std::chrono::steady_clock;
    SpeedFloor(uint64_t bytesPerSecond, std::chrono::seconds window)
        : bytesPerSecond(bytesPerSecond), window(window)
    {
    }
    // done: the transfer's bytes so far. True once it is too slow.
    bool tooSlow(Clock::time_point now, uint64_t done);
    size_t samplesHeld() const { return samples.size(); }

private:
    uint64_t bytesPerSecond;
    std::chrono::seconds window;
    // (when, bytes by then), oldest first, at least a second apart.
    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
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

// Fetches url into localFile (a full path), truncating it first; a symbolic
// link in localFile's place is not followed, the transfer fails instead.
// installDir (ending in "/") is where "proxy.cfg" is looked up; the process's
// current directory is neither used nor changed. Up to 5 redirects are
// followed, from an https URL to https only. An HTTP error status still
// counts as a completed transfer, whose status the report gives; only a
// libcurl error (or a limit) fails. An empty localFile keeps no copy: onData
// alone sees the body.
bool GetStatusFile(std::string url, std::string localFile, const std::string& installDir,
                   const TransferOptions& limits = {}, TransferReport* report = nullptr);

// What a retry of a broken-off transfer needs to continue where it stopped.
struct RetryState
{
    int attempt = 0; // 0 for the first request
    // The validator of the reply that started the content being received
    // (given by the caller for a kept part); empty until one arrived.
    std::string validator;
};

// GetStatusFile, retried from where it stopped when it breaks off (see
// TransferReport::brokeOff), after each of limits.retryWaits in turn. Neither
// a cancelled transfer, one below the floor, an abandoned one nor an HTTP
// error status is retried. prepare sets each request's range, ifRange and
// keepBytes from the caller's own account of what has arrived; it returns
// false when nothing is left to ask for: after a request that broke off, that
// means everything had arrived, and the transfer counts as done. A retry
// after a stall waits limits.retryStallSeconds at most for the silence to
// end. report describes the last request, with bytes counting the body bytes
// of all of them.
bool TransferWithRetries(const std::string& url, const std::string& localFile,
                         const std::string& installDir, const TransferOptions& limits,
                         RetryState& state,
                         const std::function<bool(TransferOptions&, const RetryState&)>& prepare,
                         TransferReport* report = nullptr);

// Runs every transfer of one run: one libcurl multi handle, driven by the one
// thread that calls drive() (directly, or through GetStatusFile and the other
// synchronous calls given this engine). libcurl does not support connections
// shared between threads, so no other thread may touch it; threads that hash
// or unpack stay away from libcurl altogether.
//
// Transfers in flight together share connections as the protocol allows: over
// HTTP/2 each is a stream on the run's one connection (a new one waits to see
// whether the connection being made can take it), over HTTP/1.1 each takes a
// kept-alive connection no other one is using.
class TransferEngine
{
public:
    using Id = uint64_t;
    // Told once, on the driving thread, when a transfer has ended.
    using Done = std::function<void(bool ok, const TransferReport& report)>;
    using Prepare = std::function<bool(TransferOptions&, const RetryState&)>;

    TransferEngine();
    // Drops whatever is still under way, telling no one.
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Starts fetching url into localFile as GetStatusFile does, or, when
    // retried, as TransferWithRetries does with prepare and *state (both may
    // be empty; state, when given, must outlive the transfer). It is under
    // way once drive() runs; done is then told how it ended.
    Id start(std::string url, std::string localFile, std::string installDir,
             const TransferOptions& limits, bool retried, Prepare prepare, RetryState* state,
             Done done);
    // Ends a transfer at once without telling done; none of its callbacks is
    // called again. Nothing happens for one that has ended.
    void forget(Id id);
    // Runs the transfers until `until` holds (asked a few times a second at
    // least, and whenever a transfer ends) or none is left. True if it holds.
    // From within a callback of a transfer it only asks: libcurl cannot be
    // driven from its own callbacks, nor the engine from a prepare.
    bool drive(const std::function<bool()>& until);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
