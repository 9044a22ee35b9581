/*
 * Closes owned descriptors and makes scratch files, trying an unnamed one before a named one.
 */
#include "base/scratchfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

void Fd::reset()
{
    if (fd >= 0)
        ::close(fd);
    // A repeated reset then closes nothing.
    fd = -1;
}

int ScratchFile(const std::string& dir)
{
    int fd = ::openat(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = dir + ".qglatest-scratch.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}
