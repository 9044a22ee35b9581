#include "net/attemptend.h"

namespace
{

// A row's condition: one of the facts, or none (always).
using Fact = bool AttemptFacts::*;

bool holds(const AttemptFacts& facts, Fact when)
{
    return !when || facts.*when;
}

// libcurl's code in the attempt's own words; no row: as libcurl said.
struct CodeRow
{
    CURLcode code;
    Fact when;
    CURLcode becomes;
};

// clang-format off
const CodeRow kCodes[] = {
    // The error page was read as far as anyone needs it.
    {CURLE_WRITE_ERROR,         &AttemptFacts::errorBodyCut, CURLE_OK},
    // The body callback refused the excess: libcurl's own word for that.
    {CURLE_WRITE_ERROR,         &AttemptFacts::tooLarge,     CURLE_FILESIZE_EXCEEDED},
    // A silence is a time-out, whoever noticed it first.
    {CURLE_ABORTED_BY_CALLBACK, &AttemptFacts::silent,       CURLE_OPERATION_TIMEDOUT},
};
// clang-format on

// What that code means for the run; no row: a failure with none of the
// flags. Only a drop or a stall is worth a retry.
struct FlagRow
{
    CURLcode code;
    Fact when;
    bool cancelled;
    bool tooSlow;
    bool stalled;
    bool brokeOff;
};

// clang-format off
const FlagRow kFlags[] = {
    // code                     when                            cancelled tooSlow stalled brokeOff
    {CURLE_ABORTED_BY_CALLBACK, &AttemptFacts::cancelRequested, true,     false,  false,  false},
    {CURLE_ABORTED_BY_CALLBACK, &AttemptFacts::belowFloor,      false,    true,   false,  false},
    // The total limit expired: the code of a stall, but no reason to try
    // again.
    {CURLE_OPERATION_TIMEDOUT,  &AttemptFacts::totalLimit,      false,    false,  false,  false},
    // libcurl's stall limit also ends a trickle of a few bytes now and then:
    // that one is too slow, not broken off, and a retry would fare no better.
    {CURLE_OPERATION_TIMEDOUT,  &AttemptFacts::dataLately,      false,    true,   false,  false},
    {CURLE_OPERATION_TIMEDOUT,  nullptr,                        false,    false,  true,   true},
    {CURLE_RECV_ERROR,          nullptr,                        false,    false,  false,  true},
    {CURLE_SEND_ERROR,          nullptr,                        false,    false,  false,  true},
    {CURLE_PARTIAL_FILE,        nullptr,                        false,    false,  false,  true},
    {CURLE_GOT_NOTHING,         nullptr,                        false,    false,  false,  true},
    {CURLE_COULDNT_CONNECT,     nullptr,                        false,    false,  false,  true},
};
// clang-format on

} // namespace

AttemptEnd JudgeAttempt(const AttemptFacts& facts)
{
    AttemptEnd end;
    end.code = facts.code;
    for (const CodeRow& row : kCodes)
        if (row.code == facts.code && holds(facts, row.when))
        {
            end.code = row.becomes;
            break;
        }
    for (const FlagRow& row : kFlags)
        if (row.code == end.code && holds(facts, row.when))
        {
            end.cancelled = row.cancelled;
            end.tooSlow = row.tooSlow;
            end.stalled = row.stalled;
            end.brokeOff = row.brokeOff;
            break;
        }
    return end;
}
