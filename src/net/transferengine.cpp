#include "net/transfer.h"

// How the requests of a run are carried out: libcurl's callbacks for one
// attempt (header fields, body, progress, limits), the engine that runs every
// attempt of the run on one multi handle with the retries between them, and
// the synchronous calls that drive it.

#include "base/globals.h"
#include "install/localfile.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace
{

constexpr long kMaxRedirects = 5;

struct BodySink
{
    FILE* file = nullptr;
    const TransferOptions* limits = nullptr;
    CURL* curl = nullptr;
    TransferReport reply; // the header fields of the reply being received
    uint64_t written = 0;
    uint64_t base = 0; // bytes of the local file kept before this reply's body
    bool tooLarge = false;
    bool abandoned = false;
    bool wrongRange = false;
    bool decided = false; // the reply's status and header fields have been looked at
    bool success = false; // whether the reply's status is 2xx
    bool discard = false; // a refusal's body, which must not touch the kept part
    std::optional<SpeedFloor> floor;
    bool tooSlow = false;
    // An error reply's body went past kMaxErrorBodyBytes and was cut there.
    bool errorBodyCut = false;
    uint64_t errorBytes = 0;
    // When the last piece of a reply (header or body) arrived; unset before
    // the first.
    std::optional<std::chrono::steady_clock::time_point> lastData;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Nothing arrived for the stall limit. libcurl's own limit judges an
    // average over several seconds, so a burst before the silence would add
    // those seconds to every wait.
    bool silent = false;
    // The caller's hold said wait; the piece of pausedBytes is with libcurl.
    bool paused = false;
    size_t pausedBytes = 0;
    // The caller let go of the transfer: none of its callbacks may be called.
    bool forgotten = false;
    // A piece of the body was refused: the transfer is over.
    bool refused = false;
};

// libcurl's transfer-info callback: passes byte counts on to the caller,
// gives up a transfer that stays under the floor, and abandons it once the
// run is cancelled.
int transferProgress(void* client, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t)
{
    BodySink& sink = *static_cast<BodySink*>(client);
    const TransferOptions& limits = *sink.limits;
    if (sink.forgotten || (limits.cancellation && limits.cancellation->cancelled()))
        return 1;
    // A pause is the caller's, not the server's: no silence, no slowness.
    if (sink.paused)
    {
        sink.lastData = std::chrono::steady_clock::now();
        return 0;
    }
    if (limits.stallSeconds > 0 &&
        std::chrono::steady_clock::now() - sink.lastData.value_or(sink.started) >=
            std::chrono::seconds(limits.stallSeconds))
    {
        sink.silent = true;
        return 1;
    }
    if (sink.floor && sink.floor->tooSlow(std::chrono::steady_clock::now(),
                                          static_cast<uint64_t>(done > 0 ? done : 0)))
    {
        sink.tooSlow = true;
        return 1;
    }
    // An error page's length is not the resource's.
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    if (limits.progress && (status == 0 || IsSuccessStatus(status)))
        limits.progress(static_cast<uint64_t>(done), static_cast<uint64_t>(total > 0 ? total : 0));
    return 0;
}

int requestSent(void* client, char*, char*, int, int)
{
    BodySink& sink = *static_cast<BodySink*>(client);
    if (!sink.forgotten)
        sink.limits->onRequestSent();
    return CURL_PREREQFUNC_OK;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Collects the header fields the callers ask about. Every reply (a redirect
// too) starts with its status line, which clears what an earlier one said.
size_t readHeader(char* data, size_t size, size_t count, void* target)
{
    BodySink& sink = *static_cast<BodySink*>(target);
    size_t bytes = size * count;
    sink.lastData = std::chrono::steady_clock::now();
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0)
    {
        sink.reply = TransferReport();
        return bytes;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return bytes;
    std::string name = lowerCase(line.substr(0, colon));
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    if (name == "content-type")
        sink.reply.contentType = value;
    else if (name == "content-range")
        sink.reply.contentRange = value;
    else if (name == "etag")
        sink.reply.etag = value;
    else if (name == "last-modified")
    {
        time_t when = curl_getdate(value.c_str(), nullptr);
        sink.reply.lastModified = when < 0 ? -1 : static_cast<long long>(when);
    }
    return bytes;
}

// Once per transfer, before the first byte of the body is written: whether the
// reply continues the kept part of the file or replaces it, and whether the
// caller still wants it.
bool decideReply(BodySink& sink)
{
    sink.decided = true;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.reply.httpStatus);
    long version = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_HTTP_VERSION, &version);
    sink.reply.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    sink.success = IsSuccessStatus(sink.reply.httpStatus);
    const uint64_t keep = sink.limits->keepBytes;
    if (keep != 0 && sink.reply.httpStatus == 206)
    {
        std::optional<ByteRange> range = ParseContentRange(sink.reply.contentRange);
        // Appending anything but the very next byte would corrupt the file.
        if (!range || range->first != keep)
        {
            sink.wrongRange = true;
            return false;
        }
    }
    if (sink.limits->onReply && !sink.limits->onReply(sink.reply))
    {
        sink.abandoned = true;
        return false;
    }
    // A content reply that says it is too large fails before a byte of it is
    // written. A caller that looks at the reply first (a whole file where
    // ranges were asked for) decides itself; what is written stays within
    // maxBytes either way.
    const uint64_t maxBytes = sink.limits->maxBytes;
    curl_off_t declared = -1;
    if (sink.success && maxBytes != 0 && !sink.limits->onReply &&
        curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0 &&
        (sink.reply.httpStatus == 206 ? keep : 0) + static_cast<uint64_t>(declared) > maxBytes)
    {
        sink.tooLarge = true;
        return false;
    }
    if (keep != 0 && sink.file)
    {
        // A refusal (503, 416) says nothing about the kept part: it stays as
        // it was for the next request, and the error page goes nowhere.
        if (!sink.success)
        {
            sink.discard = true;
            return true;
        }
        const uint64_t from = sink.reply.httpStatus == 206 ? keep : 0;
        if (std::fflush(sink.file) != 0 || ::ftruncate(::fileno(sink.file), from) != 0 ||
            std::fseek(sink.file, static_cast<long>(from), SEEK_SET) != 0)
            return false;
        sink.base = from;
    }
    // The caller keeps the part itself: maxBytes still bounds all of it.
    if (keep != 0 && !sink.file && sink.reply.httpStatus == 206)
        sink.base = keep;
    return true;
}

// Writes the body as libcurl's own writer would, within the size limit, and
// shows it to onData. Returning less than was given makes libcurl abandon the
// transfer with CURLE_WRITE_ERROR.
size_t takeBody(char* data, size_t size, size_t count, void* target)
{
    BodySink& sink = *static_cast<BodySink*>(target);
    size_t bytes = size * count;
    if (sink.forgotten || (!sink.decided && !decideReply(sink)))
        return 0;
    sink.lastData = std::chrono::steady_clock::now();
    if (sink.success && sink.limits->hold && sink.limits->hold(bytes))
    {
        // libcurl hands the same piece over again once resumed.
        sink.paused = true;
        sink.pausedBytes = bytes;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!sink.success)
    {
        const uint64_t room = kMaxErrorBodyBytes - sink.errorBytes;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes, room));
        if (!sink.discard && sink.file && take > 0 && std::fwrite(data, 1, take, sink.file) != take)
            return 0;
        sink.errorBytes += take;
        sink.written += take;
        if (take < bytes)
        {
            sink.errorBodyCut = true;
            return 0;
        }
        return bytes;
    }
    const uint64_t maxBytes = sink.limits->maxBytes;
    if (maxBytes != 0 && sink.base + sink.written + bytes > maxBytes)
    {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.file && std::fwrite(data, 1, bytes, sink.file) != bytes)
        return 0;
    sink.written += bytes;
    if (sink.limits->onData && !sink.limits->onData(data, bytes))
    {
        sink.abandoned = true;
        return 0;
    }
    // onData may have waited for something else; that was no silence of the
    // server's.
    sink.lastData = std::chrono::steady_clock::now();
    return bytes;
}

