/*
 * Runs one transfer to its end on the calling thread, and holds the small rules around it: what a
 * resumed request asks for, what counts as success or a failed link, and how an error line names
 * its file. GetStatusFile() and TransferWithRetries() both go through runToEnd(), which starts the
 * transfer on an engine and drives that until a callback reports the end.
 */
#include "net/transfer.h"

#include "base/globals.h"
#include "net/transferengine.h"

#include <ctime>
#include <string>
#include <vector>

std::string ValidatorOf(const TransferReport& reply)
{
    if (!reply.etag.empty())
        return reply.etag;
    // A negative lastModified means there is no date to use; 0 is a valid time, the epoch.
    return reply.lastModified >= 0 ? HttpDate(reply.lastModified) : "";
}

std::string HttpDate(long long seconds)
{
    time_t when = static_cast<time_t>(seconds);
    tm utc{};
    char text[64] = "";
    if (::gmtime_r(&when, &utc))
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

bool askForTheRest(Request& request, uint64_t have, const std::string& validator,
                   const std::vector<ByteRange>& within, uint64_t partOverhead)
{
    if (within.empty())
    {
        // With nothing held, range and ifRange are emptied, so a request used before asks for the
        // whole file again.
        request.keepBytes = have;
        request.range = have > 0 ? std::to_string(have) + "-" : "";
        request.ifRange = have > 0 ? validator : "";
        return true;
    }
    std::string ranges;
    uint64_t left = 0;
    uint64_t parts = 0;
    uint64_t kept = have;
    // have counts bytes over the ranges laid end to end, both ends of each included. Holding 120
    // bytes of 100-199 and 300-349 skips the first range, takes the other 20 off the second and
    // asks for "320-349", with left at 30.
    for (const ByteRange& r : within)
    {
        const uint64_t size = r.last - r.first + 1;
        if (kept >= size)
        {
            kept -= size;
            continue;
        }
        ranges += (ranges.empty() ? "" : ",") + std::to_string(r.first + kept) + "-" +
                  std::to_string(r.last);
        left += size - kept;
        kept = 0;
        ++parts;
    }
    if (parts == 0)
        return false;
    request.range = ranges;
    request.ifRange = validator;
    // In the example above the limit is 30 + 2 * partOverhead, one allowance more than the parts
    // asked for.
    request.maxBytes = left + partOverhead * (parts + 1);
    return true;
}

bool IsSuccessStatus(long httpStatus)
{
    return httpStatus >= 200 && httpStatus < 300;
}

// A cancelled transfer counts as a failed link here, unlike in FetchedSignature::linkFailed.
bool LinkFailed(const TransferReport& report)
{
    return report.brokeOff || report.tooSlow || report.cancelled;
}

std::string TransferErrorLine(const Request& request, int code)
{
    if (request.versionFileLines)
        return "ERROR:  GetMasterConfigFile Error code: " + std::to_string(code);
    const std::string& url = request.url;
    // The query is cut off before the last slash is looked for, so "/a/b.gz?x=/c" gives "b.gz". A
    // URL ending in a slash leaves no name and is shown whole.
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return "ERROR:  " + (name.empty() ? url : name) + " Error code: " + std::to_string(code);
}

// ---------------------------------------------------------------------------
// Receivers
// ---------------------------------------------------------------------------

bool Receiver::prepare(TransferOptions&, const RetryState&)
{
    return true;
}

bool Receiver::onReply(const TransferReport&)
{
    return true;
}

bool Receiver::hold(size_t)
{
    return false;
}

bool CallbackReceiver::prepare(TransferOptions& options, const RetryState& now)
{
    return !next || next(options, now);
}

void CallbackReceiver::onRequestSent()
{
    if (sent)
        sent();
}

bool CallbackReceiver::onReply(const TransferReport& report)
{
    return !reply || reply(report);
}

bool CallbackReceiver::onData(const char* bytes, size_t size)
{
    return !data || data(bytes, size);
}

// Unlike in onData(), a callback that is not set means false here: nothing is held back.
bool CallbackReceiver::hold(size_t incoming)
{
    return holds && holds(incoming);
}

bool CallbackReceiver::holdRequest()
{
    return holdsRequest && holdsRequest();
}

// ---------------------------------------------------------------------------
// One transfer, start to end, on the calling thread
// ---------------------------------------------------------------------------

namespace
{

bool runToEnd(const std::string& localFile, const std::string& installDir,
              const TransferOptions& options, bool retried, RetryState* state,
              TransferReport* report)
{
    std::optional<TransferEngine> own;
    TransferEngine& engine = options.engine ? *options.engine : own.emplace();
    bool ended = false;
    bool ok = false;
    TransferReport ignored;
    TransferReport& out = report ? *report : ignored;
    // Cleared first, so a transfer that never runs does not leave the caller's old report in
    // place.
    out = TransferReport();
    // The callback writes to this function's locals, so it must not outlive the call: either the
    // drive below lasts until it has fired, or forget() drops the transfer.
    const TransferEngine::Id id = engine.start(localFile, installDir, options, retried, state,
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
        DiagnosticLine("ERROR:  " + options.request.url +
                       ": a transfer was started where none can run");
        return false;
    }
    return ok;
}

} // namespace

// Passes no retry state, so nothing of an earlier attempt is taken up.
bool GetStatusFile(std::string localFile, const std::string& installDir,
                   const TransferOptions& options, TransferReport* report)
{
    return runToEnd(localFile, installDir, options, false, nullptr, report);
}

bool TransferWithRetries(const std::string& localFile, const std::string& installDir,
                         const TransferOptions& options, RetryState& state, TransferReport* report)
{
    return runToEnd(localFile, installDir, options, true, &state, report);
}
