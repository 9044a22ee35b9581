#include "selfupdate.h"

#include "globals.h"
#include "releasefiles.h"
#include "unpack.h"
#include "version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern char** environ;

const char kUpdaterExecutable[] = "qgautoupdate";
const char kUpdaterPackage[] = "qgautoupdate-linux.gz";

namespace
{

// "qgautoupdate 1.1\n" and no more; anything longer is not an updater's answer.
constexpr size_t kMaxVersionOutput = 256;

void refuse(const std::string& why)
{
    DiagnosticLine("ERROR:  The new qgautoupdate was not installed: " + why);
}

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

// The environment without a display: the trial must not open a window, and a
// new updater that needs one to print its version would not start where the
// display is gone.
std::vector<char*> environmentWithoutDisplay()
{
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

} // namespace

bool StartsAsUpdater(const std::string& path, std::chrono::milliseconds limit, std::string* why)
{
    auto fail = [why](const std::string& text)
    {
        if (why)
            *why = text;
        return false;
    };
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = path;
    std::string option = "--version";
    char* argv[] = {program.data(), option.data(), nullptr};
    std::vector<char*> env = environmentWithoutDisplay();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
    {
        ::close(out[0]);
        return fail(std::string("it cannot be started: ") + std::strerror(spawned));
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool open = true;
    while (open && output.size() <= kMaxVersionOutput)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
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
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(10 * 1000);
    if (done == 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return fail("\"qgautoupdate --version\" did not finish within " +
                    std::to_string(limit.count()) + " ms");
    }
    if (done < 0)
        return fail(std::string("cannot wait for it: ") + std::strerror(errno));
    if (WIFSIGNALED(status))
        return fail("\"qgautoupdate --version\" was killed by signal " +
                    std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0)
        return fail("\"qgautoupdate --version\" exited with status " +
                    std::to_string(WEXITSTATUS(status)));
    const std::string prefix = "qgautoupdate ";
    if (output.size() > kMaxVersionOutput || output.compare(0, prefix.size(), prefix) != 0 ||
        output.back() != '\n' || output.find('\n') != output.size() - 1 ||
        output.size() == prefix.size() + 1)
        return fail("\"qgautoupdate --version\" did not print an updater's version");
    return true;
}

SelfUpdateResult UpdateSelf(const SelfUpdateRequest& req)
{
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
        DiagnosticLine("The new qgautoupdate is not installed: " +
                       (isLink ? target + " is a symbolic link, left to whoever manages it"
                               : "this updater runs from " +
                                     (running ? *running : req.runningExecutable) + ", not from " +
                                     target));
        return SelfUpdateResult::NotOurs;
    }
    // What a crash between naming a new updater and renaming it left behind.
    ReplacementFile::removeStale(req.installDir, kUpdaterExecutable);

    // The running process's own image, which stays what it was even after a
    // rename: the file under the name may already be newer.
    std::optional<SignedExecutable> own = hashOf(req.runningExecutable);
    if (!own)
    {
        refuse("cannot read the running updater " + target);
        return SelfUpdateResult::Failed;
    }
    if (sameFile(*own, req.offered))
        return SelfUpdateResult::Unchanged;
    DiagnosticLine("The release carries a new qgautoupdate; installing it");

    ReleaseSignatureRequest sign;
    sign.releaseUrl = req.releaseUrl;
    sign.fixedUrl = req.fixedUrl;
    sign.file = kUpdaterPackage;
    sign.installDir = req.installDir;
    sign.transfer = req.smallTransfer;
    sign.publicKey = req.publicKey;
    sign.version = req.version;
    FetchedSignature fetched = FetchReleaseSignature(sign);
    if (!fetched.release)
    {
        refuse(kUpdaterPackage + std::string(".minisig: ") + fetched.why);
        return SelfUpdateResult::Failed;
    }
    const ReleaseSignature& release = *fetched.release;
    std::string why;
    std::optional<SignedExecutable> stated = SignedExecutableOf(release.trustedComment(), &why);
    if (!stated || !sameFile(*stated, req.offered))
    {
        refuse(stated ? "its signature names another updater than the release's package does"
                      : why);
        return SelfUpdateResult::Failed;
    }

    // Unpacked while it arrives, as the main program is; the new file has no
    // name until it is verified and has proved that it starts.
    PackageUnpacker unpacker(req.installDir, kUpdaterExecutable, 0755, stated->size);
    PackageHasher hasher;
    uint64_t bytes = 0;
    bool unpackFailed = false;
    TransferOptions t = req.transfer;
    t.maxBytes = release.packageSize();
    t.onData = [&](const char* data, size_t size)
    {
        bytes += size;
        hasher.update(data, size);
        if (unpacker.feed(data, size))
            return true;
        unpackFailed = true;
        return false;
    };
    TransferReport report;
    const bool answered = GetStatusFile(fetched.fileUrl, "", req.installDir, t, &report);
    // A close request: the main program is wanted now, and nothing went wrong.
    if (report.cancelled)
        return SelfUpdateResult::Failed;
    if (unpackFailed)
    {
        refuse(unpacker.error());
        return SelfUpdateResult::Failed;
    }
    if (!answered || !IsSuccessStatus(report.httpStatus))
    {
        refuse(fetched.fileUrl +
               (answered ? ": the server answered HTTP status " + std::to_string(report.httpStatus)
                         : ": the download failed"));
        return SelfUpdateResult::Failed;
    }
    if (!release.matches(hasher.finish(), bytes, &why))
    {
        refuse(why);
        return SelfUpdateResult::Failed;
    }
    const std::chrono::milliseconds limit = req.startLimit;
    auto starts = [limit](const std::string& path, std::string* refusal)
    { return StartsAsUpdater(path, limit, refusal); };
    if (!unpacker.finish() || !unpacker.commit(starts))
    {
        refuse(unpacker.error());
        return SelfUpdateResult::Failed;
    }
    DiagnosticLine("Installed the new qgautoupdate; it runs from the next start");
    return SelfUpdateResult::Installed;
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
