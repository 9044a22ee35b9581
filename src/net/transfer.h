#pragma once

// Every network access of the updater: one URL fetched into one local file over
// HTTP with libcurl, with the optional proxy settings of "proxy.cfg". What a
// transfer is given and what it reports, and the synchronous calls that run
// one to its end (on the run's TransferEngine, see net/transferengine.h).

#include "base/cancellation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
class Receiver;

// What is asked for: the resource, which part of it, under which validator,
// and how much of it may arrive.
struct Request
{
    // The resource's http or https URL.
    std::string url;
    // Optional: the byte ranges wanted, as a Range header spells them
    // ("0-99,200-299" or "5000-"). A server may still send the whole file.
    std::string range;
    // Optional, with range: an ETag or HTTP date the ranges are wanted for; a
    // server whose file no longer matches it sends the whole file instead.
    std::string ifRange;
    // When not 0, the first keepBytes of the local file are kept and a 206
    // reply that starts there is written after them; another 2xx reply that
    // the receiver accepts replaces them. Any other reply, or none, leaves
    // them as they were. maxBytes then bounds the whole file, not just this
    // reply, also when there is no local file and the caller keeps the bytes.
    uint64_t keepBytes = 0;
    // When not 0, a 2xx body larger than this is abandoned before the excess
    // is written, so a hostile server cannot fill the disk; the callers that
    // know the size to expect (from a signature) set it to that. An error
    // reply is bounded by kMaxErrorBodyBytes instead, whatever it declares.
    uint64_t maxBytes = 0;
    // Asks every cache on the way for a fresh copy (Cache-Control: no-cache):
    // they revalidate with the server instead of answering from what they hold.
    bool revalidate = false;
    // A failure is reported with the version file's own line,
    // "ERROR:  GetMasterConfigFile Error code: N", which those who watch the
    // updater's output know; any other request names its file instead.
    bool versionFileLines = false;
};

// The first and last byte offsets of a range of a resource.
struct ByteRange
{
    uint64_t first = 0;
    uint64_t last = 0;
};

// Sets request to go on with a resource of which `have` bytes have arrived,
// under the reply's `validator` (If-Range), so that a server whose file has
// changed since sends it whole instead of a piece of another file:
// - of the whole resource, when `within` is not given: the transfer keeps
//   the first `have` bytes of its local file (keepBytes) and asks for an open
//   range after them; with have 0, for the whole file, without If-Range;
// - of the ranges `within` (in order, apart): the caller keeps the first
//   `have` bytes of them, and what is left of them is asked for in one
//   request and bounds the reply (maxBytes). Several ranges come back as a
//   multipart reply, whose boundary and header lines take up to partOverhead
//   bytes for each part and once more for its end; a caller that asks for
//   one range with 0 bounds it by its bytes alone.
// False when nothing of `within` is left to ask for.
bool askForTheRest(Request& request, uint64_t have, const std::string& validator,
                   const std::vector<ByteRange>& within = {}, uint64_t partOverhead = 0);

// The policy every transfer of a run follows: how long it may take, how
// slow it may be, how often it is tried again, where it may be redirected,
// and whom it trusts. By default there is no total time limit: a slow but
// moving package download must be allowed to finish.
struct Limits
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
    // Publishers put releases behind CDNs and object stores that redirect;
    // this many redirects are followed, from an https URL to https only.
    long maxRedirects = 5;
    // Certificate authorities for https instead of the system's store; tests
    // use it to trust a certificate of their own.
    std::string caFile;
    // Certificate authorities (PEM text) trusted instead of the system's
    // store, as a build for a server with a private CA has them built in.
    std::string caPem;
};

// What a transfer is given: what it asks for, the policy it follows, who
// receives the reply, and the run it belongs to.
struct TransferOptions
{
    Request request;
    Limits limits;
    // Optional; only the package download reports progress.
    ProgressCallback progress;
    // Optional; a transfer under way when it is cancelled is abandoned, and
    // one that has not started yet is not started.
    const Cancellation* cancellation = nullptr;
    // Optional; the run's transfers, whose requests share its connections.
    // Without it a transfer runs on an engine of its own.
    TransferEngine* engine = nullptr;
    // Optional; sees the reply as it arrives, and sets each retry's request.
    // It must outlive the transfer.
    Receiver* receiver = nullptr;
};

// Who receives a transfer's reply: told about it on the driving thread, as
// it arrives, and asked what each retry of a retried transfer asks for.
// onReply and onData abandon the transfer by returning false; no error line
// is printed then. Only onData must be given.
class Receiver
{
public:
    virtual ~Receiver() = default;