size_t writeBody(char* data, size_t size, size_t count, void* target)
{
    BodySink& sink = *static_cast<BodySink*>(target);
    // Refused once, refused for good: pieces libcurl held during a pause may
    // still be handed over after the one that was refused.
    if (sink.refused)
        return 0;
    const size_t taken = takeBody(data, size, count, target);
    if (taken != size * count && taken != CURL_WRITEFUNC_PAUSE)
        sink.refused = true;
    return taken;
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

// The name of the file a URL asks for: its path's last part.
// Creates or truncates path for writing. A symbolic link in its place is not
// followed: the install directory may be shared, and a link planted there
// must not let the updater overwrite whatever it points at.
FILE* createLocalFile(const std::string& path, bool binary, bool keep)
{
    int fd = OpenLocalFile(path, O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC) | O_NOFOLLOW, 0644);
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

// ---------------------------------------------------------------------------
// TransferEngine
// ---------------------------------------------------------------------------

struct TransferEngine::Impl
{
    struct Transfer
    {
        Id id = 0;
        std::string url;
        std::string localFile;
        std::string installDir;
        TransferOptions limits;  // as the caller gave them
        TransferOptions request; // this attempt's, after prepare
        bool retried = false;
        Prepare prepare;
        RetryState ownState;
        RetryState* state = nullptr;
        Done done;

        enum class Phase
        {
            Queued,  // its next attempt starts at the next step
            Running, // an attempt is on the multi handle
            Waiting, // for a retry, until due
        } phase = Phase::Queued;
        std::chrono::steady_clock::time_point due;
        // Its next request waits for limits.holdRequest.
        bool held = false;
        // Let go of by its caller while libcurl was in its callbacks: it ends
        // at the next step, telling no one.
        bool forgotten = false;

        CURL* curl = nullptr;
        FILE* file = nullptr;
        curl_slist* headers = nullptr;
        char errorText[CURL_ERROR_SIZE] = "";
        std::unique_ptr<BodySink> sink;

        TransferReport report; // of the last attempt, bytes of them all at the end
        uint64_t total = 0;    // body bytes of every attempt
        bool stalled = false;  // the last attempt ended in a silence
    };

    enum class Begun
    {
        Running,
        Ended,    // before any request; the report says why
        Released, // prepare had nothing left to ask for
    };

    CURLM* multi = nullptr;
    // TLS sessions, for a second connection to the same host (or a new one
    // after a drop) to resume instead of paying a full handshake.
    CURLSH* share = nullptr;
    std::map<Id, std::unique_ptr<Transfer>> transfers;
    Id nextId = 1;
    // Inside curl_multi_perform or curl_easy_pause: libcurl's callbacks may
    // be running, and libcurl must not be driven from them.
    bool performing = false;
    // Inside a transfer's prepare, which only says what to ask for: one that
    // must wait for another transfer first says so with holdRequest.
    bool preparing = false;

    Impl()
    {
        multi = curl_multi_init();
        share = curl_share_init();
        if (share)
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl()
    {
        for (auto& entry : transfers)
            release(*entry.second);
        transfers.clear();
        if (multi)
            curl_multi_cleanup(multi);
        if (share)
            curl_share_cleanup(share);
    }

    Transfer* find(Id id)
    {
        auto it = transfers.find(id);
        return it == transfers.end() ? nullptr : it->second.get();
    }

    // Takes an attempt's handle off the multi handle and frees what it held.
    void release(Transfer& t)
    {
        if (t.sink)
            t.sink->forgotten = true;
        if (t.curl)
        {
            curl_multi_remove_handle(multi, t.curl);
            curl_easy_cleanup(t.curl);
            t.curl = nullptr;
        }
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
        if (t.file)
            std::fclose(t.file);
        t.file = nullptr;
    }

    // Ends a transfer its caller let go of, or one whose attempt libcurl has
    // finished with result.
    void drop(Id id)
    {
        release(*find(id));
        transfers.erase(id);
    }
    void attemptEnded(Transfer& t, CURLcode result)
    {
        if (t.forgotten)
            drop(t.id);
        else
            afterAttempt(t.id, conclude(t, result));
    }

    Begun begin(Transfer& t);
    bool conclude(Transfer& t, CURLcode result);
    void afterAttempt(Id id, bool ok);
    void finish(Id id, bool ok);
    bool step();
};

TransferEngine::Impl::Begun TransferEngine::Impl::begin(Transfer& t)
{
    t.request = t.limits;
    if (t.prepare)
    {
        preparing = true;
        const bool more = t.prepare(t.request, *t.state);
        preparing = false;
        if (!more)
            return Begun::Released;
    }
    if (t.stalled)
        t.request.stallSeconds = std::min(t.request.stallSeconds, t.request.retryStallSeconds);
    const TransferOptions& limits = t.request;
    t.report = TransferReport();

    if (limits.cancellation && limits.cancellation->cancelled())
    {
        t.report.cancelled = true;
        return Begun::Ended;
    }

    const bool binary = endsWith(t.localFile, "exe") || endsWith(t.localFile, ".gz");
    if (!t.localFile.empty() &&
        !(t.file = createLocalFile(t.localFile, binary, limits.keepBytes != 0)))
    {
        DiagnosticLine("ERROR:  Couldn't create " + t.localFile + ": " + std::strerror(errno));
        return Begun::Ended;
    }

    t.errorText[0] = '\0';
    t.sink = std::make_unique<BodySink>();
    BodySink& sink = *t.sink;
    sink.file = t.file;
    sink.limits = &t.request;
    if (limits.floorBytesPerSecond != 0)
        sink.floor.emplace(limits.floorBytesPerSecond, std::chrono::seconds(limits.floorSeconds));
    CURL* curl = curl_easy_init();
    if (!curl)
        return conclude(t, CURLE_FAILED_INIT), Begun::Ended;
    t.curl = sink.curl = curl;
    if (!Proxyize(curl, t.installDir))
        return conclude(t, CURLE_FAILED_INIT), Begun::Ended;

    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &t);
    if (share)
        curl_easy_setopt(curl, CURLOPT_SHARE, share);
    // Over https a request waits for the connection being made to say (by
    // ALPN) whether it speaks HTTP/2, and then shares it rather than open one
    // of its own. Plain http is HTTP/1.1 here, which cannot share one: there
    // the wait would last until the other request's reply.
    if (startsWith(t.url, "https:"))
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    if (!limits.range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, limits.range.c_str());
    if (!limits.ifRange.empty())
        t.headers = curl_slist_append(t.headers, ("If-Range: " + limits.ifRange).c_str());
    if (limits.revalidate)
        t.headers = curl_slist_append(t.headers, "Cache-Control: no-cache");
    if (t.headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);
    // Publishers put releases behind CDNs and object stores that redirect. A
    // redirect must never take an https update to plain http, where anyone
    // on the way could answer instead.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     startsWith(t.url, "https:") ? "https" : "http,https");
    // Signals cannot be used for time-outs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalSeconds);
    // CAs of the caller's are the only ones trusted. libcurl would otherwise
    // read its default bundle and directory (the system's store) beside
    // them: NULL is how its documentation says to turn those off.
    if (!limits.caFile.empty() || !limits.caPem.empty())
    {
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAINFO,
                         limits.caFile.empty() ? nullptr : limits.caFile.c_str());
    }
    if (!limits.caPem.empty())
    {
        curl_blob blob{const_cast<char*>(limits.caPem.data()), limits.caPem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    // No CURLOPT_MAXFILESIZE: libcurl applies it to the declared length of
    // any reply, a large 404 page included, whose status is what counts.
    // The body callback bounds content and error pages each their own way.
    if (limits.onRequestSent)
    {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, requestSent);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &sink);
    }
    // Always: the stall limit, the floor and the close request are judged there.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return conclude(t, CURLE_FAILED_INIT), Begun::Ended;
    t.phase = Transfer::Phase::Running;
    return Begun::Running;
}

