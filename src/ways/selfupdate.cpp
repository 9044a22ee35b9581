#include "ways/selfupdate.h"

#include "base/globals.h"
#include "ways/patch.h"
#include "net/releasefiles.h"
#include "install/replacementfile.h"
#include "install/unpack.h"
#include "base/version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

const char kUpdaterExecutable[] = "qgautoupdate";
const char kUpdaterPackage[] = "qgautoupdate-linux.gz";
const char kUpdaterTrialOption[] = "--trial-run";

namespace
{

// "qgautoupdate 1.1\n" and no more; anything longer is not an updater's answer.
constexpr size_t kMaxVersionOutput = 256;

// A patch's name holds this much of the digest of the updater it applies to.
constexpr size_t kPatchNameHashBytes = 16;

// The trial as its line names it.
const std::string kTrial = std::string("\"qgautoupdate ") + kUpdaterTrialOption + "\"";

std::optional<std::string> realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// The hash and size of the file at path; nothing if it cannot be read.
std::optional<SignedExecutable> hashOf(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    PackageHasher hasher;
    SignedExecutable file;
    std::vector<char> buffer(256 * 1024);
    for (;;)
    {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        hasher.update(buffer.data(), static_cast<size_t>(n));
        file.size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    file.hash = hasher.finish();
    return file;
}

bool sameFile(const SignedExecutable& a, const SignedExecutable& b)
{
    return a.size == b.size && a.hash == b.hash;
}

std::optional<std::vector<char>> readWhole(const std::string& path, uint64_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<char> data(size);
    size_t got = 0;
    while (got < data.size())
    {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    char extra = 0;
    const bool whole = got == data.size() && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    if (!whole)
        return std::nullopt;
    return data;
}

// The trial's environment: without a display, as the trial must not open a
// window, and a new updater that needs one to get through it would not start
// where the display is gone; and with every symbol bound before the program
// runs, as one the installed libraries lack would otherwise only fail once it
// is called, long after the trial.
std::vector<char*> trialEnvironment()
{
    static char bindNow[] = "LD_BIND_NOW=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
            std::strncmp(*e, "LD_BIND_NOW=", 12) != 0)
            env.push_back(*e);
    env.push_back(bindNow);
    env.push_back(nullptr);
    return env;
}

bool cancelled(const Cancellation* cancellation)
{
    return cancellation && cancellation->cancelled();
}

// How often a trial under way looks for a close request.
constexpr std::chrono::milliseconds kTrialSlice{50};

// For a replacement file: the trial of what would take its name.
ReplacementFile::Check trialCheck(std::chrono::milliseconds limit,
                                  const Cancellation* cancellation = nullptr)
{
    return [limit, cancellation](const std::string& path, std::string* why)
    {
        TrialFailure failure;
        if (StartsAsUpdater(path, limit, &failure, cancellation))
            return true;
        if (why)
            *why = Describe(failure);
        return false;
    };
}

// A release file fed to what makes the new updater of it as it arrives, and
// hashed on the way for its signature; the consumer's false ends the transfer.
struct FedFile
{
    bool answered = false;
    TransferReport report;
    uint64_t bytes = 0;
    // The consumer refused a piece.
    bool refused = false;
};

FedFile FetchFed(const SelfUpdateRequest& req, const std::string& url, uint64_t maxBytes,
                 PackageHasher& hasher, const std::function<bool(const char*, size_t)>& consume)
{
    FedFile fed;
    TransferOptions t = req.transfer;
    CallbackReceiver receiver;
    t.receiver = &receiver;
    t.request.url = url;
    t.request.maxBytes = maxBytes;
    receiver.data = [&](const char* data, size_t size)
    {
        fed.bytes += size;
        hasher.update(data, size);
        if (consume(data, size))
            return true;
        fed.refused = true;
        return false;
    };
    fed.answered = GetStatusFile("", req.installDir, t, &fed.report);
    return fed;
}

} // namespace

std::string Describe(const TrialFailure& f)
{
    using Kind = TrialFailure::Kind;
    switch (f.kind)
    {
    case Kind::NoPipe:
        return std::string("cannot make a pipe: ") + std::strerror(f.number);
    case Kind::CannotStart:
        return std::string("it cannot be started: ") + std::strerror(f.number);
    case Kind::Stopped:
        return kTrial + " was stopped by a close request";
    case Kind::TooSlow:
        return kTrial + " did not finish within " + std::to_string(f.limit.count()) + " ms";
    case Kind::CannotWait:
        return std::string("cannot wait for it: ") + std::strerror(f.number);
    case Kind::Killed:
        return kTrial + " was killed by signal " + std::to_string(f.number);
    case Kind::ExitStatus:
        return kTrial + " exited with status " + std::to_string(f.number);
    case Kind::NoVersion:
        return kTrial + " did not print an updater's version";
    }
    return "";
}

bool StartsAsUpdater(const std::string& path, std::chrono::milliseconds limit, TrialFailure* why,
                     const Cancellation* cancellation)
{
    using Kind = TrialFailure::Kind;
    auto fail = [why, limit](Kind kind, int number = 0)
    {
        if (why)
            *why = TrialFailure{kind, number, limit};
        return false;
    };
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(Kind::NoPipe, errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = path;
    std::string option = kUpdaterTrialOption;
    char* argv[] = {program.data(), option.data(), nullptr};
    std::vector<char*> env = trialEnvironment();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
    {
        ::close(out[0]);
        return fail(Kind::CannotStart, spawned);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto timeLeft = [deadline]
    {
        return std::min(kTrialSlice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
    };
    std::string output;
    bool open = true;
    while (open && output.size() <= kMaxVersionOutput && !cancelled(cancellation))
    {
        const std::chrono::milliseconds left = timeLeft();
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        char buf[128];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            open = false;
        else
            output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);

    // Its output is closed; it should be gone by the deadline as well.
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && timeLeft().count() > 0 &&
           !cancelled(cancellation))
        ::usleep(10 * 1000);
    if (done == 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A close request: the main program is wanted now, not a new updater.
        if (cancelled(cancellation))
            return fail(Kind::Stopped);
        return fail(Kind::TooSlow);
    }
    if (done < 0)
        return fail(Kind::CannotWait, errno);
    if (WIFSIGNALED(status))
        return fail(Kind::Killed, WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return fail(Kind::ExitStatus, WEXITSTATUS(status));
    const std::string prefix = "qgautoupdate ";
    if (output.size() > kMaxVersionOutput || output.compare(0, prefix.size(), prefix) != 0 ||
        output.back() != '\n' || output.find('\n') != output.size() - 1 ||
        output.size() == prefix.size() + 1)
        return fail(Kind::NoVersion);
    return true;
}

std::string UpdaterPatchFileName(const PackageHash& from)
{
    static const char digits[] = "0123456789abcdef";
    std::string name = "qgautoupdate-from-";
    for (size_t i = 0; i < kPatchNameHashBytes; ++i)
    {
        name += digits[from[i] >> 4];
        name += digits[from[i] & 15];
    }
    return name + ".zst";
}

namespace
{

enum class UpdaterPatch
{
    Installed,
    Unavailable, // a line said why; the whole package is next
    Stopped,     // cancelled, or the patched updater was refused (a line said why)
};

struct PatchAttempt
{
    UpdaterPatch result;
    std::optional<SelfUpdateFailure> why; // unless Installed
};

// The new updater made from the running one and a patch published for
// exactly it, "<V>/qgautoupdate-from-<digest>.zst": a few KB where the whole
// package is hundreds. Checked as the package would be: the signature names
// the running updater and the release's, the patch is its signed bytes and
// the result the signed updater, which must start before it gets its name.
PatchAttempt installPatch(const SelfUpdateRequest& req, const SignedExecutable& own)
{
    using Kind = SelfUpdateFailure::Kind;
    const std::string name = UpdaterPatchFileName(own.hash);
    const std::string url = req.releaseUrl.substr(0, req.releaseUrl.rfind('/') + 1) + name;
    auto failure = [&name](Kind kind, std::string detail = "")
    {
        SelfUpdateFailure f(kind);
        f.file = name;
        f.detail = std::move(detail);
        return f;
    };
    auto fallBack = [](const SelfUpdateFailure& why)
    {
        DiagnosticLine(DescribePatchRefusal(why));
        return PatchAttempt{UpdaterPatch::Unavailable, why};
    };
    const PatchAttempt stopped{UpdaterPatch::Stopped, SelfUpdateFailure(Kind::Cancelled)};
    auto cancelled = [&req]
    { return req.transfer.cancellation && req.transfer.cancellation->cancelled(); };

    const FetchedSignature fetched = FetchReleaseSignature(SignatureRequestFor(req, name, url));
    if (cancelled())
        return stopped;
    if (fetched.answered && fetched.httpStatus == 404)
        return fallBack(failure(Kind::NoPatch));
    if (!fetched.release)
        return fallBack(failure(Kind::PatchSignatureRefused, Describe(fetched)));
    const ReleaseSignature& release = *fetched.release;
    std::string why;
    std::optional<SignedExecutable> source = SignedSourceOf(release.trustedComment(), &why);
    std::optional<SignedExecutable> made =
        source ? SignedExecutableOf(release.trustedComment(), &why) : std::nullopt;
    if (!made)
        return fallBack(failure(Kind::PatchNotStated, why));
    if (!sameFile(*source, own))
        return fallBack(failure(Kind::ForAnotherUpdater));
    if (!sameFile(*made, req.offered))
        return fallBack(failure(Kind::MakesAnotherUpdater));

    // The running image, which a rename over its name leaves as it was.
    const std::optional<std::vector<char>> running = readWhole(req.runningExecutable, own.size);
    if (!running)
        return fallBack(failure(Kind::RunningUnreadable));
    ReplacementFile output(req.installDir, kUpdaterExecutable, 0755);
    auto* out = static_cast<uint8_t*>(output.mapForWriting(made->size));
    if (!out)
        return fallBack(failure(Kind::CannotWrite, output.error()));

    PatchApplier applier(running->data(), running->size(), out, made->size,
                         PatchWindowLog(own.size, made->size));
    PackageHasher patchHash;
    const FedFile fed =
        FetchFed(req, url, release.packageSize(), patchHash,
                 [&](const char* data, size_t size) { return applier.feed(data, size); });
    const bool answered = fed.answered;
    const TransferReport& report = fed.report;
    const uint64_t bytes = fed.bytes;
    const bool doesNotApply = fed.refused;
    if (report.cancelled || cancelled())
        return stopped;
    if (doesNotApply)
    {
        SelfUpdateFailure refusal = failure(Kind::DoesNotApply);
        refusal.applying = applier.error();
        return fallBack(refusal);
    }
    if (!answered || !IsSuccessStatus(report.httpStatus))
    {
        SelfUpdateFailure refusal(answered ? Kind::PatchStatus : Kind::PatchNotDownloaded);
        refusal.file = url;
        refusal.status = report.httpStatus;
        return fallBack(refusal);
    }
    if (!release.matches(patchHash.finish(), bytes, &why))
        return fallBack(failure(Kind::PatchRefused, why));
    if (!applier.finished() || applier.produced() != made->size)
    {
        SelfUpdateFailure refusal = failure(Kind::MadeWrongSize);
        refusal.made = applier.produced();
        refusal.size = made->size;
        return fallBack(refusal);
    }
    PackageHasher resultHash;
    resultHash.update(out, made->size);
    if (resultHash.finish() != made->hash)
        return fallBack(failure(Kind::DigestMismatch));
    if (!output.commit(ReplacementFile::Durability::Synced, trialCheck(req.startLimit)))
    {
        // The whole package makes the very same file.
        const SelfUpdateFailure refused = failure(Kind::NotCommitted, output.error());
        DiagnosticLine(DescribeNotInstalled(refused));
        return PatchAttempt{UpdaterPatch::Stopped, refused};
    }
    return PatchAttempt{UpdaterPatch::Installed, std::nullopt};
}

} // namespace

std::string Describe(const SelfUpdateFailure& f)
{
    using Kind = SelfUpdateFailure::Kind;
    switch (f.kind)
    {
    case Kind::IsALink:
        return f.file + " is a symbolic link, left to whoever manages it";
    case Kind::RunsElsewhere:
        return "this updater runs from " + f.detail + ", not from " + f.file;
    case Kind::NoPatch:
        return "the server has no " + f.file;
    case Kind::PatchSignatureRefused:
    case Kind::PatchNotStated:
        return "the signature of " + f.file + " is refused: " + f.detail;
    case Kind::ForAnotherUpdater:
        return f.file + " applies to another qgautoupdate than the running one";
    case Kind::MakesAnotherUpdater:
        return f.file + " makes another qgautoupdate than the release names";
    case Kind::RunningUnreadable:
        return "cannot read the running qgautoupdate";
    case Kind::DoesNotApply:
        return f.file + " does not apply: " + Describe(f.applying);
    case Kind::PatchStatus:
    case Kind::PackageStatus:
        return f.file + ": the server answered HTTP status " + std::to_string(f.status);
    case Kind::PatchNotDownloaded:
    case Kind::PackageNotDownloaded:
        return f.file + ": the download failed";
    case Kind::PatchRefused:
        return f.file + " is refused: " + f.detail;
    case Kind::MadeWrongSize:
        return f.file + " made " + std::to_string(f.made) + " bytes, not the signed " +
               std::to_string(f.size);
    case Kind::DigestMismatch:
        return "the patched qgautoupdate does not match its signed digest";
    case Kind::Cancelled:
        return "";
    case Kind::OwnUnreadable:
        return "cannot read the running updater " + f.file;
    case Kind::PackageSignature:
        return kUpdaterPackage + std::string(".minisig: ") + f.detail;
    case Kind::NamesAnother:
        return "its signature names another updater than the release's package does";
    case Kind::CannotWrite:
    case Kind::OfferedBadly:
    case Kind::PackageNotStated:
    case Kind::DoesNotUnpack:
    case Kind::PackageRefused:
    case Kind::NotCommitted:
        return f.detail;
    }
    return "";
}

std::string DescribePatchRefusal(const SelfUpdateFailure& failure)
{
    return "No patch for qgautoupdate: " + Describe(failure) + "; fetching it whole";
}

std::string DescribeNotInstalled(const SelfUpdateFailure& failure)
{
    using Kind = SelfUpdateFailure::Kind;
    switch (failure.kind)
    {
    case Kind::Cancelled:
        return "";
    // Nothing failed: the release's updater is for another install's.
    case Kind::IsALink:
    case Kind::RunsElsewhere:
        return "The new qgautoupdate is not installed: " + Describe(failure);
    default:
        return "ERROR:  The new qgautoupdate was not installed: " + Describe(failure);
    }
}

SelfUpdateOutcome UpdateSelf(const SelfUpdateRequest& req)
{
    using Kind = SelfUpdateFailure::Kind;
    SelfUpdateOutcome outcome;
    // Ends it, saying why unless that is a close request.
    auto end = [&outcome](SelfUpdateResult result, const SelfUpdateFailure& why)
    {
        const std::string line = DescribeNotInstalled(why);
        if (!line.empty())
            DiagnosticLine(line);
        outcome.result = result;
        outcome.failure = why;
        return outcome;
    };
    auto failed = [&end](Kind kind, std::string detail = "")
    {
        SelfUpdateFailure f(kind);
        f.detail = std::move(detail);
        return end(SelfUpdateResult::Failed, f);
    };
    // Only the install directory's own updater replaces itself: one started
    // from a build directory, or through a copy, leaves it alone.
    const std::string target = req.installDir + kUpdaterExecutable;
    std::optional<std::string> running = realPath(req.runningExecutable);
    std::optional<std::string> installed = realPath(target);
    // A symbolic link in its place points at an updater someone else
    // manages (a system package, say): replacing the link would cut it off.
    struct stat link
    {
    };
    const bool isLink = ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!running || !installed || *running != *installed || isLink || !S_ISREG(link.st_mode))
    {
        // The release does carry an updater: whoever looks should see why
        // this install's did not change.
        SelfUpdateFailure notOurs(isLink ? Kind::IsALink : Kind::RunsElsewhere);
        notOurs.file = target;
        notOurs.detail = running ? *running : req.runningExecutable;
        return end(SelfUpdateResult::NotOurs, notOurs);
    }
    // What a crash between naming a new updater and renaming it left behind.
    ReplacementFile::removeStale(req.installDir, kUpdaterExecutable);

    // The running process's own image, which stays what it was even after a
    // rename: the file under the name may already be newer.
    std::optional<SignedExecutable> own = hashOf(req.runningExecutable);
    if (!own)
    {
        SelfUpdateFailure unreadable(Kind::OwnUnreadable);
        unreadable.file = target;
        return end(SelfUpdateResult::Failed, unreadable);
    }
    if (sameFile(*own, req.offered))
        return outcome;
    DiagnosticLine("The release carries a new qgautoupdate; installing it");
    PatchAttempt patch = installPatch(req, *own);
    switch (patch.result)
    {
    case UpdaterPatch::Installed:
        DiagnosticLine("Installed the new qgautoupdate; it runs from the next start");
        outcome.result = SelfUpdateResult::Installed;
        return outcome;
    case UpdaterPatch::Stopped:
        // Its line, if any, is said.
        outcome.result = SelfUpdateResult::Failed;
        outcome.failure = patch.why;
        return outcome;
    case UpdaterPatch::Unavailable:
        outcome.patchRefused = patch.why;
        break;
    }

    FetchedSignature fetched = FetchReleaseSignature(
        SignatureRequestFor(req, kUpdaterPackage, req.releaseUrl, req.fixedUrl));
    if (!fetched.release)
        return failed(Kind::PackageSignature, Describe(fetched));
    const ReleaseSignature& release = *fetched.release;
    std::string why;
    std::optional<SignedExecutable> stated = SignedExecutableOf(release.trustedComment(), &why);
    if (!stated)
        return failed(Kind::PackageNotStated, why);
    if (!sameFile(*stated, req.offered))
        return failed(Kind::NamesAnother);

    // Unpacked while it arrives, as the main program is; the new file has no
    // name until it is verified and has proved that it starts.
    PackageUnpacker unpacker(req.installDir, kUpdaterExecutable, 0755, stated->size);
    PackageHasher hasher;
    const FedFile fed =
        FetchFed(req, fetched.fileUrl, release.packageSize(), hasher,
                 [&](const char* data, size_t size) { return unpacker.feed(data, size); });
    const bool answered = fed.answered;
    const TransferReport& report = fed.report;
    const uint64_t bytes = fed.bytes;
    const bool unpackFailed = fed.refused;
    // A close request: the main program is wanted now, and nothing went wrong.
    if (report.cancelled)
        return failed(Kind::Cancelled);
    if (unpackFailed)
        return failed(Kind::DoesNotUnpack, unpacker.error());
    if (!answered || !IsSuccessStatus(report.httpStatus))
    {
        SelfUpdateFailure notHere(answered ? Kind::PackageStatus : Kind::PackageNotDownloaded);
        notHere.file = fetched.fileUrl;
        notHere.status = report.httpStatus;
        return end(SelfUpdateResult::Failed, notHere);
    }
    if (!release.matches(hasher.finish(), bytes, &why))
        return failed(Kind::PackageRefused, why);
    const Cancellation* const cancellation = req.transfer.cancellation;
    if (!unpacker.finish() || !unpacker.commit(trialCheck(req.startLimit, cancellation)))
    {
        if (cancelled(cancellation))
            return failed(Kind::Cancelled);
        return failed(Kind::NotCommitted, unpacker.error());
    }
    DiagnosticLine("Installed the new qgautoupdate; it runs from the next start");
    outcome.result = SelfUpdateResult::Installed;
    return outcome;
}

void OfferedUpdater::note(const std::optional<ReleaseSignature>& accepted)
{
    if (!accepted)
        return;
    std::string why;
    std::optional<SignedExecutable> stated = SignedUpdaterOf(accepted->trustedComment(), &why);
    std::lock_guard<std::mutex> lock(mutex);
    if (stated)
        offered = stated;
    else if (!why.empty())
        refusal = why;
}

std::optional<SignedExecutable> OfferedUpdater::get(std::string* why) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (why)
        *why = offered ? std::string() : refusal;
    return offered;
}
