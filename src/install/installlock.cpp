#include "install/installlock.h"

#include "base/globals.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{

// How often a run waiting for another one's lock looks again.
constexpr std::chrono::milliseconds kLockPollInterval{50};

} // namespace

InstallLock::InstallLock(const std::string& dir, const Cancellation& stop)
{
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = -1;
    if (fd >= 0)
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 &&
               (errno == EINTR || errno == EWOULDBLOCK))
            if (errno == EWOULDBLOCK && !stop.pause(kLockPollInterval))
                return;
    // Some network file systems cannot lock; updating unlocked is still safe
    // for the files, only the download may happen twice.
    if (rc != 0)
        DiagnosticLine("WARNING:  Couldn't lock the install directory: " +
                       std::string(std::strerror(errno)));
}

InstallLock::~InstallLock()
{
    if (fd >= 0)
        ::close(fd);
}