// What is left of an attempt once libcurl is done with it: the report, the
// local file closed, and the error lines.
bool TransferEngine::Impl::conclude(Transfer& t, CURLcode result)
{
    BodySink& sink = *t.sink;
    const TransferOptions& limits = t.request;
    TransferReport& out = t.report;
    // The error page was read as far as anyone needs it.
    if (result == CURLE_WRITE_ERROR && sink.errorBodyCut)
        result = CURLE_OK;
    // A silence is a time-out, whoever noticed it first.
    if (result == CURLE_ABORTED_BY_CALLBACK && sink.silent)
        result = CURLE_OPERATION_TIMEDOUT;
    // A reply without a body still replaces what was kept, and the caller
    // still hears about it.
    if (result == CURLE_OK && !sink.decided && !decideReply(sink))
        result = CURLE_WRITE_ERROR;
    // The body callback refused the excess: libcurl's own word for that.
    if (result == CURLE_WRITE_ERROR && sink.tooLarge)
        result = CURLE_FILESIZE_EXCEEDED;
    long status = 0;
    long version = 0;
    if (t.curl)
    {
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
    }
    FILE* file = t.file;
    t.file = nullptr;
    release(t);

    out = sink.reply;
    out.httpStatus = status;
    out.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    out.bytes = sink.written;
    out.tooLarge = sink.tooLarge;
    out.abandoned = sink.abandoned;
    out.cancelled = result == CURLE_ABORTED_BY_CALLBACK && limits.cancellation &&
                    limits.cancellation->cancelled();
    // libcurl's stall limit also ends a trickle of a few bytes now and then:
    // that one is too slow, not broken off, and a retry would fare no better.
    const bool timedOut = result == CURLE_OPERATION_TIMEDOUT && limits.totalSeconds == 0;
    const bool trickled =
        timedOut && sink.lastData &&
        std::chrono::steady_clock::now() - *sink.lastData <
            std::chrono::seconds(limits.stallSeconds > 1 ? limits.stallSeconds - 1 : 1);
    out.tooSlow =
        (result == CURLE_ABORTED_BY_CALLBACK && sink.tooSlow && !out.cancelled) || trickled;
    // A stall counts as a drop only without a total limit, whose expiry is
    // the same code but no reason to try again.
    out.stalled = timedOut && !trickled;
    out.brokeOff = result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR ||
                   result == CURLE_PARTIAL_FILE || result == CURLE_GOT_NOTHING ||
                   result == CURLE_COULDNT_CONNECT || out.stalled;

    // Data still in the stdio buffer is only on disk once fclose succeeds.
    if (file && std::fclose(file) != 0 && result == CURLE_OK)
        result = CURLE_WRITE_ERROR;

    // The caller said why it stopped; libcurl's "write error" would mislead.
    if (result != CURLE_OK && (out.abandoned || out.cancelled))
        return false;
    if (result != CURLE_OK)
    {
        DiagnosticLine(TransferErrorLine(limits, t.url, static_cast<int>(result)));
        std::string why = t.errorText[0] ? t.errorText : curl_easy_strerror(result);
        if (out.tooLarge)
            why = "the reply is larger than " + std::to_string(limits.maxBytes) + " bytes";
        else if (out.tooSlow)
            why = "slower than " + std::to_string(limits.floorBytesPerSecond) +
                  " bytes a second over " + std::to_string(limits.floorSeconds) + " s";
        else if (sink.silent)
            why = "nothing arrived for " + std::to_string(limits.stallSeconds) + " s";
        else if (sink.wrongRange)
            why = "the server sent another range than the one asked for";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        DiagnosticLine("ERROR:  " + t.url + ": " + why);
        return false;
    }
    return true;
}

