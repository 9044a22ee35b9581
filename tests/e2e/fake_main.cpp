// Test-only stand-in for the main program. Appends one line to "started.log" in
// its working directory: its version, when it started (CLOCK_REALTIME, ns),
// the descriptors it was given, and GDK_GL from its environment. Before that
// it writes what it inherited from whoever started it, for the tests to
// compare with what the user gave the updater: "env.log", its environment
// exactly as it got it (each entry followed by a NUL, so any byte but NUL
// survives), and "signals.log", the SigIgn and SigBlk lines of
// /proc/self/status (ignored and blocked signals survive execve). They come
// first so that a test that sees started.log finds them complete. Built once
// per version the tests install.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace
{

// Best effort: on a full or read-only install directory only started.log,
// which the tests then point elsewhere, matters.
void recordEnvironment()
{
    FILE* out = std::fopen("env.log", "wb");
    if (!out)
        return;
    for (char** entry = environ; *entry; ++entry)
        std::fwrite(*entry, 1, std::strlen(*entry) + 1, out);
    std::fclose(out);
}

void recordSignals()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return;
    std::string lines;
    char line[512];
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "SigIgn:", 7) == 0 || std::strncmp(line, "SigBlk:", 7) == 0)
            lines += line;
    std::fclose(status);
    if (FILE* out = std::fopen("signals.log", "w"))
    {
        std::fputs(lines.c_str(), out);
        std::fclose(out);
    }
}

} // namespace

int main()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    std::string fds;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir))
        {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            fds += fds.empty() ? "" : ",";
            fds += entry->d_name;
        }
        closedir(dir);
    }

    recordEnvironment();
    recordSignals();

    FILE* log = std::fopen("started.log", "a");
    if (!log)
        return 3;
    const char* gdkGl = std::getenv("GDK_GL");
    std::fprintf(log, "version=%s started_ns=%lld fds=%s gdk_gl=%s\n", FAKE_MAIN_VERSION,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, fds.c_str(),
                 gdkGl ? gdkGl : "unset");
    std::fclose(log);
    return 0;
}
