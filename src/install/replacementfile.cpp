#include "install/replacementfile.h"

#include "base/fullio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

constexpr uint64_t kWritebackChunk = 8 * 1024 * 1024;
// Until commit() the data is nobody's business but the writer's: a hidden
// temporary (where there is no O_TMPFILE) must not be runnable half-written.
constexpr mode_t kStagingMode = 0600;

// Unique within the directory for this process; the pid keeps two updaters
// apart and tells whether a temporary's writer is still alive.
std::string temporaryName(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lx", static_cast<long>(getpid()), counter++,
                  static_cast<unsigned long>(now.tv_nsec));
    return "." + name + suffix + ".tmp";
}

} // namespace

void ReplacementFile::removeStale(const std::string& dir, const std::string& name)
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    const std::string prefix = "." + name + ".";
    while (dirent* entry = ::readdir(listing))
    {
        std::string file = entry->d_name;
        if (file.compare(0, prefix.size(), prefix) != 0 || file.size() < prefix.size() + 4 ||
            file.compare(file.size() - 4, 4, ".tmp") != 0)
            continue;
        char* end = nullptr;
        long pid = std::strtol(file.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '.')
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(listing), file.c_str(), 0);
    }
    ::closedir(listing);
}

ReplacementFile::ReplacementFile(const std::string& dir, const std::string& name, mode_t mode,
                                 Staging staging)
    : dir(dir), name(name), mode(mode)
{
    dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
    {
        fail("cannot open directory " + dir);
        return;
    }
    // An unnamed file gets its name at commit through /proc/self/fd; where
    // /proc is not mounted (some containers and chroots) it could never be
    // named, so the data waits under a hidden name instead.
    if (staging == Staging::Unnamed && ::access("/proc/self/fd", X_OK) == 0)
        fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kStagingMode);
    if (fd < 0)
    {
        // Older kernels and some file systems (network, FUSE) have no O_TMPFILE.
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
        {
            tempName = temporaryName(name);
            fd = ::openat(dirFd, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                          kStagingMode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
        {
            tempName.clear();
            fail("cannot create a temporary file in " + dir);
            return;
        }
    }
}

ReplacementFile::~ReplacementFile()
{
    if (mapped)
        ::munmap(mapped, mappedSize);
    if (!committed)
        discard();
    if (fd >= 0)
        ::close(fd);
    if (dirFd >= 0)
        ::close(dirFd);
}

bool ReplacementFile::write(const void* data, size_t size)
{
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = ::write(fd, p, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return fail("cannot write the new " + name);
        }
        p += n;
        size -= static_cast<size_t>(n);
        written += static_cast<uint64_t>(n);
    }
    if (written - writebackStarted >= kWritebackChunk)
    {
        startWriteback(writebackStarted, written - writebackStarted);
        writebackStarted = written;
    }
    return true;
}

bool ReplacementFile::writeAt(uint64_t offset, const void* data, size_t size)
{
    if (fd < 0)
        return false;
    const size_t total = size;
    errno = ENOSPC; // what a write of nothing means
    if (!PwriteAll(fd, data, size, offset))
    {
        const int err = errno;
        std::lock_guard<std::mutex> lock(mutex);
        errno = err;
        return fail("cannot write the new " + name);
    }
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        written += total;
        if (written - writebackStarted >= kWritebackChunk)
        {
            writebackStarted = written;
            due = true;
        }
    }
    // The parts land anywhere in the file: all of it that is dirty.
    // The writers here go through the file in order, each its own part: the
    // last few MiB before this write are most likely complete.
    if (due)
        startWriteback(offset > kWritebackChunk ? offset - kWritebackChunk : 0, kWritebackChunk);
    return true;
}

void* ReplacementFile::mapForWriting(uint64_t size)
{
    if (fd < 0)
        return nullptr;
    // Blocks reserved now: a full disk met later, through the mapping, would
    // be a SIGBUS instead of an error.
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0)
    {
        errno = err;
        fail("cannot make room for the new " + name);
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
    {
        fail("cannot map the new " + name);
        return nullptr;
    }
    written = size;
    mapped = p;
    mappedSize = size;
    return p;
}

void ReplacementFile::mappedUpTo(uint64_t end)
{
    if (fd >= 0 && end >= writebackStarted + kWritebackChunk)
    {
        startWriteback(writebackStarted, end - writebackStarted);
        writebackStarted = end;
    }
}

bool ReplacementFile::readAt(uint64_t offset, void* data, size_t size) const
{
    return fd >= 0 && PreadAll(fd, data, size, offset);
}

// Starts writing back what has piled up, without waiting for it, so the final
// fsync has little left to do. bytes 0: to the end of the file.
void ReplacementFile::startWriteback(uint64_t from, uint64_t bytes)
{
    ::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(bytes),
                      SYNC_FILE_RANGE_WRITE);
}

bool ReplacementFile::commit(Durability durability, const Check& check)
{
    if (fd < 0 || !lastError.empty())
        return false;
    if (mapped)
    {
        const int err = ::munmap(mapped, mappedSize);
        mapped = nullptr;
        if (err != 0)
            return fail("cannot unmap the new " + name);
    }
    const bool synced = durability == Durability::Synced;
    // The umask must not decide the mode of an executable, and the data
    // becomes executable only now that it is complete.
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the mode of the new " + name);
    if (synced && ::fsync(fd) != 0)
        return fail("cannot flush the new " + name + " to disk");

    if (tempName.empty())
    {
        // linkat() cannot replace an existing name, so the data gets a temporary
        // name first and is then renamed over the target in one step.
        char procPath[64];
        std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
        for (int attempt = 0; attempt < 16 && tempName.empty(); ++attempt)
        {
            std::string candidate = temporaryName(name);
            if (::linkat(AT_FDCWD, procPath, dirFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                tempName = candidate;
            else if (errno != EEXIST)
                return fail("cannot give the new " + name + " a name");
        }
        if (tempName.empty())
            return fail("cannot give the new " + name + " a name");
    }

    int closeResult = ::close(fd);
    fd = -1;
    if (closeResult != 0)
        return fail("cannot close the new " + name);
    std::string refusal;
    if (check && !check(dir + tempName, &refusal))
    {
        lastError = refusal.empty() ? "the new " + name + " was refused" : refusal;
        discard();
        return false;
    }

    if (::renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0)
        return fail("cannot rename the new " + name + " into place");
    committed = true;
    tempName.clear();

    // Makes the rename itself durable; the new file is in place either way.
    if (synced && ::fsync(dirFd) != 0)
        lastError = "cannot sync " + dir + ": " + std::strerror(errno);
    return true;
}

bool ReplacementFile::fail(const std::string& what)
{
    int err = errno;
    if (lastError.empty())
    {
        lastError = what + ": " + std::strerror(err);
        noSpace = err == ENOSPC || err == EDQUOT;
    }
    return false;
}

void ReplacementFile::discard()
{
    if (!tempName.empty() && dirFd >= 0)
        ::unlinkat(dirFd, tempName.c_str(), 0);
    tempName.clear();
}
