// TEST ONLY. Calls each function the curl thread shim records, from three
// threads, so that the shim itself is seen to tell threads apart: the main
// thread, then two threads one after the other (the second typically gets
// the first one's pthread_t, never its kernel id while the process lives).
// No handle is valid, so libcurl refuses every call and nothing is sent.

#include <curl/curl.h>

#include <thread>

int main()
{
    curl_easy_perform(nullptr);
    std::thread(
        []
        {
            int running = 0;
            curl_multi_perform(nullptr, &running);
        })
        .join();
    std::thread(
        []
        {
            curl_multi_poll(nullptr, nullptr, 0, 0, nullptr);
            curl_multi_wait(nullptr, nullptr, 0, 0, nullptr);
        })
        .join();
    return 0;
}
