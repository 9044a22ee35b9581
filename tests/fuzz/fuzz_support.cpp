/*
 * Gives the fuzz targets a private scratch directory, whole-file reads and writes, and a way to
 * end the run on a broken invariant. The directory is made on the first request for it, after
 * leftovers of dead processes are cleared, and its path is kept in one global that the exit
 * handler reads to remove it. System call failures in the file helpers go through the same abort
 * as a failed check, so callers get no error codes, while failures during clean-up are ignored.
 */
#include "fuzz_support.h"

#include <sodium.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qgfuzz
{
namespace
{

const char kScratchPrefix[] = "qg-fuzz.";

// Empty until scratchDir() has made the directory, so an exit before that removes nothing.
std::string scratchPath;

// The scratch directories hold plain files only. Whatever cannot be removed
// is left alone: it is not worth stopping a run for.
void removeFlatDir(const std::string& dir)
{
    if (DIR* d = ::opendir(dir.c_str()))
    {
        // With flag 0 unlinkat refuses directories, so "." and ".." need no filter. A subdirectory
        // survives too, and then the rmdir below fails and the directory stays.
        while (dirent* entry = ::readdir(d))
            ::unlinkat(::dirfd(d), entry->d_name, 0);
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

void removeScratch()
{
    if (!scratchPath.empty())
        removeFlatDir(scratchPath);
}

// A run that crashes never gets to remove its directory, so each run removes
// those left by runs whose process is gone.
void removeAbandoned(const std::string& base)
{
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return;
    // Collected first and removed after closedir, so that base does not change while it is being
    // read.
    std::vector<std::string> abandoned;
    const size_t prefixLength = sizeof kScratchPrefix - 1;
    while (dirent* entry = ::readdir(d))
    {
        std::string name = entry->d_name;
        if (name.compare(0, prefixLength, kScratchPrefix) != 0)
            continue;
        // Parsing stops at the dot after the number: "qg-fuzz.4711.Ab12Cd" gives 4711. A name
        // without digits gives 0 and is skipped below, since kill() takes 0 and negative values as
        // process groups.
        long pid = std::strtol(name.c_str() + prefixLength, nullptr, 10);
        // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
        // marks a directory as abandoned.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            abandoned.push_back(base + "/" + name + "/");
    }
    ::closedir(d);
    for (const std::string& dir : abandoned)
        removeFlatDir(dir);
}

std::string scratchBase()
{
    if (const char* chosen = std::getenv("QG_FUZZ_SCRATCH"))
        return chosen;
    struct stat st = {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    if (const char* tmp = std::getenv("TMPDIR"))
        return tmp;
    return "/tmp";
}

} // namespace

void fail(const std::string& what)
{
    std::fprintf(stderr, "\nqgfuzz: invariant violated: %s\n", what.c_str());
    std::fflush(stderr);
    // abort() skips the atexit handlers, so the scratch directory stays behind until a later run
    // with the same base clears it.
    std::abort();
}

const std::string& scratchDir()
{
    if (scratchPath.empty())
    {
        const std::string base = scratchBase();
        removeAbandoned(base);
        // The process id here is what removeAbandoned() reads back; mkdtemp replaces the X's in
        // place.
        std::string pattern = base + "/" + kScratchPrefix + std::to_string(::getpid()) + ".XXXXXX";
        if (!::mkdtemp(pattern.data()))
            fail("cannot create a scratch directory under " + base + ": " + std::strerror(errno));
        scratchPath = pattern + "/";
        std::atexit(removeScratch);
    }
    return scratchPath;
}

void writeFile(const std::string& path, const void* data, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot create " + path + ": " + std::strerror(errno));
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        // write may take less than asked: if 4 of 10 bytes go out, the next pass starts at p + 4
        // with 6 left.
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write " + path + ": " + std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open " + path + ": " + std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;)
    {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        fail("cannot list " + dir + ": " + std::strerror(errno));
    while (dirent* entry = ::readdir(d))
    {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void silenceStdout()
{
    if (std::getenv("QG_FUZZ_VERBOSE"))
        return;
    // Text already buffered must leave before descriptor 1 is replaced, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        fail(std::string("cannot redirect standard output: ") + std::strerror(errno));
    ::close(null);
}

std::string base64(const std::vector<uint8_t>& raw)
{
    // The length macro counts the NUL: 74 raw bytes need 101 here and leave 100 characters.
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

} // namespace qgfuzz
