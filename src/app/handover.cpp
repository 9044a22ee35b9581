#include "app/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The record getdents64 fills in; glibc declares it only for its own use.
struct linux_dirent64
{
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1]; // and on, up to d_reclen
};

// What the user started the updater with.
struct StartState
{
    bool captured = false;
    std::vector<std::string> environment;
    sigset_t ignored{}; // signals whose disposition was SIG_IGN
    sigset_t mask{};
};

StartState& startState()
{
    static StartState state;
    return state;
}

// Only async-signal-safe calls may follow fork() in a multi-threaded process.
void writeAll(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0)
    {
        ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Closes every descriptor from 3 up, in the child after fork(): only raw
// system calls, no allocation.
void closeInheritedDescriptors()
{
    if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) == 0)
        return;
    // Kernels before 5.9 have no close_range: close what /proc lists, one by
    // one. Closing does not disturb the listing, which goes by number.
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        alignas(8) char buffer[4096];
        long n;
        while ((n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0)
            for (long at = 0; at < n;)
            {
                const char* name = buffer + at + offsetof(linux_dirent64, d_name);
                at += reinterpret_cast<const linux_dirent64*>(buffer + at)->d_reclen;
                int fd = 0;
                const char* digit = name;
                for (; *digit >= '0' && *digit <= '9'; ++digit)
                    fd = fd * 10 + (*digit - '0');
                if (*digit == '\0' && digit != name && fd > 2 && fd != dir)
                    ::close(fd);
            }
        ::close(dir);
        if (n == 0)
            return;
    }
    // Without /proc: every number the limit allows.
    struct rlimit limit
    {
    };
    rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? limit.rlim_cur
                      : 65536;
    for (rlim_t fd = 3; fd < last; ++fd)
        ::close(static_cast<int>(fd));
}

} // namespace

void CaptureMainProgramEnvironment()
{
    StartState& state = startState();
    for (char** entry = environ; *entry; ++entry)
        state.environment.emplace_back(*entry);
    sigemptyset(&state.ignored);
    for (int sig = 1; sig < NSIG; ++sig)
    {
        struct sigaction action
        {
        };
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&state.ignored, sig);
    }
    ::sigprocmask(SIG_SETMASK, nullptr, &state.mask);
    state.captured = true;
}

void StartMainProgram()
{
    // Built before fork(): the child may not allocate.
    StartState& state = startState();
    std::vector<char*> env;
    if (state.captured)
        for (std::string& entry : state.environment)
            env.push_back(entry.data());
    else
        for (char** entry = environ; *entry; ++entry)
            env.push_back(*entry);
    env.push_back(nullptr);
    char program[] = "quorvanegamesbrowser";
    char* argv[] = {program, nullptr};
    // Anything still buffered would otherwise be written by both processes.
    std::fflush(stdout);

    pid_t pid = ::fork();
    if (pid != 0)
        return; // the parent, or fork failed: the updater goes on closing

    // The main program gets standard input, output and error and nothing else
    // of the updater's: no X connection, no sockets, no files.
    closeInheritedDescriptors();
    // Signals the updater (or its toolkit) ignores would stay ignored across
    // exec: a main program that finds SIGPIPE ignored behaves differently on a
    // closed pipe. Handlers reset themselves; the mask is inherited too.
    if (state.captured)
    {
        for (int sig = 1; sig < NSIG; ++sig)
        {
            struct sigaction action
            {
            };
            if (sig == SIGKILL || sig == SIGSTOP || sigismember(&state.ignored, sig) ||
                ::sigaction(sig, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
                continue;
            action.sa_handler = SIG_DFL;
            ::sigaction(sig, &action, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &state.mask, nullptr);
    }
    writeAll("execution thread\n");
    // A relative path: resolved in the install directory, never looked up in PATH.
    ::execve(program, argv, env.data());
    // strerrordesc_np only looks up a static table, unlike strerror.
    const char* reason = strerrordesc_np(errno);
    writeAll("FAIL");
    writeAll(reason ? reason : "Unknown error");
    writeAll("\n");
    ::_exit(1);
}
