// Entry point of the headless suite: wxBase and libcurl set up once, toolkit
// asserts turned into test failures.

#include <wx/init.h>
#include <wx/log.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace
{
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE() << "wx assert " << cond << " in " << func << " at " << file << ":" << line << ": "
                  << msg;
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer wx;
    if (!wx.IsOk())
        return 2;
    wxSetAssertHandler(failOnAssert);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    return result;
}
