#include "install/localfile.h"

#include "base/globals.h"
#include "base/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int OpenLocalFile(const std::string& path, int flags, mode_t mode)
{
    // O_NOCTTY: a terminal device in the file's place must not become this
    // process's controlling terminal either.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
    {
        // Writing to a pipe without a reader, or to a socket's name.
        if (errno == ENXIO)
            DiagnosticLine("WARNING:  " + path + " is not a regular file; it is not used");
        return -1;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        DiagnosticLine("WARNING:  " + path + " is not a regular file; it is not used");
        errno = ENXIO;
        return -1;
    }
    // A regular file never blocks anyway; the flag is cleared so that nothing
    // handed this descriptor has to expect EAGAIN.
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool ReadLocalFile(const std::string& path, size_t limit, std::string& out)
{
    out.clear();
    int fd = OpenLocalFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    char buffer[4096];
    int err = 0;
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else if (out.size() + static_cast<size_t>(n) > limit)
            err = EFBIG;
        if (n <= 0 || err != 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    errno = err;
    return err == 0;
}

std::optional<double> ReadVersion(const std::string& path)
{
    // A version file holds one number; anything much larger is not one.
    constexpr size_t kMaxVersionFileBytes = 64 * 1024;
    std::string text;
    if (!ReadLocalFile(path, kMaxVersionFileBytes, text))
        return std::nullopt;
    return ParseVersion(text);
}