    // Before each attempt of a retried transfer (TransferWithRetries): sets
    // next.request's range, If-Range and bounds (and next.progress) from the
    // receiver's own account of what has arrived; false when nothing is
    // left to ask for. By default each attempt asks for what the first did.
    virtual bool prepare(TransferOptions& next, const RetryState& now);
    // Told each time a request has its connection and is about to be sent,
    // so that a request meant to run beside it can start without taking that
    // connection from it (over HTTP/1.1) or share it (HTTP/2).
    virtual void onRequestSent() {}
    // Sees the final reply's status and header fields before any of its body.
    virtual bool onReply(const TransferReport& reply);
    // Whether onReply decides on each reply, also on one that declares more
    // than maxBytes (a whole file where ranges were asked for). For a
    // receiver that does not, such a content reply fails before a byte of
    // it is written.
    virtual bool looksAtReplies() const { return false; }
    // Sees every piece of a 2xx reply's body once it is written to the file.
    virtual bool onData(const char* data, size_t size) = 0;
    // Asked before each piece of a 2xx body is taken. While it says true, the
    // transfer pauses: the piece waits in libcurl and the server's bytes in
    // the socket's buffers, and the other transfers of the engine go on.
    // incoming: the size of the piece waiting.
    virtual bool hold(size_t incoming);
    // Asked before each request is prepared and sent, a retry's once its wait
    // is over. While it says true the request waits, and the other transfers
    // of the engine go on: a retry whose range only another of them can
    // settle (a package's, by its signature fetched beside it) waits for
    // that one instead of driving the engine from prepare.
    virtual bool holdRequest() { return false; }
};

// A Receiver made of a caller's lambdas, for a caller whose handling is a few
// lines of its own function. What is not given accepts everything.
struct CallbackReceiver : Receiver
{
    std::function<bool(TransferOptions& next, const RetryState& now)> next;
    std::function<void()> sent;
    std::function<bool(const TransferReport& reply)> reply;
    std::function<bool(const char* data, size_t size)> data;
    std::function<bool(size_t incoming)> holds;
    std::function<bool()> holdsRequest;

    bool prepare(TransferOptions& options, const RetryState& now) override;
    void onRequestSent() override;
    bool onReply(const TransferReport& report) override;
    bool looksAtReplies() const override { return static_cast<bool>(reply); }
    bool onData(const char* bytes, size_t size) override;
    bool hold(size_t incoming) override;
    bool holdRequest() override;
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
    // Given up because it stayed under the floor of its Limits.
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

// An HTTP date (as If-Range wants it) for seconds since the epoch.
std::string HttpDate(long long seconds);

// The validator a resumed request names in If-Range: the reply's ETag, else
// its Last-Modified date; empty when it had neither.
std::string ValidatorOf(const TransferReport& reply);

// The line a failed request starts its report with: the version file's own
// (see Request::versionFileLines), or one that names the file of its URL and
// libcurl's code.
std::string TransferErrorLine(const Request& request, int code);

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

// Fetches options.request.url into localFile (a full path), truncating it
// first; a symbolic link in localFile's place is not followed, the transfer
// fails instead. installDir (ending in "/") is where "proxy.cfg" is looked
// up; the process's current directory is neither used nor changed. Up to 5
// redirects are followed, from an https URL to https only. An HTTP error
// status still counts as a completed transfer, whose status the report
// gives; only a libcurl error (or a limit) fails. An empty localFile keeps no
// copy: the receiver alone sees the body.
bool GetStatusFile(std::string localFile, const std::string& installDir,
                   const TransferOptions& options, TransferReport* report = nullptr);

// What a retry of a broken-off transfer needs to continue where it stopped.
struct RetryState
{
    int attempt = 0; // 0 for the first request
    // The validator of the reply that started the content being received
    // (given by the caller for a kept part); empty until one arrived.
    std::string validator;
};

// GetStatusFile, retried from where it stopped when it breaks off (see
// TransferReport::brokeOff), after each of options.limits.retryWaits in turn.
// Neither a cancelled transfer, one below the floor, an abandoned one nor an
// HTTP error status is retried. The receiver's prepare sets each request
// from the caller's own account of what has arrived; when it says nothing is
// left to ask for after a request that broke off, everything had arrived,
// and the transfer counts as done. A retry after a stall waits
// options.limits.retryStallSeconds at most for the silence to end. report
// describes the last request, with bytes counting the body bytes of all of
// them.
bool TransferWithRetries(const std::string& localFile, const std::string& installDir,
                         const TransferOptions& options, RetryState& state,
                         TransferReport* report = nullptr);
