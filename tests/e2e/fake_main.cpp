// Test-only stand-in for the main program. Appends one line to "started.log" in
// its working directory: its version, when it started (CLOCK_REALTIME, ns),
// the descriptors it was given, and GDK_GL from its environment. Built once per version the tests
// install.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
