#include "handover.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<std::string>& droppedVariables()
{
    static std::vector<std::string> names;
    return names;
}

// The environment as the updater was given it. Built before fork(), since the
// child may not allocate.
std::vector<char*> mainProgramEnvironment()
{
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry)
    {
        bool dropped = false;
        for (const std::string& name : droppedVariables())
            dropped = dropped || (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                                  (*entry)[name.size()] == '=');
        if (!dropped)
            env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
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

} // namespace

void DropFromMainProgramEnvironment(const char* name)
{
    droppedVariables().push_back(name);
}

void StartMainProgram()
{
    std::vector<char*> env = mainProgramEnvironment();
    char program[] = "quorvanegamesbrowser";
    char* argv[] = {program, nullptr};
    // Anything still buffered would otherwise be written by both processes.
    std::fflush(stdout);

    pid_t pid = ::fork();
    if (pid != 0)
        return; // the parent, or fork failed: the updater goes on closing

    // The main program gets standard input, output and error and nothing else
    // of the updater's: no X connection, no sockets, no files.
    ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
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
