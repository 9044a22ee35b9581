// TEST ONLY. Loaded with LD_PRELOAD: records which threads call libcurl's
// transfer-driving functions (curl_easy_perform, curl_multi_perform,
// curl_multi_poll, curl_multi_wait), passes every call on unchanged, and
// writes what it saw to the file that QG_CURL_THREADS_FILE names:
//
//   pid 4242
//   threads 2
//   other_threads 1
//   calls 57
//   thread 4242 calls 40 main
//   thread 4250 calls 17
//
// The file is rewritten whenever a thread calls for the first time, so it is
// current even in a process that ends in exec or _exit, and once more at exit
// with the final counts. "main" marks the process's main thread (where a
// unit test runs the update procedure), and other_threads counts the threads
// that are not it. Only the process that made the calls writes the file: a
// child that inherits the preload (a test server, a forked helper) and never
// calls libcurl leaves it alone.
//
// Threads are told apart by their kernel id, not pthread_self(): the C
// library hands a finished thread's control block to the next thread it
// starts, so two threads one after the other can share a pthread_t.

#include <curl/curl.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{

struct Caller
{
    pid_t tid;
    unsigned long calls;
};

// Far more threads than any run has; a thread beyond them adds to the calls
// only (threads then already says kListed).
constexpr int kListed = 1024;

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
Caller callers[kListed];
int listed = 0;
unsigned long threads = 0; // listed
unsigned long others = 0;  // threads but the main one
unsigned long calls = 0;
pid_t caller = 0; // the process that made the calls

void writeReport()
{
    const char* path = std::getenv("QG_CURL_THREADS_FILE");
    if (!path || !*path || caller != getpid())
        return;
    char temporary[4096];
    if (std::snprintf(temporary, sizeof temporary, "%s.%d.tmp", path, static_cast<int>(caller)) >=
        static_cast<int>(sizeof temporary))
        return;
    FILE* out = std::fopen(temporary, "w");
    if (!out)
        return;
    std::fprintf(out, "pid %d\nthreads %lu\nother_threads %lu\ncalls %lu\n",
                 static_cast<int>(caller), threads, others, calls);
    for (int i = 0; i < listed; ++i)
        std::fprintf(out, "thread %d calls %lu%s\n", static_cast<int>(callers[i].tid),
                     callers[i].calls, callers[i].tid == caller ? " main" : "");
    // Whoever reads the file sees the last complete report, never half of one.
    if (std::fclose(out) == 0)
        std::rename(temporary, path);
    else
        std::remove(temporary);
}

void record()
{
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    pthread_mutex_lock(&mutex);
    if (caller != getpid())
    {
        // First call in this process (or in a child that forked after its
        // parent's calls): the counts start here.
        caller = getpid();
        listed = 0;
        threads = 0;
        others = 0;
        calls = 0;
    }
    ++calls;
    int i = 0;
    while (i < listed && callers[i].tid != tid)
        ++i;
    if (i < listed)
        ++callers[i].calls;
    else if (listed < kListed)
    {
        ++threads;
        if (tid != caller)
            ++others;
        callers[listed++] = Caller{tid, 1};
        writeReport();
    }
    pthread_mutex_unlock(&mutex);
}

// A child forked while another thread held the lock would wait for it for
// ever at its exit; around fork() nobody holds it.
void lockForFork()
{
    pthread_mutex_lock(&mutex);
}
void unlockAfterFork()
{
    pthread_mutex_unlock(&mutex);
}

__attribute__((constructor)) void setUp()
{
    pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
}

__attribute__((destructor)) void reportAtExit()
{
    pthread_mutex_lock(&mutex);
    writeReport();
    pthread_mutex_unlock(&mutex);
}

// The library's own definition, found once.
template <typename Function> Function next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found)
    {
        std::fprintf(stderr, "curl_thread_shim: no %s after the shim\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

extern "C"
{
    CURLcode curl_easy_perform(CURL* curl)
    {
        static const auto real = next<CURLcode (*)(CURL*)>("curl_easy_perform");
        record();
        return real(curl);
    }

    CURLMcode curl_multi_perform(CURLM* multi, int* running)
    {
        static const auto real = next<CURLMcode (*)(CURLM*, int*)>("curl_multi_perform");
        record();
        return real(multi, running);
    }

    CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount,
                              int timeoutMs, int* ready)
    {
        static const auto real =
            next<CURLMcode (*)(CURLM*, curl_waitfd*, unsigned int, int, int*)>("curl_multi_poll");
        record();
        return real(multi, extra, extraCount, timeoutMs, ready);
    }

    CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount,
                              int timeoutMs, int* ready)
    {
        static const auto real =
            next<CURLMcode (*)(CURLM*, curl_waitfd*, unsigned int, int, int*)>("curl_multi_wait");
        record();
        return real(multi, extra, extraCount, timeoutMs, ready);
    }
}
