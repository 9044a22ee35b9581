// The updater window inside the toolkit's event loop, under a real (virtual)
// X display. Geometry under a window manager is measured from outside by the
// end-to-end tests; these look at the status channel from inside.

#include "app/QGAutoUpdate.h"
#include "app/installicon.h"
#include "signing.h"
#include "test_support.h"
#include "worker_support.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

using namespace qgtest;

namespace
{

// Runs the toolkit's event handling until done() holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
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
        o.transfer.limits.stallSeconds = 300;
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

TEST_F(WindowTest, ProgressStripKeepsOnlyTheLatestReportWithOneQueuedEvent)
{
    int events = 0;
    window->Bind(wxEVT_PROGRESSUPDATE,
                 [&events](wxCommandEvent& event)
                 {
                     ++events;
                     event.Skip();
                 });
    const wxSize before = window->GetClientSize();
    const wxPoint statusAt = window->GetStatusLabel()->GetPosition();
    EXPECT_FALSE(window->GetProgressBar()->IsShown());
    std::thread(
        [this]
        {
            for (uint64_t i = 1; i <= 100; ++i)
                window->requestProgressUpdate(
                    {i * 1000000, 160000000, std::to_string(i) + ".0 MB of 160.0 MB"});
        })
        .join();
    ASSERT_TRUE(pumpUntil([&events] { return events > 0; }, std::chrono::seconds(5)));
    pumpUntil([] { return false; }, std::chrono::seconds(1));
    // A hundred reports, one event: the queue cannot be flooded.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(window->GetProgressLabel()->GetLabel(), "100.0 MB of 160.0 MB");
    EXPECT_TRUE(window->GetProgressBar()->IsShown());
    EXPECT_EQ(window->GetProgressBar()->GetValue() * 160,
              window->GetProgressBar()->GetRange() * 100);
    // The bar shares the strip's line: nothing else moves or grows.
    EXPECT_EQ(window->GetClientSize(), before);
    EXPECT_EQ(window->GetStatusLabel()->GetPosition(), statusAt);
    EXPECT_LE(window->GetProgressBar()->GetRect().GetBottom(), statusAt.y);
    // Drawn whole: a bar cut to less than the width GTK draws it at shows a
    // fill that lags the bytes.
    int drawnWidth = 0;
    gtk_widget_get_preferred_width(static_cast<GtkWidget*>(window->GetProgressBar()->GetHandle()),
                                   &drawnWidth, nullptr);
    EXPECT_GT(drawnWidth, 0);
    EXPECT_GE(window->GetProgressBar()->GetSize().GetWidth(), drawnWidth);
    // A typical line fits beside the bar (a longer one loses its end to an ellipsis).
    const wxString longest = wxString::FromUTF8(
        "Version 2.5 \u00b7 148 MB of 480 MB \u00b7 3.1 MB/s \u00b7 12 min left");
    EXPECT_LE(window->GetProgressLabel()->GetTextExtent(longest).GetWidth(),
              window->GetProgressLabel()->GetSize().GetWidth());
    EXPECT_LE(window->GetProgressBar()->GetRect().GetRight(),
              window->GetProgressLabel()->GetRect().GetLeft());
    EXPECT_EQ(label(), "Initializing...\nPlease Wait");

    // No length from the server: the bar still moves, the text has no total.
    window->requestProgressUpdate({3000000, 0, "3.0 MB"});
    ASSERT_TRUE(pumpUntil([&events] { return events == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(window->GetProgressBar()->IsShown());
    EXPECT_EQ(window->GetProgressLabel()->GetLabel(), "3.0 MB");

    window->requestProgressUpdate({});
    ASSERT_TRUE(pumpUntil([&events] { return events == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(window->GetProgressLabel()->GetLabel(), "");
    EXPECT_FALSE(window->GetProgressBar()->IsShown());
    EXPECT_EQ(window->GetClientSize(), before);
    EXPECT_EQ(window->GetStatusLabel()->GetPosition(), statusAt);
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

// A close request while the server sends nothing is noticed by the engine
// itself, not only when libcurl next asks about progress: the main program
// starts at once, found in the directory the updater was started in.
TEST_F(WindowTest, CloseDuringASilentTransferStartsTheMainProgramAtOnce)
{
    const std::string started = install.path() + "started";
    writeFile(install.path() + "quorvanegamesbrowser", "#!/bin/sh\n: > started\n");
    ASSERT_EQ(::chmod((install.path() + "quorvanegamesbrowser").c_str(), 0755), 0);
    ASSERT_TRUE(
        pumpUntil([this] { return !server->requests().empty(); }, std::chrono::seconds(10)));
    // Well into the silence, and at no particular moment of libcurl's.
    pumpUntil([] { return false; }, std::chrono::milliseconds(1300));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_FALSE(window->Close(false));
    ASSERT_TRUE(pumpUntil([&] { return fileExists(started); }, std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_LT(took, std::chrono::milliseconds(300))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A real download through the worker: what the bar shows, sampled as the
// user would see it, against the bytes the strip's text says have arrived.
TEST(WindowDownload, BarFollowsTheBytesReceived)
{
    TempDir install;
    ASSERT_EQ(::chdir(install.path().c_str()), 0);
    writeFile(install.path() + "quorvanegamesbrowser", "#!/bin/sh\nexit 0\n");
    ::chmod((install.path() + "quorvanegamesbrowser").c_str(), 0755);
    writeFile(install.path() + "qgver-client.cfg", "1");

    LoopbackServer server;
    TestSigningKey key = generateTestSigningKey();
    const std::string package = compress("#!/bin/sh\nexit 0\n" + pseudoRandomBytes(3000000, 5));
    server.serve("/quorvanegames/selfauto/qgver.cfg", "2");
    server.serve("/quorvanegames/selfauto/qglatest-linux.gz", package);
    TestSignOptions sign;
    sign.trustedComment =
        "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
        " exe-size=" + std::to_string(unpackedSize(package));
    server.serve("/quorvanegames/selfauto/qglatest-linux.gz.minisig",
                 makeTestSignature(package, key, sign));
    // About two and a half seconds.
    server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "slow", "rate": )" +
                    std::to_string(package.size() * 2 / 5) + "}}");

    QGAutoUpdate* window =
        new QGAutoUpdate(testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 30));
    bool destroyed = false;
    window->Bind(wxEVT_DESTROY,
                 [&](wxWindowDestroyEvent& event)
                 {
                     destroyed |= event.GetEventObject() == window;
                     event.Skip();
                 });
    window->Show();

    struct Sample
    {
        wxString text;
        int value;
    };
    std::vector<Sample> seen;
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            if (destroyed)
                return true;
            const wxString text = window->GetProgressLabel()->GetLabel();
            if (!text.empty() && (seen.empty() || seen.back().text != text))
            {
                EXPECT_TRUE(window->GetProgressBar()->IsShown()) << text;
                seen.push_back({text, window->GetProgressBar()->GetValue()});
            }
            return false;
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(::chdir("/"), 0);

    const double total = package.size() / 1e6;
    ASSERT_GE(seen.size(), 4u);
    int previous = -1;
    for (const Sample& s : seen)
    {
        const std::string text = s.text.utf8_string();
        double done = 0, shownTotal = 0;
        // Which version is coming comes first.
        ASSERT_EQ(
            std::sscanf(text.c_str(), "Version 2 \u00b7 %lf MB of %lf MB", &done, &shownTotal), 2)
            << text;
        EXPECT_NEAR(shownTotal, total, 0.051) << text;
        // The text is rounded to 0.1 MB, the bar to a thousandth.
        EXPECT_NEAR(s.value, done / total * 1000, 0.05 / total * 1000 + 1) << text;
        EXPECT_GE(s.value, previous) << text;
        previous = s.value;
    }
    EXPECT_GT(seen.back().value, 500);
    // The rate and the time left come once a second of download is behind them.
    EXPECT_EQ(seen.front().text.Find("MB/s"), wxNOT_FOUND) << seen.front().text;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const Sample& s) { return s.text.Find(" s left") != wxNOT_FOUND; }));
}

// The program's icon, as the window would get it, from what the install
// directory holds in its place.
TEST(InstallIcon, OnlyAReadablePngInItsPlaceIsTheIcon)
{
    wxImage::AddHandler(new wxPNGHandler);
    wxImage image(40, 24);
    image.SetRGB(wxRect(0, 0, 40, 24), 200, 30, 90);
    wxMemoryOutputStream out;
    ASSERT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::string png(out.GetLength(), '\0');
    out.CopyTo(png.data(), png.size());

    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> plant;
        bool icon;
    };
    const Case cases[] = {
        {"none", [](const std::string&) {}, false},
        {"png", [&](const std::string& path) { writeFile(path, png); }, true},
        // A broken file is no icon, and no error box either.
        {"truncated", [&](const std::string& path) { writeFile(path, png.substr(0, 60)); }, false},
        {"tooLarge",
         [&](const std::string& path) { writeFile(path, png + std::string(1 << 20, '\0')); },
         false},
        // Opened with a plain open() it would keep the window from appearing.
        {"pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir install;
        c.plant(install.path() + "quorvanegames.png");
        const wxIcon icon = LoadInstallIcon(install.path());
        EXPECT_EQ(icon.IsOk(), c.icon);
        if (icon.IsOk())
        {
            EXPECT_EQ(icon.GetWidth(), 40);
            EXPECT_EQ(icon.GetHeight(), 24);
        }
    }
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
