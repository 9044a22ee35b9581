#pragma once

// Descriptors that close themselves, and files for scratch data that go away
// with the process.

#include <string>

class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd = other.release();
        }
        return *this;
    }
    int get() const { return fd; }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    void reset();

private:
    int fd;
};

// Unnamed where the file system has O_TMPFILE, otherwise a hidden temporary
// in dir whose name is removed at once (network and FUSE file systems, older
// kernels). -1 with errno set when neither works.
int ScratchFile(const std::string& dir);
