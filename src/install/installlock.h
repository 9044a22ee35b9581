#pragma once

// One updater at a time in an install directory.

#include "base/cancellation.h"

#include <string>

// Holds an exclusive lock on the install directory for the lifetime of the
// object. The directory itself is locked, so no lock file is left behind.
class InstallLock
{
public:
    // Waits for the lock until stop is cancelled: the other updater may hold
    // it for a whole download, and a close request must not wait for that.
    InstallLock(const std::string& dir, const Cancellation& stop);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd = -1;
};
