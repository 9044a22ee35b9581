#pragma once

// Patch updates: the new executable made from the installed one and a binary
// patch published for exactly that program ("<V>/from-<U>.zst", a zstd frame
// that refers back into the installed program). A recompile moves code and
// addresses all over the file, which leaves few whole chunks in common; a
// patch stays small whatever moved.

#include "ways/wayrequest.h"
#include "net/transfer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A patch's request: transfer's limits are the patch's, smallTransfer's its
// signature's.
struct PatchRequest : WayRequest
{
    // The patch in the offered release's directory; its signature is its URL
    // with ".minisig". There is no fixed-name fallback: patches exist only in
    // release directories.
    std::string patchUrl;
    // Its name, which the signature must state ("file=").
    std::string file;
    // The progress strip's reporter, for a download of this many bytes and
    // with this many already here.
    std::function<ProgressCallback(uint64_t total, uint64_t kept)> progress;
};

enum class PatchResult
{
    Installed,   // the new executable is in place
    Unavailable, // no patch for the installed program, or it did not work: fall back
    Failed,      // the link failed even after retries (for the patch or its
                 // signature), or the run was cancelled
    Declined,    // accepted() said no to the release on its signature
    // Signed by a key this build does not trust: no other form of the
    // release would be accepted either.
    AnotherKey,
};

// Unless Installed, a diagnostic line has said why, and the installed
// executable is as it was. Nothing is kept for a later run: a patch is small
// enough to fetch again.
PatchResult InstallPatch(const PatchRequest& request);

// The patch from version `from`'s program in a release's directory.
std::string PatchFileName(double from);

// The largest window a patch between programs of these sizes may need: the
// one the publisher uses, covering the larger program.
int PatchWindowLog(uint64_t sourceSize, uint64_t resultSize);

// Applies a patch that arrives in pieces, with source as the program it
// refers back into, writing into out and nowhere else: a patch that would
// make more than outSize bytes is stopped where out ends. Only this object's
// own state is kept in memory; source and out may be mapped files.
class PatchApplier
{
public:
    PatchApplier(const void* source, size_t sourceSize, void* out, size_t outSize,
                 int windowLogMax);
    ~PatchApplier();
    PatchApplier(const PatchApplier&) = delete;
    PatchApplier& operator=(const PatchApplier&) = delete;

    // False, with error() saying why, when the data is not a patch that fits
    // the limits; nothing more is taken after that.
    bool feed(const void* data, size_t size);
    // Whether the whole patch has arrived and been applied, with nothing after it.
    bool finished() const { return done && why.empty(); }
    uint64_t produced() const;
    const std::string& error() const { return why; }

private:
    bool fail(const std::string& text);

    struct State;
    std::unique_ptr<State> state;
    size_t outSize;
    bool done = false;
    std::string why;
};
