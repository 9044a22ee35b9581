#pragma once

// Reads and writes that go on until all the bytes went through: the kernel may
// move fewer than asked for, and a signal may interrupt it.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fullio
{

// Runs io (read, write, pread ...) until all of size bytes went through; false
// on an error (errno says which) or an early end.
template <typename Byte, typename Io> bool allOf(Byte* p, size_t size, Io io)
{
    while (size > 0)
    {
        ssize_t n = io(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace fullio

inline bool WriteAll(int fd, const void* data, size_t size)
{
    return fullio::allOf(static_cast<const char*>(data), size,
                         [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

inline bool ReadAll(int fd, void* data, size_t size)
{
    return fullio::allOf(static_cast<char*>(data), size,
                         [fd](char* p, size_t n) { return ::read(fd, p, n); });
}

inline bool PreadAll(int fd, void* data, size_t size, uint64_t offset)
{
    char* start = static_cast<char*>(data);
    return fullio::allOf(start, size,
                         [fd, start, offset](char* p, size_t n)
                         { return ::pread(fd, p, n, static_cast<off_t>(offset + (p - start))); });
}

inline bool PwriteAll(int fd, const void* data, size_t size, uint64_t offset)
{
    const char* start = static_cast<const char*>(data);
    return fullio::allOf(start, size,
                         [fd, start, offset](const char* p, size_t n)
                         { return ::pwrite(fd, p, n, static_cast<off_t>(offset + (p - start))); });
}
