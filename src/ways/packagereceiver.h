#pragma once

// The gzip package as its bytes arrive. A package whose signature is fetched
// beside it is only held in memory (and hashed) until the signature vouches
// for it; from then on, or from the start when the signature came first or
// the build has no key, it is written to the kept part, unpacked and hashed
// as it comes. Nothing it has not vouched for is unpacked, written to disk or
// installed.
//
//   AwaitingSignature --signature accepted--> Receiving --end--> (checked by the caller)
//          |                                      |
//          +--signature refused / elsewhere--+    +--too large / does not unpack--+
//                                            v                                    v
//                                         Refused                              Refused
//
// Each event of the download is a method: hold, onReply, onData, and
// prepare for each request. The receiver never drives the transfer; it is
// told.

#include "install/keptpart.h"
#include "net/releasefiles.h"
#include "base/scratchfile.h"
#include "trust/signature.h"
#include "net/transfer.h"
#include "install/unpack.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class PackageReceiver
{
public:
    enum class State
    {
        AwaitingSignature, // bytes held in memory, up to kEarlyBytes
        Receiving,         // unpacked and hashed as they come
        Refused,           // see refusal()
    };
    enum class Refusal
    {
        None,
        // The signature beside the download was refused, or vouches for a
        // package elsewhere: it decides what happens next.
        SignatureFirst,
        TooLarge,      // more than the signature states
        DoesNotUnpack, // the unpacker said why, on stdout
        NotKept,       // the part could not be written; said on stdout
    };
    enum class KeptFeed
    {
        Fed,
        Unreadable,
        Corrupt, // does not unpack
        Stopped, // a close request came first
    };

    // The package bytes held in memory while the signature is on the way;
    // past them the download pauses until it is in.
    static constexpr size_t kEarlyBytes = 1024 * 1024;

    struct Setup
    {
        std::string installDir; // ends with "/"
        std::string executable; // the program's file name there
        KeptPart part;
        std::string version; // the release's, as its kept part is stamped
        // Known before the download, or fetched beside it by pending; without
        // either, an unsigned build's package.
        std::optional<ReleaseSignature> release;
        SignatureBeside* pending = nullptr;
        // Where the bytes come from: the signature must be found beside it.
        std::string url;
        // The download's own limits: a write that fails is reported as the
        // transfer's own failure would be.
        TransferOptions transfer;
        // A progress callback for a download of total bytes of which kept
        // are already here.
        std::function<ProgressCallback(uint64_t total, uint64_t kept)> progress;
    };

    explicit PackageReceiver(Setup setup);
    PackageReceiver(const PackageReceiver&) = delete;
    PackageReceiver& operator=(const PackageReceiver&) = delete;

    State state() const { return current; }
    Refusal refusal() const { return why; }
    // Bytes of the package so far: kept, held and received.
    uint64_t have() const { return received; }
    // A 206 continued the kept part.
    bool resumed() const { return continued; }
    const std::optional<ReleaseSignature>& release() const { return setup.release; }

    // Hashes and unpacks the first kept bytes of a part an interrupted run
    // left, before the rest is asked for. Anything but Fed: start from 0.
    KeptFeed feedKept(uint64_t kept, const Cancellation& cancellation);
    // Forgets what came so far: the download starts from the first byte.
    void restart();

    // The transfer's events.
    bool hold(size_t incoming) const;
    bool onReply(const TransferReport& reply);
    bool onData(const char* data, size_t size);
    // Sets the next request's range, If-Range and bounds from what is here,
    // and opens the part for it once the package is vouched for; false when
    // nothing is left to ask for, or the part cannot be written.
    bool prepare(TransferOptions& next, const RetryState& now);

    // Once the download has ended: stops waiting for a signature the
    // server's refusal made moot, or takes it whatever became of the
    // download, since the signature decides what it was.
    void abandonSignature();
    void settleSignature();

    // The hash of everything received matches the signature (an unsigned
    // build's package has nothing to match).
    bool matchesSignature(std::string* why);
    PackageUnpacker& unpacker() { return *unpacking; }

private:
    bool settle();
    bool unpack(const char* data, size_t size);
    void refuse(Refusal refusal);
    void stampIfDue();
    PartOwner owner() const;
    bool openPart(bool empty);
    bool keepFrom(uint64_t offset);
    bool keep(const char* data, size_t size);
    bool notWritten();

    Setup setup;
    const bool signedPackage;
    State current;
    Refusal why = Refusal::None;
    std::unique_ptr<PackageUnpacker> unpacking;
    std::unique_ptr<BackgroundHasher> hasher;
    // What arrived before the signature: hashed, but not unpacked before the
    // signature states how large the program may be.
    std::string early;
    uint64_t received = 0;
    bool continued = false;
    // The validator of a whole reply, stamped once its body replaces the part
    // and the signature has said whose it is.
    std::optional<std::string> stampDue;
    // The part on disk, open from the first request once the package is
    // vouched for; the first partBytes of it are this content's.
    Fd partFile;
    uint64_t partBytes = 0;
};
