#include "net/bodysink.h"

#include "net/byteranges.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace
{

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Writes the body as libcurl's own writer would, within the size limit, and
// shows it to the receiver. Returning less than was given makes libcurl abandon the
// transfer with CURLE_WRITE_ERROR.
size_t takeBody(char* data, size_t size, size_t count, void* target)
{
    BodySink& sink = *static_cast<BodySink*>(target);
    size_t bytes = size * count;
    if (sink.forgotten || (!sink.decided && !DecideReply(sink)))
        return 0;
    sink.lastData = std::chrono::steady_clock::now();
    Receiver* const receiver = sink.options->receiver;
    if (sink.success && receiver && receiver->hold(bytes))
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
    const uint64_t maxBytes = sink.options->request.maxBytes;
    if (maxBytes != 0 && sink.base + sink.written + bytes > maxBytes)
    {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.file && std::fwrite(data, 1, bytes, sink.file) != bytes)
        return 0;
    sink.written += bytes;
    if (receiver && !receiver->onData(data, bytes))
    {
        sink.abandoned = true;
        return 0;
    }
    // The receiver may have waited for something else; that was no silence of the
    // server's.
    sink.lastData = std::chrono::steady_clock::now();
    return bytes;
}

} // namespace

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

// libcurl's transfer-info callback: passes byte counts on to the caller,
// gives up a transfer that stays under the floor, and abandons it once the
// run is cancelled.
int SinkProgress(void* client, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t)
{
    BodySink& sink = *static_cast<BodySink*>(client);
    const TransferOptions& options = *sink.options;
    const Limits& limits = options.limits;
    if (sink.forgotten || (options.cancellation && options.cancellation->cancelled()))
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
    if (options.progress && (status == 0 || IsSuccessStatus(status)))
        options.progress(static_cast<uint64_t>(done), static_cast<uint64_t>(total > 0 ? total : 0));
    return 0;
}

int SinkRequestSent(void* client, char*, char*, int, int)
{
    BodySink& sink = *static_cast<BodySink*>(client);
    if (!sink.forgotten)
        sink.options->receiver->onRequestSent();
    return CURL_PREREQFUNC_OK;
}

// Collects the header fields the callers ask about. Every reply (a redirect
// too) starts with its status line, which clears what an earlier one said.
size_t SinkHeader(char* data, size_t size, size_t count, void* target)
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
bool DecideReply(BodySink& sink)
{
    sink.decided = true;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.reply.httpStatus);
    long version = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_HTTP_VERSION, &version);
    sink.reply.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    sink.success = IsSuccessStatus(sink.reply.httpStatus);
    const uint64_t keep = sink.options->request.keepBytes;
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
    Receiver* const receiver = sink.options->receiver;
    if (receiver && !receiver->onReply(sink.reply))
    {
        sink.abandoned = true;
        return false;
    }
    // A content reply that says it is too large fails before a byte of it is
    // written. A caller that looks at the reply first (a whole file where
    // ranges were asked for) decides itself; what is written stays within
    // maxBytes either way.
    const uint64_t maxBytes = sink.options->request.maxBytes;
    curl_off_t declared = -1;
    if (sink.success && maxBytes != 0 && !(receiver && receiver->looksAtReplies()) &&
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

size_t SinkBody(char* data, size_t size, size_t count, void* target)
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
