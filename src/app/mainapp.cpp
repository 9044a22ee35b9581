#include "app/mainapp.h"

#include "app/QGAutoUpdate.h"
#include "build_settings.h"
#include "app/buildinfo.h"
#include "base/globals.h"
#include "app/handover.h"
#include "ways/selfupdate.h"

#include <wx/init.h>

#include <curl/curl.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace
{

int printVersion()
{
    std::printf("qgautoupdate %s\n", QG_UPDATER_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// An updater that installs a new one of itself runs it this way first (see
// StartsAsUpdater), with LD_BIND_NOW set, so that every symbol of the
// toolkit's and the other libraries is bound before this runs. As far into a
// real start as a process without a display gets: the toolkit checks that
// its library was built as this program expects, and initialises its base
// and its modules; libcurl sets itself up. The toolkit's GUI needs the
// display, which the trial does not have.
int runTrial(int argc, char** argv)
{
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "qgautoupdate");
    // A console application object: MyApp's own initialisation opens the display.
    wxApp::SetInstance(new wxAppConsole);
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk())
        return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    curl_global_cleanup();
    return printVersion();
}

} // namespace

int main(int argc, char** argv)
{
    // Before the toolkit, which needs a display. The release tool asks an
    // updater for its version this way. No other argument means anything;
    // the toolkit parses none either.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return printVersion();
    if (argc == 2 && std::strcmp(argv[1], kUpdaterTrialOption) == 0)
        return runTrial(argc, argv);
    // What it was built for, for the publisher to check before shipping it.
    if (argc == 2 && std::strcmp(argv[1], "--build-info") == 0)
    {
        std::fputs(BuildInfo().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before anything changes them: the main program gets what the user gave.
    CaptureMainProgramEnvironment();
    // The updater draws nothing with OpenGL, yet GDK would load the whole GL
    // stack at start-up: a tenth of a second and tens of MB.
    if (!std::getenv("GDK_GL"))
        ::setenv("GDK_GL", "disable", 1);
    return wxEntry(argc, argv);
}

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
