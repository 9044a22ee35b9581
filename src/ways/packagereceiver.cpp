#include "ways/packagereceiver.h"

#include "base/fullio.h"
#include "base/globals.h"
#include "install/localfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

PackageReceiver::PackageReceiver(Setup s)
    : setup(std::move(s)), signedPackage(setup.release || setup.pending),
      now(std::in_place_type<Writing>), signature(setup.release)
{
    if (setup.pending)
        now.emplace<Holding>(setup.pending);
    restart();
}

PackageReceiver::Refusal PackageReceiver::refusal() const
{
    const Refused* refused = std::get_if<Refused>(&now);
    return refused ? refused->why : Refusal::None;
}

std::unique_ptr<PackageUnpacker> PackageReceiver::newUnpacker() const
{
    return std::make_unique<PackageUnpacker>(
        setup.installDir, setup.executable, 0755,
        signature ? std::optional<uint64_t>(signature->executableSize()) : std::nullopt);
}

void PackageReceiver::restart()
{
    hasher.reset();
    unpacking.reset();
    received = 0;
    if (Holding* holding = std::get_if<Holding>(&now))
        holding->bytes.clear();
    else
        unpacking = newUnpacker();
    if (signedPackage)
        hasher = std::make_unique<BackgroundHasher>();
}