// Whether an attempt that ended is the end of its transfer, or is tried again
// from where it stopped once a wait has passed.
void TransferEngine::Impl::afterAttempt(Id id, bool ok)
{
    Transfer& t = *find(id);
    t.stalled = t.report.stalled;
    t.total += t.report.bytes;
    if (!t.retried)
        return finish(id, ok);
    // The reply that started the content names the validator; one that
    // resumes it (206) carries the same.
    if (IsSuccessStatus(t.report.httpStatus) &&
        (t.state->validator.empty() || t.report.httpStatus != 206))
        t.state->validator = ValidatorOf(t.report);
    const size_t retry = static_cast<size_t>(t.state->attempt);
    if (ok || !t.report.brokeOff || retry >= t.limits.retryWaits.size())
        return finish(id, ok);
    const std::chrono::milliseconds wait = t.limits.retryWaits[retry];
    char line[96];
    std::snprintf(line, sizeof line, "The transfer broke off; trying again in %.1f s",
                  static_cast<double>(wait.count()) / 1000.0);
    DiagnosticLine(line);
    t.phase = Transfer::Phase::Waiting;
    t.due = std::chrono::steady_clock::now() + wait;
}

void TransferEngine::Impl::finish(Id id, bool ok)
{
    auto it = transfers.find(id);
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    release(*t);
    if (t->retried)
        t->report.bytes = t->total;
    if (t->done)
        t->done(ok, t->report);
}

