#pragma once

// How one attempt of a transfer ended: libcurl's code and what the engine's
// callbacks saw, read as the report's flags (see TransferReport). Two tables,
// each read top to bottom, first match wins: the code the attempt's error line
// gives, and then what that code means for the run.

#include <curl/curl.h>

// What the engine saw of an attempt that libcurl has finished with.
struct AttemptFacts
{
    // libcurl's code, once a reply without a body has been looked at too.
    CURLcode code = CURLE_OK;
    // An error page went past kMaxErrorBodyBytes and was cut there.
    bool errorBodyCut = false;
    // The body callback refused what went past maxBytes.
    bool tooLarge = false;
    // Nothing arrived for the stall limit.
    bool silent = false;
    // The run was asked to stop.
    bool cancelRequested = false;
    // The speed floor gave the transfer up.
    bool belowFloor = false;
    // The attempt ran under a total time limit.
    bool totalLimit = false;
    // Something arrived within the stall limit less a second.
    bool dataLately = false;
};

struct AttemptEnd
{
    // What the attempt's error line reports; CURLE_OK: no error.
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    bool tooSlow = false;
    bool stalled = false;
    bool brokeOff = false;
};

AttemptEnd JudgeAttempt(const AttemptFacts& facts);
