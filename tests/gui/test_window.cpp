// The updater window inside the toolkit's event loop, under a real (virtual)
// X display. Geometry under a window manager is measured from outside by the
// end-to-end tests; these look at the status channel from inside.

#include "QGAutoUpdate.h"
#include "test_support.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using namespace qgtest;

namespace
{

// Runs the toolkit's event handling until done() holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop)
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        else
            wxYield();
        wxMilliSleep(5);
    }
    return true;
}

class WindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chdir(install.path().c_str()), 0);
        // The worker blocks on a server that answers nothing, so every text
        // in the label comes from the test until TearDown stops the server.
        server.emplace();
        server->setRules(
            R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "silent", "hold": 300}})");
        DownloadThread::Options o;
        o.serverUrl = server->baseUrl();
        o.transfer.stallSeconds = 300;
        o.noConnectionPause = std::chrono::milliseconds(0);
        window = new QGAutoUpdate(o);
        window->Bind(wxEVT_STATUSUPDATE,
                     [this](wxCommandEvent& event)
                     {
                         labelsBeforeEvent.push_back(window->GetStatusLabel()->GetLabel());
                         event.Skip();
                     });
        window->Bind(wxEVT_DESTROY,
                     [this](wxWindowDestroyEvent& event)
                     {
                         if (event.GetEventObject() == window)
                             destroyed = true;
                         event.Skip();
                     });
        window->Show();
    }

    void TearDown() override
    {
        // With its server gone the worker's transfer fails at once; it hands
        // over and the window closes itself. Nothing may be left running into
        // the next test.
        server.reset();
        EXPECT_TRUE(pumpUntil([this] { return destroyed; }, std::chrono::seconds(30)));
        pumpUntil([] { return false; }, std::chrono::seconds(0));
        ASSERT_EQ(::chdir("/"), 0);
    }

    wxString label() const { return window->GetStatusLabel()->GetLabel(); }

    TempDir install;
    std::optional<LoopbackServer> server;
    QGAutoUpdate* window = nullptr;
    std::vector<wxString> labelsBeforeEvent;
    bool destroyed = false;
};

TEST_F(WindowTest, ShowsInitialTextUntilTheWorkerSpeaks)
{
    pumpUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(label(), "Initializing...\nPlease Wait");
    EXPECT_EQ(window->GetTitle(), "Quorvane Games");
    EXPECT_EQ(window->GetStatusLabel()->GetSize(), wxSize(400, 50));
    EXPECT_EQ(window->GetClientSize().GetWidth(), 400);
}

TEST_F(WindowTest, QuickSuccessionShowsOnlyTheLatestText)
{
    // Both are published before the GUI thread gets to run.
    std::thread(
        [this]
        {
            window->requestStatusUpdate("first");
            window->requestStatusUpdate("second\nline");
        })
        .join();
    ASSERT_TRUE(
        pumpUntil([this] { return labelsBeforeEvent.size() == 2; }, std::chrono::seconds(5)));
    // The second event found the label already showing the second text: the
    // first text was never on screen.
    EXPECT_EQ(labelsBeforeEvent[0], "Initializing...\nPlease Wait");
    EXPECT_EQ(labelsBeforeEvent[1], "second\nline");
    EXPECT_EQ(label(), "second\nline");
}

TEST_F(WindowTest, LongTextDoesNotResizeTheLabel)
{
    window->requestStatusUpdate(std::string(600, 'W') + "\n" + std::string(600, 'W'));
    ASSERT_TRUE(pumpUntil([this] { return !labelsBeforeEvent.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(window->GetStatusLabel()->GetSize(), wxSize(400, 50));
    EXPECT_EQ(window->GetClientSize().GetWidth(), 400);
}

TEST_F(WindowTest, ProgressStripKeepsOnlyTheLatestTextWithOneQueuedEvent)
{
    int events = 0;
    window->Bind(wxEVT_PROGRESSUPDATE,
                 [&events](wxCommandEvent& event)
                 {
                     ++events;
                     event.Skip();
                 });
    const wxSize before = window->GetClientSize();
    std::thread(
        [this]
        {
            for (int i = 1; i <= 100; ++i)
                window->requestProgressUpdate(std::to_string(i) + ".0 MB of 100.0 MB");
        })
        .join();
    ASSERT_TRUE(pumpUntil([&events] { return events > 0; }, std::chrono::seconds(5)));
    pumpUntil([] { return false; }, std::chrono::seconds(1));
    // A hundred texts, one event: the queue cannot be flooded.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(window->GetProgressLabel()->GetLabel(), "100.0 MB of 100.0 MB");
    // The strip spans the window and changes nothing else.
    EXPECT_EQ(window->GetProgressLabel()->GetSize().GetWidth(), 400);
    EXPECT_EQ(window->GetClientSize(), before);
    EXPECT_EQ(label(), "Initializing...\nPlease Wait");

    window->requestProgressUpdate("");
    ASSERT_TRUE(pumpUntil([&events] { return events == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(window->GetProgressLabel()->GetLabel(), "");
}

// The worker is waiting on a version request that would hang for minutes: a
// close request stops it, and the hand-over closes the window.
TEST_F(WindowTest, CloseRequestStopsTheWorkerAndTheHandOverFollows)
{
    // The window itself stays until the hand-over: the worker still refers to it.
    EXPECT_FALSE(window->Close(false));
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(label(), "Starting QG...");
    // A second request while the first is being served changes nothing.
    EXPECT_FALSE(window->Close(false));
    EXPECT_TRUE(pumpUntil([this] { return destroyed; }, std::chrono::seconds(20)));
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS(); // listing needs no display
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv))
        return 2;
    wxTheApp->SetExitOnFrameDelete(false);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