// One round: attempts started or resumed, libcurl driven, ended attempts
// concluded. True when something happened that may let a waiter go on.
bool TransferEngine::Impl::step()
{
    bool moved = false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Id> ids;
    for (const auto& entry : transfers)
        ids.push_back(entry.first);
    for (Id id : ids)
    {
        Transfer* t = find(id);
        if (!t)
            continue;
        if (t->forgotten)
        {
            drop(id);
            continue;
        }
        const Cancellation* cancellation = t->limits.cancellation;
        const bool cancelled = cancellation && cancellation->cancelled();
        if (t->phase == Transfer::Phase::Running)
        {
            // libcurl asks the transfer-info callback only about once a second
            // while a server is silent, and the user is waiting.
            if (cancelled)
            {
                conclude(*t, CURLE_ABORTED_BY_CALLBACK);
                afterAttempt(id, false);
                moved = true;
            }
            else if (t->sink->paused && !t->request.hold(t->sink->pausedBytes))
            {
                t->sink->paused = false;
                t->sink->lastData = std::chrono::steady_clock::now();
                if (t->request.floorBytesPerSecond != 0)
                    t->sink->floor.emplace(t->request.floorBytesPerSecond,
                                           std::chrono::seconds(t->request.floorSeconds));
                performing = true;
                // What libcurl held is handed over at once; a refusal of it
                // ends the transfer here, as it would have then.
                const CURLcode resumed = curl_easy_pause(t->curl, CURLPAUSE_CONT);
                performing = false;
                if (resumed != CURLE_OK)
                    attemptEnded(*t, resumed);
                moved = true;
            }
            continue;
        }
        if (t->phase == Transfer::Phase::Waiting)
        {
            if (cancelled)
            {
                t->report.cancelled = true;
                finish(id, false);
                moved = true;
                continue;
            }
            if (now < t->due)
                continue;
        }
        t->held = !cancelled && t->limits.holdRequest && t->limits.holdRequest();
        if (t->held)
            continue;
        if (t->phase == Transfer::Phase::Waiting)
            ++t->state->attempt;
        moved = true;
        switch (begin(*t))
        {
        case Begun::Running:
            break;
        case Begun::Ended:
            afterAttempt(id, false);
            break;
        case Begun::Released:
            // A request cut right after its last byte brought everything.
            if (t->state->attempt == 0)
                finish(id, false);
            else
            {
                t->report.brokeOff = t->report.stalled = false;
                finish(id, true);
            }
            break;
        }
    }

    int running = 0;
    performing = true;
    curl_multi_perform(multi, &running);
    performing = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    {
        if (message->msg != CURLMSG_DONE)
            continue;
        const CURLcode result = message->data.result;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        attemptEnded(*static_cast<Transfer*>(owner), result);
        moved = true;
    }
    return moved;
}

