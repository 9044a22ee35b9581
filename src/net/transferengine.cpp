#include "net/transferengine.h"

// How the requests of a run are carried out: the engine that runs every
// attempt of the run on one multi handle (each with its BodySink, see
// net/bodysink.h), with the retries between them.

#include "base/globals.h"
#include "base/text.h"
#include "net/attemptend.h"
#include "net/bodysink.h"
#include "net/byteranges.h"
#include "net/proxy.h"
#include "install/localfile.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace
{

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
        TransferOptions given; // as the caller gave them
        TransferOptions now;   // this attempt's, after its receiver's prepare
        bool retried = false;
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
        // Its next request waits for its receiver's holdRequest.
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
    t.now = t.given;
    if (t.retried && t.given.receiver)
    {
        preparing = true;
        const bool more = t.given.receiver->prepare(t.now, *t.state);
        preparing = false;
        if (!more)
            return Begun::Released;
    }
    if (t.stalled)
        t.now.limits.stallSeconds =
            std::min(t.now.limits.stallSeconds, t.now.limits.retryStallSeconds);
    const Request& request = t.now.request;
    const Limits& limits = t.now.limits;
    t.report = TransferReport();

    if (t.now.cancellation && t.now.cancellation->cancelled())
    {
        t.report.cancelled = true;
        return Begun::Ended;
    }

    const bool binary = EndsWith(t.localFile, "exe") || EndsWith(t.localFile, ".gz");
    if (!t.localFile.empty() &&
        !(t.file = createLocalFile(t.localFile, binary, request.keepBytes != 0)))
    {
        DiagnosticLine("ERROR:  Couldn't create " + t.localFile + ": " + std::strerror(errno));
        return Begun::Ended;
    }

    t.errorText[0] = '\0';
    t.sink = std::make_unique<BodySink>();
    BodySink& sink = *t.sink;
    sink.file = t.file;
    sink.options = &t.now;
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
    if (StartsWith(t.url, "https:"))
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SinkBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, SinkHeader);
    if (!request.range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, request.range.c_str());
    if (!request.ifRange.empty())
        t.headers = curl_slist_append(t.headers, ("If-Range: " + request.ifRange).c_str());
    if (request.revalidate)
        t.headers = curl_slist_append(t.headers, "Cache-Control: no-cache");
    if (t.headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers);
    // A redirect must never take an https update to plain http, where anyone
    // on the way could answer instead.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     StartsWith(t.url, "https:") ? "https" : "http,https");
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
    if (t.now.receiver)
    {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, SinkRequestSent);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &sink);
    }
    // Always: the stall limit, the floor and the close request are judged there.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, SinkProgress);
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
    const Request& request = t.now.request;
    const Limits& limits = t.now.limits;
    TransferReport& out = t.report;
    // A reply without a body still replaces what was kept, and the caller
    // still hears about it.
    if (result == CURLE_OK && !sink.decided && !DecideReply(sink))
        result = CURLE_WRITE_ERROR;
    AttemptFacts facts;
    facts.code = result;
    facts.errorBodyCut = sink.errorBodyCut;
    facts.tooLarge = sink.tooLarge;
    facts.silent = sink.silent;
    facts.cancelRequested = t.now.cancellation && t.now.cancellation->cancelled();
    facts.belowFloor = sink.tooSlow;
    facts.totalLimit = limits.totalSeconds != 0;
    facts.dataLately =
        sink.lastData &&
        std::chrono::steady_clock::now() - *sink.lastData <
            std::chrono::seconds(limits.stallSeconds > 1 ? limits.stallSeconds - 1 : 1);
    const AttemptEnd end = JudgeAttempt(facts);
    result = end.code;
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
    out.cancelled = end.cancelled;
    out.tooSlow = end.tooSlow;
    out.stalled = end.stalled;
    out.brokeOff = end.brokeOff;

    // Data still in the stdio buffer is only on disk once fclose succeeds.
    if (file && std::fclose(file) != 0 && result == CURLE_OK)
        result = CURLE_WRITE_ERROR;

    // The caller said why it stopped; libcurl's "write error" would mislead.
    if (result != CURLE_OK && (out.abandoned || out.cancelled))
        return false;
    if (result != CURLE_OK)
    {
        DiagnosticLine(TransferErrorLine(request, static_cast<int>(result)));
        std::string why = t.errorText[0] ? t.errorText : curl_easy_strerror(result);
        if (out.tooLarge)
            why = "the reply is larger than " + std::to_string(request.maxBytes) + " bytes";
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
    if (ok || !t.report.brokeOff || retry >= t.given.limits.retryWaits.size())
        return finish(id, ok);
    const std::chrono::milliseconds wait = t.given.limits.retryWaits[retry];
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
        const Cancellation* cancellation = t->given.cancellation;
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
            else if (t->sink->paused && !t->now.receiver->hold(t->sink->pausedBytes))
            {
                t->sink->paused = false;
                t->sink->lastData = std::chrono::steady_clock::now();
                const Limits& limits = t->now.limits;
                if (limits.floorBytesPerSecond != 0)
                    t->sink->floor.emplace(limits.floorBytesPerSecond,
                                           std::chrono::seconds(limits.floorSeconds));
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
        t->held = !cancelled && t->given.receiver && t->given.receiver->holdRequest();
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

TransferEngine::Id TransferEngine::start(std::string localFile, std::string installDir,
                                         const TransferOptions& options, bool retried,
                                         RetryState* state, Done done)
{
    auto t = std::make_unique<Impl::Transfer>();
    t->id = impl->nextId++;
    t->url = options.request.url;
    t->localFile = std::move(localFile);
    t->installDir = std::move(installDir);
    t->given = options;
    t->given.engine = this;
    t->retried = retried;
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
