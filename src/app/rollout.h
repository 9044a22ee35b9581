#pragma once

// Staged rollout: a release whose signatures carry a schedule (a start and a
// duration) reaches a share of the installs that grows from none at the start
// to all at its end. Each install decides for itself, from a number in [0, 1)
// it drew once and keeps: it takes the release once the share of the
// duration gone by reaches its number. Nothing but the release's signed
// files is needed on the server, and halting a rollout is putting the
// version file back.
//
// The first signature a run accepts decides; a signature of a release not
// yet due is kept, so that later runs decide on it without a request.

#include "trust/signature.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The install's own number, and the signature kept while its turn has not
// come, in the install directory.
extern const char kRolloutNumberFile[];
extern const char kRolloutSignatureFile[];

enum class RolloutDecision
{
    Due,     // no schedule, or this install's turn has come
    NotYet,  // the clock is before the start, or the share has not reached the number
    Refused, // the schedule is malformed: the release is not installed
};

class Rollout
{
public:
    struct Setup
    {
        std::string installDir; // ends with "/"
        double version = 0;     // the offered release
        std::string publicKey;
        // Seconds since the epoch, now.
        std::function<int64_t()> now;
        // A number in [0, 1), drawn once for the install's lifetime.
        std::function<double()> draw;
    };

    explicit Rollout(Setup setup);

    // Decides from the signature an earlier run kept for this version, if
    // there is one that still checks; no request is made.
    void consultKept();
    // The first signature accepted in the run decides, later ones change
    // nothing. True while the release may be installed.
    bool admit(const ReleaseSignature& accepted);

    bool decided() const { return decision.has_value(); }
    // Whether the run must not install the release.
    bool holdsBack() const { return decision && *decision != RolloutDecision::Due; }
    std::optional<RolloutDecision> result() const { return decision; }
    // The diagnostic line of a decision that holds the release back.
    const std::string& line() const { return why; }

    // Once the release is installed, the kept signature has served.
    static void removeKept(const std::string& installDir);

private:
    RolloutDecision decide(const std::string& trustedComment);
    double installNumber();

    Setup setup;
    std::optional<RolloutDecision> decision;
    std::string why;
};

// An install's number as its file holds it; nothing unless the text is one
// number in [0, 1).
std::optional<double> ParseRolloutNumber(const std::string& text);

// A number in [0, 1) from the system's random source.
double DrawRolloutNumber();

// "about 3 days", "about 5 hours", "about 20 minutes", "about a minute".
std::string DescribeWait(int64_t seconds);