TransferEngine::TransferEngine() : impl(std::make_unique<Impl>()) {}

TransferEngine::~TransferEngine() = default;

TransferEngine::Id TransferEngine::start(std::string url, std::string localFile,
                                         std::string installDir, const TransferOptions& limits,
                                         bool retried, Prepare prepare, RetryState* state,
                                         Done done)
{
    auto t = std::make_unique<Impl::Transfer>();
    t->id = impl->nextId++;
    t->url = std::move(url);
    t->localFile = std::move(localFile);
    t->installDir = std::move(installDir);
    t->limits = limits;
    t->limits.engine = this;
    t->retried = retried;
    t->prepare = std::move(prepare);
    t->state = state ? state : &t->ownState;
    t->state->attempt = 0;
    t->done = std::move(done);
    const Id id = t->id;
    impl->transfers.emplace(id, std::move(t));
    return id;
}

void TransferEngine::forget(Id id)
{
    Impl::Transfer* t = impl->find(id);
    if (!t)
        return;
    if (impl->performing)
    {
        // Within libcurl's callbacks its handle cannot be taken off; it is
        // left to end at once, telling no one.
        t->forgotten = true;
        if (t->sink)
            t->sink->forgotten = true;
        return;
    }
    impl->drop(id);
}

bool TransferEngine::drive(const std::function<bool()>& until)
{
    for (;;)
    {
        if (until())
            return true;
        if (impl->performing || impl->preparing || impl->transfers.empty() || !impl->multi)
            return false;
        if (impl->step())
            continue;
        if (until())
            return true;
        // The next retry due, or a tenth of a second: a close request and
        // the callers' own waits are looked at that often.
        auto timeout = std::chrono::milliseconds(100);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& entry : impl->transfers)
            if (entry.second->phase == Impl::Transfer::Phase::Waiting && !entry.second->held)
                timeout = std::min(
                    timeout, std::chrono::ceil<std::chrono::milliseconds>(std::max(
                                 entry.second->due - now, std::chrono::steady_clock::duration(0))));
        curl_multi_poll(impl->multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }
}

