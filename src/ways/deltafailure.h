#pragma once

// What a stage of a delta update gives back when the update cannot go on.

#include <optional>
#include <string>

struct DeltaFailure
{
    // For the diagnostic line; the first thing that went wrong.
    std::string why;
    // The link failed even after retries, not the server: the whole package
    // would fare no better, so the run fails instead of fetching it.
    bool link = false;
    // A chunk kept in the store turned out to be no good: the store must go.
    bool spoilsStore = false;
    // The caller said no to the release on its signature: nothing failed.
    bool declined = false;
    // The index's signature was made by a key this build does not trust.
    bool anotherKey = false;
};

// The first failure of a step whose transfers report through callbacks, and
// whether the link failed on the way.
class FirstFailure
{
public:
    // False, for a callback to return.
    bool fail(const DeltaFailure& failure)
    {
        if (!first)
            first = failure;
        return false;
    }
    bool fail(const std::string& why) { return fail(DeltaFailure{why}); }
    void linkFailed() { link = true; }
    bool failed() const { return first.has_value(); }
    std::optional<DeltaFailure> result() const
    {
        std::optional<DeltaFailure> out = first;
        if (out && link)
            out->link = true;
        return out;
    }

private:
    std::optional<DeltaFailure> first;
    bool link = false;
};
