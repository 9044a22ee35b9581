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

PackageReceiver::PackageReceiver(Setup setup)
    : setup(std::move(setup)), signedPackage(this->setup.release || this->setup.pending),
      current(this->setup.pending ? State::AwaitingSignature : State::Receiving)
{
    restart();
}

void PackageReceiver::restart()
{
    hasher.reset();
    unpacking.reset();
    early.clear();
    received = 0;
    if (current != State::AwaitingSignature)
        unpacking = std::make_unique<PackageUnpacker>(
            setup.installDir, setup.executable, 0755,
            setup.release ? std::optional<uint64_t>(setup.release->executableSize())
                          : std::nullopt);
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
                result = KeptFeed::Corrupt;
            left -= static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    if (result == KeptFeed::Fed)
        received = bytes;
    return result;
}

bool PackageReceiver::hold(size_t incoming) const
{
    return current == State::AwaitingSignature && !setup.pending->ready() &&
           early.size() + incoming > kEarlyBytes;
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
        if (signedPackage)
            stampDue = ValidatorOf(reply);
    }
    // A reply's content continues the part from what is here (a 206), or
    // replaces it (what is here is 0 after a restart). A refusal leaves the
    // part as it was, and its page goes nowhere.
    if (IsSuccessStatus(reply.httpStatus) && current == State::Receiving && !keepFrom(received))
        return false;
    return true;
}

bool PackageReceiver::onData(const char* data, size_t size)
{
    if (current == State::Refused)
        return false;
    if (current == State::AwaitingSignature && setup.pending->ready() && !settle())
        return false;
    received += size;
    if (hasher)
        hasher->update(data, size);
    if (current == State::AwaitingSignature)
    {
        early.append(data, size);
        return true;
    }
    if (setup.release && received > setup.release->packageSize())
    {
        refuse(Refusal::TooLarge);
        return false;
    }
    if (!keep(data, size))
        return false;
    stampIfDue();
    return unpack(data, size);
}

bool PackageReceiver::prepare(TransferOptions& next, const RetryState& now)
{
    // Only the signature says how much more there is to ask for: a retry
    // waits for it, as the download would have.
    if (current == State::AwaitingSignature && received > 0 && !settle())
        return false;
    const std::optional<ReleaseSignature>& release = setup.release;
    // Cut right after its last byte: there is nothing left to ask for.
    if (release && received > 0 && received == release->packageSize())
        return false;
    // Once the signature is known, no reply may go past what it signed.
    if (release)
        next.request.maxBytes = release->packageSize();
    // Without a validator the rest could belong to another file.
    if (received > 0 && now.validator.empty())
        restart();
    askForTheRest(next.request, received, now.validator);
    // Opened before the request, as a download into a file is: a part that
    // cannot be written is not asked for. Until the signature vouches for
    // the package, nothing of it goes to disk.
    if (current == State::Receiving && !openPart(received == 0))
        return false;
    // The strip counts from what is already here.
    if (setup.progress)
        next.progress = setup.progress(release ? release->packageSize() : 0, received);
    return true;
}

void PackageReceiver::abandonSignature()
{
    if (current != State::AwaitingSignature)
        return;
    setup.pending->abandon();
    setup.pending = nullptr;
    current = State::Refused;
}

void PackageReceiver::settleSignature()
{
    if (current == State::AwaitingSignature)
        settle();
}

// Takes the signature fetched beside the download; false when it does not
// vouch for what is arriving here.
bool PackageReceiver::settle()
{
    const FetchedSignature& fetched = setup.pending->get();
    setup.pending = nullptr;
    if (!fetched.release || fetched.revalidated || fetched.fileUrl != setup.url)
    {
        refuse(Refusal::SignatureFirst);
        return false;
    }
    setup.release = fetched.release;
    current = State::Receiving;
    if (received > setup.release->packageSize())
    {
        refuse(Refusal::TooLarge);
        return false;
    }
    unpacking = std::make_unique<PackageUnpacker>(setup.installDir, setup.executable, 0755,
                                                  setup.release->executableSize());
    std::string held;
    held.swap(early);
    // Vouched for: what was held begins the part, which from here on takes
    // the bytes as they come, so a kill leaves what the next run resumes.
    if (!held.empty() && !keep(held.data(), held.size()))
        return false;
    // Stamped before the unpack, which may find the disk full: the package
    // is no worse for it, and the next run can resume or install it.
    stampIfDue();
    return unpack(held.data(), held.size());
}

bool PackageReceiver::unpack(const char* data, size_t size)
{
    if (unpacking->feed(data, size))
        return true;
    refuse(Refusal::DoesNotUnpack);
    // Said now, before the transfer's own lines about being abandoned.
    DiagnosticLine("ERROR:  " + unpacking->error());
    return false;
}

void PackageReceiver::refuse(Refusal refusal)
{
    current = State::Refused;
    why = refusal;
}

void PackageReceiver::stampIfDue()
{
    if (stampDue && setup.release && received > 0)
    {
        // From here on the part is this reply's content: a kill leaves what
        // the next run needs to resume it.
        setup.part.stamp(owner(), *stampDue);
        stampDue.reset();
    }
}

// Opens the part, emptied when the whole package is asked for: its content is
// replaced.
bool PackageReceiver::openPart(bool empty)
{
    if (partFile.get() < 0)
        partFile = Fd(OpenLocalFile(setup.part.path(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    if (partFile.get() < 0)
    {
        DiagnosticLine("ERROR:  Couldn't create " + setup.part.path() + ": " +
                       std::strerror(errno));
        refuse(Refusal::NotKept);
        return false;
    }
    return !empty || keepFrom(0);
}

// The content being received starts at offset: whatever the part holds past
// it is another's.
bool PackageReceiver::keepFrom(uint64_t offset)
{
    if (partFile.get() < 0 && !openPart(false))
        return false;
    if (::ftruncate(partFile.get(), static_cast<off_t>(offset)) != 0)
        return notWritten();
    partBytes = offset;
    return true;
}

bool PackageReceiver::keep(const char* data, size_t size)
{
    // Once the signature came before any byte, nothing has opened the part.
    if (partFile.get() < 0 && !openPart(true))
        return false;
    if (!PwriteAll(partFile.get(), data, size, partBytes))
        return notWritten();
    partBytes += size;
    return true;
}

bool PackageReceiver::notWritten()
{
    const std::string reason = std::strerror(errno);
    refuse(Refusal::NotKept);
    // As a download that libcurl wrote into the file would have ended: with
    // its write error (23), and why.
    DiagnosticLine(TransferErrorLine(setup.transfer.request, setup.url, 23));
    DiagnosticLine("ERROR:  Couldn't write " + setup.part.path() + ": " + reason);
    return false;
}

PartOwner PackageReceiver::owner() const
{
    return PartOwner{setup.release->packageSize(), setup.version};
}

bool PackageReceiver::matchesSignature(std::string* why)
{
    return !setup.release || setup.release->matches(hasher->finish(), received, why);
}
