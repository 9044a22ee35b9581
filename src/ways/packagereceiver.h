#pragma once

// The gzip package as its bytes arrive. A package whose signature is fetched
// beside it is only held in memory (and hashed) until the signature vouches
// for it; from then on, or from the start when the signature came first or
// the build has no key, it is written to the kept part, unpacked and hashed
// as it comes. Nothing it has not vouched for is unpacked, written to disk or
// installed.
//
// Its state is one of these, each with the data only it uses. It starts
// Holding when the signature is fetched beside the download, Writing
// otherwise:
//
//             signature vouches             download over
//   Holding -------------------> Writing ---------------> Received
//      |                            |                     (the caller checks it)
//      | signature refused or       | more than signed,
//      | elsewhere, more than       | does not unpack, no room,
//      | signed, server refused     | part not written
//      v                            v
//   Refused <-----------------------+
//
// The changes of state are made in settle() (Holding to Writing or Refused),
// refuse() (to Refused) and finish() (Writing to Received), and nowhere else.
// It is the download's Receiver: each event of the download is a method
// (holdRequest, prepare, onRequestSent, onReply, hold and onData), as the
// transfer asks. None of them drives the transfer: a
// retry that needs the signature first waits in the engine (holdRequest),
// and once the download is over the caller waits for the signature.

#include "base/scratchfile.h"
#include "install/keptpart.h"
#include "install/unpack.h"
#include "net/releasefiles.h"
#include "net/transfer.h"
#include "trust/signature.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class PackageReceiver : public Receiver
{
public:
    enum class State
    {
        Holding,  // the bytes held in memory, up to kEarlyBytes, until the signature
        Writing,  // written to the part, unpacked and hashed as they come
        Refused,  // nothing more is taken; see refusal()
        Received, // the download is over: what came is to be checked
    };
    enum class Refusal
    {
        None,
        // The signature beside the download was refused, or vouches for a
        // package elsewhere: it decides what happens next.
        SignatureFirst,
        // The server refused the package outright, which no signature could
        // explain: the signature is not waited for.
        ByTheServer,
        TooLarge,      // more than the signature states
        DoesNotUnpack, // the unpacker said why, on stdout
        NoRoom,        // the program could not be written for lack of space; said on stdout
        NotKept,       // the part could not be written; said on stdout
    };
    enum class KeptFeed
    {
        Fed,
        Unreadable,
        Corrupt, // does not unpack
        NoRoom,  // the program does not fit: the part may be good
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
        // Optional: true once the release is held back (by a rollout the
        // signature beside the download decides); nothing more is taken.
        std::function<bool()> heldBack;
    };

    explicit PackageReceiver(Setup setup);
    PackageReceiver(const PackageReceiver&) = delete;
    PackageReceiver& operator=(const PackageReceiver&) = delete;

    State state() const { return static_cast<State>(now.index()); }
    Refusal refusal() const;
    // Bytes of the package so far: kept, held and received.
    uint64_t have() const { return received; }
    // A 206 continued what was here, at some point of the download.
    bool resumed() const { return continued; }
    const std::optional<ReleaseSignature>& release() const { return signature; }

    // Hashes and unpacks the first kept bytes of a part an interrupted run
    // left, before the rest is asked for. Anything but Fed: start from 0.
    KeptFeed feedKept(uint64_t kept, const Cancellation& cancellation);
    // Forgets what came so far: the download starts from the first byte.
    void restart();

    // The transfer's events, in the order they come for each request.
    bool holdRequest() override;
    // Sets the next request's range, If-Range and bounds from what is here,
    // and opens the part for it once the package is vouched for; false when
    // nothing is left to ask for, or the part cannot be written.
    bool prepare(TransferOptions& next, const RetryState& now) override;
    // The signature fetched beside the download starts once the download's
    // request has its connection.
    void onRequestSent() override;
    bool onReply(const TransferReport& reply) override;
    bool looksAtReplies() const override { return true; }
    bool hold(size_t incoming) override;
    bool onData(const char* data, size_t size) override;

    // While Holding, once the signature fetched beside the download is in:
    // what was held is taken, or refused.
    void settle(const FetchedSignature& fetched);
    // While Holding: the server refused the package outright; the signature
    // on its way is stopped.
    void abandonSignature();
    // The download is over: what came is checked next.
    void finish();

    // Once Received: the hash of everything received matches the signature
    // (an unsigned build's package has nothing to match).
    bool matchesSignature(std::string* why);
    PackageUnpacker& unpacker() { return *unpacking; }

private:
    // The bytes so far, in memory: hashed, but not unpacked before the
    // signature states how large the program may be.
    struct Holding
    {
        explicit Holding(SignatureBeside* signature) : signature(signature) {}
        SignatureBeside* signature;
        std::string bytes;
        // The validator of the whole reply they begin: the part's stamp, once
        // the signature has said whose it is.
        std::optional<std::string> validator;
    };
    struct Writing
    {
        Writing() : partBytes(0) {}
        // The part on disk, open from the first request (or from the
        // signature's arrival); its first partBytes are this content's.
        Fd part;
        uint64_t partBytes;
        // The validator of a whole reply, stamped once its body replaces the
        // part.
        std::optional<std::string> stampDue;
    };
    struct Refused
    {
        Refusal why;
    };
    struct Received
    {
    };

    void refuse(Refusal refusal);
    bool unpack(const char* data, size_t size);
    void stampIfDue(Writing& writing);
    PartOwner owner() const;
    bool openPart(Writing& writing, bool empty);
    bool keepFrom(Writing& writing, uint64_t offset);
    bool keep(Writing& writing, const char* data, size_t size);
    bool notWritten();
    std::unique_ptr<PackageUnpacker> newUnpacker() const;

    Setup setup;
    const bool signedPackage;
    // In the order of State.
    std::variant<Holding, Writing, Refused, Received> now;
    // What every state shares: the signature once it is known, the program
    // unpacked from the moment it says how large it may be (or from the start
    // without one to wait for), and the hash and count of every byte.
    std::optional<ReleaseSignature> signature;
    std::unique_ptr<PackageUnpacker> unpacking;
    std::unique_ptr<BackgroundHasher> hasher;
    uint64_t received = 0;
    bool continued = false;
};