PackageReceiver::KeptFeed PackageReceiver::feedKept(uint64_t bytes,
                                                    const Cancellation& cancellation)
{
    int fd = OpenLocalFile(setup.part.path(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return KeptFeed::Unreadable;
    std::vector<char> buffer(256 * 1024);
    KeptFeed result = KeptFeed::Fed;
    uint64_t left = bytes;
    while (result == KeptFeed::Fed && left > 0)
    {
        // A large part takes a while to unpack; the user asked for the main
        // program now.
        if (cancellation.cancelled())
        {
            result = KeptFeed::Stopped;
            break;
        }
        ssize_t n = ::read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            result = KeptFeed::Unreadable;
        else
        {
            hasher->update(buffer.data(), static_cast<size_t>(n));
            if (!unpacking->feed(buffer.data(), static_cast<size_t>(n)))
                result = unpacking->outOfSpace() ? KeptFeed::NoRoom : KeptFeed::Corrupt;
            left -= static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    if (result == KeptFeed::Fed)
        received = bytes;
    return result;
}

bool PackageReceiver::holdRequest()
{
    // Only the signature says how much more there is to ask for: a retry
    // waits for it, as the download would have. Its requests go on meanwhile.
    const Holding* holding = std::get_if<Holding>(&now);
    if (!holding || received == 0)
        return false;
    holding->signature->start();
    return !holding->signature->ready();
}

bool PackageReceiver::prepare(TransferOptions& next, const RetryState& retry)
{
    // Bytes held: holdRequest kept this request back until the signature
    // was in, so get() only reads it (a drive from a prepare only asks).
    if (Holding* holding = std::get_if<Holding>(&now); holding && received > 0)
        settle(holding->signature->get());
    if (std::holds_alternative<Refused>(now))
        return false;
    // Cut right after its last byte: there is nothing left to ask for.
    if (signature && received > 0 && received == signature->packageSize())
        return false;
    // Once the signature is known, no reply may go past what it signed.
    if (signature)
        next.request.maxBytes = signature->packageSize();
    // Without a validator the rest could belong to another file.
    if (received > 0 && retry.validator.empty())
        restart();
    askForTheRest(next.request, received, retry.validator);
    // Opened before the request, as a download into a file is: a part that
    // cannot be written is not asked for. Until the signature vouches for
    // the package, nothing of it goes to disk.
    if (Writing* writing = std::get_if<Writing>(&now);
        writing && !openPart(*writing, received == 0))
        return false;
    // The strip counts from what is already here.
    if (setup.progress)
        next.progress = setup.progress(signature ? signature->packageSize() : 0, received);
    return true;
}

void PackageReceiver::onRequestSent()
{
    if (setup.pending)
        setup.pending->start();
}

bool PackageReceiver::onReply(const TransferReport& reply)
{
    if (reply.httpStatus == 206)
        continued = true;
    else if (IsSuccessStatus(reply.httpStatus))
    {
        if (received > 0)
        {
            DiagnosticLine("The server sent the whole package again; the kept part is not used");
            restart();
        }
        if (Holding* holding = std::get_if<Holding>(&now))
            holding->validator = ValidatorOf(reply);
        else if (Writing* writing = std::get_if<Writing>(&now); writing && signature)
            writing->stampDue = ValidatorOf(reply);
    }
    // A reply's content continues the part from what is here (a 206), or
    // replaces it (what is here is 0 after a restart). A refusal leaves the
    // part as it was, and its page goes nowhere.
    Writing* writing = std::get_if<Writing>(&now);
    if (IsSuccessStatus(reply.httpStatus) && writing && !keepFrom(*writing, received))
        return false;
    return true;
}

bool PackageReceiver::hold(size_t incoming)
{
    const Holding* holding = std::get_if<Holding>(&now);
    return holding && !holding->signature->ready() &&
           holding->bytes.size() + incoming > kEarlyBytes;
}

bool PackageReceiver::onData(const char* data, size_t size)
{
    if (setup.heldBack && setup.heldBack())
        return false;
    // The signature came while the reply went on: it decides from here.
    if (Holding* holding = std::get_if<Holding>(&now); holding && holding->signature->ready())
        settle(holding->signature->get());
    if (!std::holds_alternative<Holding>(now) && !std::holds_alternative<Writing>(now))
        return false;
    received += size;
    if (hasher)
        hasher->update(data, size);
    if (Holding* holding = std::get_if<Holding>(&now))
    {
        holding->bytes.append(data, size);
        return true;
    }
    Writing& writing = std::get<Writing>(now);
    if (signature && received > signature->packageSize())
    {
        refuse(Refusal::TooLarge);
        return false;
    }
    if (!keep(writing, data, size))
        return false;
    stampIfDue(writing);
    return unpack(data, size);
}

// --- the changes of state ----------------------------------------------

// Takes the signature fetched beside the download, or refuses what was held
// when it does not vouch for what is arriving here.
void PackageReceiver::settle(const FetchedSignature& fetched)
{
    Holding* holding = std::get_if<Holding>(&now);
    if (!holding)
        return;
    if (!fetched.release || fetched.revalidated || fetched.fileUrl != setup.url)
        return refuse(Refusal::SignatureFirst);
    signature = fetched.release;
    if (received > signature->packageSize())
        return refuse(Refusal::TooLarge);
    unpacking = newUnpacker();
    Holding held = std::move(*holding);
    Writing& writing = now.emplace<Writing>();
    writing.stampDue = std::move(held.validator);
    // Vouched for: what was held begins the part, which from here on takes
    // the bytes as they come, so a kill leaves what the next run resumes.
    if (!held.bytes.empty() && !keep(writing, held.bytes.data(), held.bytes.size()))
        return;
    // Stamped before the unpack, which may find the disk full: the package
    // is no worse for it, and the next run can resume or install it.
    stampIfDue(writing);
    unpack(held.bytes.data(), held.bytes.size());
}

void PackageReceiver::abandonSignature()
{
    if (Holding* holding = std::get_if<Holding>(&now))
    {
        holding->signature->abandon();
        refuse(Refusal::ByTheServer);
    }
}

void PackageReceiver::finish()
{
    if (std::holds_alternative<Writing>(now))
        now.emplace<Received>();
}

void PackageReceiver::refuse(Refusal refusal)
{
    now.emplace<Refused>().why = refusal;
}

// --- what the states do with the bytes ----------------------------------

bool PackageReceiver::unpack(const char* data, size_t size)
{
    if (unpacking->feed(data, size))
        return true;
    refuse(unpacking->outOfSpace() ? Refusal::NoRoom : Refusal::DoesNotUnpack);
    // Said now, before the transfer's own lines about being abandoned.
    DiagnosticLine("ERROR:  " + unpacking->error());
    return false;
}

void PackageReceiver::stampIfDue(Writing& writing)
{
    if (writing.stampDue && signature && received > 0)
    {
        // From here on the part is this reply's content: a kill leaves what
        // the next run needs to resume it.
        setup.part.stamp(owner(), *writing.stampDue);
        writing.stampDue.reset();
    }
}

// Opens the part, emptied when the whole package is asked for: its content is
// replaced.
bool PackageReceiver::openPart(Writing& writing, bool empty)
{
    if (writing.part.get() < 0)
        writing.part = Fd(OpenLocalFile(setup.part.path(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    if (writing.part.get() < 0)
    {
        DiagnosticLine("ERROR:  Couldn't create " + setup.part.path() + ": " +
                       std::strerror(errno));
        refuse(Refusal::NotKept);
        return false;
    }
    return !empty || keepFrom(writing, 0);
}

// The content being received starts at offset: whatever the part holds past
// it is another's.
bool PackageReceiver::keepFrom(Writing& writing, uint64_t offset)
{
    if (writing.part.get() < 0 && !openPart(writing, false))
        return false;
    if (::ftruncate(writing.part.get(), static_cast<off_t>(offset)) != 0)
        return notWritten();
    writing.partBytes = offset;
    return true;
}

bool PackageReceiver::keep(Writing& writing, const char* data, size_t size)
{
    // Once the signature came before any byte, nothing has opened the part.
    if (writing.part.get() < 0 && !openPart(writing, true))
        return false;
    if (!PwriteAll(writing.part.get(), data, size, writing.partBytes))
        return notWritten();
    writing.partBytes += size;
    return true;
}

bool PackageReceiver::notWritten()
{
    const std::string reason = std::strerror(errno);
    refuse(Refusal::NotKept);
    // As a download that libcurl wrote into the file would have ended: with
    // its write error (23), and why.
    Request request = setup.transfer.request;
    request.url = setup.url;
    DiagnosticLine(TransferErrorLine(request, 23));
    DiagnosticLine("ERROR:  Couldn't write " + setup.part.path() + ": " + reason);
    return false;
}

PartOwner PackageReceiver::owner() const
{
    return PartOwner{signature->packageSize(), setup.version};
}

bool PackageReceiver::matchesSignature(std::string* why)
{
    return !signature || signature->matches(hasher->finish(), received, why);
}

std::string Describe(const PackageOutcome& outcome)
{
    using Kind = PackageOutcome::Kind;
    std::string line;
    switch (outcome.kind)
    {
    case Kind::NoRoom:
    case Kind::NotPutInPlace:
        if (!outcome.detail.empty())
            line = "ERROR:  " + outcome.detail;
        break;
    case Kind::LargerThanSigned:
        line = "ERROR:  " + outcome.detail + ": the reply is larger than " +
               std::to_string(outcome.size) + " bytes";
        break;
    case Kind::DoesNotMatch:
        line = "ERROR:  Package refused: " + outcome.detail;
        break;
    case Kind::Installed:
    case Kind::Stopped:
    case Kind::Unfinished:
    case Kind::NotKept:
    case Kind::DoesNotUnpack:
    case Kind::HeldBack:
    case Kind::NothingCame:
    case Kind::TooLarge:
    case Kind::SignatureFirst:
        break;
    }
    if (outcome.retryWhole)
    {
        if (!line.empty())
            line += "\n";
        line += outcome.fromKeptPart
                    ? "The kept part of qglatest.gz was not this package's; downloading it whole"
                    : "The package changed on the server while it was downloaded; downloading "
                      "it whole";
    }
    return line;
}

PartAfter PartAfterOutcome(PackageOutcome::Kind kind)
{
    using Kind = PackageOutcome::Kind;
    switch (kind)
    {
    // A refusal leaves a kept part as it was, and a download cut short, too
    // slow, or cancelled is kept as it arrived, for resuming. Nothing of a
    // download the signature beside it refused reached the disk.
    case Kind::Installed:
    case Kind::Stopped:
    case Kind::Unfinished:
    case Kind::SignatureFirst:
        return PartAfter::Stays;
    // A full disk spoils nothing that arrived: a part stamped for this
    // release stays for the next run to resume or install, and one it could
    // not use goes, to give the space back.
    case Kind::NoRoom:
    case Kind::NotKept:
        return PartAfter::StaysIfResumable;
    // Bad content is kept for inspection, but never resumed.
    case Kind::DoesNotUnpack:
    case Kind::NotPutInPlace:
        return PartAfter::Forgotten;
    // Neither an error page nor more than the publisher signed is the
    // package, unverified data has no business staying around, and a
    // release held back keeps nothing.
    case Kind::HeldBack:
    case Kind::NothingCame:
    case Kind::TooLarge:
    case Kind::LargerThanSigned:
    case Kind::DoesNotMatch:
        return PartAfter::Removed;
    }
    return PartAfter::Stays;
}