// ---------------------------------------------------------------------------
// One transfer, start to end, on the calling thread
// ---------------------------------------------------------------------------

namespace
{

bool runToEnd(const std::string& url, const std::string& localFile, const std::string& installDir,
              const TransferOptions& limits, bool retried, const TransferEngine::Prepare& prepare,
              RetryState* state, TransferReport* report)
{
    std::optional<TransferEngine> own;
    TransferEngine& engine = limits.engine ? *limits.engine : own.emplace();
    bool ended = false;
    bool ok = false;
    TransferReport ignored;
    TransferReport& out = report ? *report : ignored;
    out = TransferReport();
    const TransferEngine::Id id =
        engine.start(url, localFile, installDir, limits, retried, prepare, state,
                     [&](bool result, const TransferReport& last)
                     {
                         ok = result;
                         out = last;
                         ended = true;
                     });
    if (!engine.drive([&] { return ended; }))
    {
        // Asked for from within another transfer's callback: a fault of the
        // caller's, reported as a transfer that never started.
        engine.forget(id);
        DiagnosticLine("ERROR:  " + url + ": a transfer was started where none can run");
        return false;
    }
    return ok;
}

} // namespace

bool GetStatusFile(std::string url, std::string localFile, const std::string& installDir,
                   const TransferOptions& limits, TransferReport* report)
{
    return runToEnd(url, localFile, installDir, limits, false, nullptr, nullptr, report);
}

bool TransferWithRetries(const std::string& url, const std::string& localFile,
                         const std::string& installDir, const TransferOptions& limits,
                         RetryState& state,
                         const std::function<bool(TransferOptions&, const RetryState&)>& prepare,
                         TransferReport* report)
{
    return runToEnd(url, localFile, installDir, limits, true, prepare, &state, report);
}
