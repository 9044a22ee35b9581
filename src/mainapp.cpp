#include "mainapp.h"

#include "QGAutoUpdate.h"
#include "globals.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cstdlib>

wxIMPLEMENT_APP(MyApp);

bool MyApp::OnInit()
{
    // libcurl's global state must be set up before any thread uses it.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    if (char* cwd = ::getcwd(nullptr, 0))
    {
        localpath = cwd;
        std::free(cwd);
    }

    QGAutoUpdate* frame = new QGAutoUpdate();
    frame->Show();
    return true;
}
