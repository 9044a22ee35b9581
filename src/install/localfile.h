#pragma once

// Opening the updater's own files in the install directory. Whoever can write
// there can put a named pipe, a socket or a device where one of those files
// belongs, and a plain open() of a pipe waits for its other end for ever, out
// of reach of any close request: the window would stay up and the main program
// never start. Every such file is opened here instead, without waiting, and
// anything but a regular file is refused with a diagnostic line, so the caller
// can go on as if the file were missing or unusable.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// open(2) of path with flags (and mode, for O_CREAT) that never waits. A
// descriptor of a regular file, in blocking mode; -1 with errno as open(2) sets
// it, or ENXIO for anything else (what the kernel itself says of a pipe
// nobody reads from), which has been reported.
int OpenLocalFile(const std::string& path, int flags, mode_t mode = 0);

// Reads a small regular file whole into out. false if it is missing,
// refused by OpenLocalFile, unreadable or longer than limit (errno EFBIG).
bool ReadLocalFile(const std::string& path, size_t limit, std::string& out);

// As ParseVersion (base/version.h), for the whole text of the file at path.
// Nothing where that is not a regular file of at most 64 KiB.
std::optional<double> ReadVersion(const std::string& path);