// How a download of the whole package ended, and what it says about it.
struct PackageOutcome
{
    enum class Kind
    {
        Installed,
        // Given up; what is here stays for the next run.
        Stopped,    // a close request came while the kept part was unpacked
        Unfinished, // broke off, too slow, cancelled, or refused after a kept part
        // Given up; the part stays only if the next run can resume it.
        NoRoom,  // the program did not fit; detail: the unpacker's error, unless said
        NotKept, // the part could not be written (said when it happened)
        // Given up; the part stays, never to be resumed: its content is bad.
        DoesNotUnpack, // (said when it happened)
        NotPutInPlace, // detail: the unpacker's error
        // Given up; the part goes.
        HeldBack,         // the rollout holds this release back
        NothingCame,      // an error page, or no byte of the package at all
        TooLarge,         // past the transfer's bound (it said so)
        LargerThanSigned, // detail: the URL; size: the signed size
        DoesNotMatch,     // detail: why the package does not match its signature
        // Nothing of this download was kept: the signature beside it was
        // refused or vouches for a package elsewhere.
        SignatureFirst,
    };
    explicit PackageOutcome(Kind kind, std::string detail = "", uint64_t size = 0)
        : kind(kind), detail(std::move(detail)), size(size)
    {
    }

    Kind kind;
    std::string detail;
    uint64_t size;
    // What was resumed (a kept part, or a reply continued on the way) turned
    // out not to be this package's: the whole is asked for again.
    bool retryWhole = false;
    bool fromKeptPart = false; // what did not fit was a kept part

    bool installed() const { return kind == Kind::Installed; }
};

// The diagnostic lines of an outcome, one a line; empty when it has none (or
// said them as they happened).
std::string Describe(const PackageOutcome& outcome);

// What becomes of the kept part after a download ended so.
enum class PartAfter
{
    Stays,
    StaysIfResumable,
    Forgotten, // the part stays, its stamp goes
    Removed,
};
PartAfter PartAfterOutcome(PackageOutcome::Kind kind);
