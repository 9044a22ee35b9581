#include "app/QGAutoUpdate.h"

#include "base/globals.h"
#include "app/handover.h"
#include "app/installicon.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

namespace
{

// The bar's steps: finer than any bar is wide.
constexpr int kProgressRange = 1000;
// Short enough to leave the line beside it the room for the version, the
// bytes, the rate and the time left.
constexpr int kProgressBarWidth = 64;
constexpr int kProgressBarMargin = 4;

// GTK 3 gives a progress bar a minimum width of 150 pixels, through a style
// property it still measures with although it calls it deprecated, and cuts
// a narrower one off, so that its fill lags the bytes. This bar alone may be
// as narrow as the window makes it.
void AllowNarrowBar(wxGauge* bar)
{
    GtkWidget* widget = static_cast<GtkWidget*>(bar->GetHandle());
    if (!widget)
        return;
    GtkCssProvider* css = gtk_css_provider_new();
    // With a handler of its own, GTK does not print the deprecation on every
    // start.
    g_signal_connect(css, "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider*, GtkCssSection*, const GError*) {}), nullptr);
    gtk_css_provider_load_from_data(css,
                                    "progressbar { -GtkProgressBar-min-horizontal-bar-width: 0; }"
                                    " progressbar trough, progressbar progress { min-width: 0; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

} // namespace

wxDEFINE_EVENT(wxEVT_STATUSUPDATE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_APPDLDONE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_PROGRESSUPDATE, wxCommandEvent);

namespace
{
const char kTextStarting[] = "Starting QG...";
}

QGAutoUpdate::QGAutoUpdate() : QGAutoUpdate(DownloadThread::Options()) {}

QGAutoUpdate::QGAutoUpdate(DownloadThread::Options workerOptions)
    : wxFrame(nullptr, wxID_ANY, "Quorvane Games", wxDefaultPosition, wxSize(750, 420),
              wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxFRAME_TOOL_WINDOW, "Quorvane Games")
{
    // The worker starts first: building the widgets takes longer than its
    // first request, and what it publishes waits in the queue until the event
    // loop runs, by when the labels exist.
    worker = new DownloadThread(this, std::move(workerOptions));
    if (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR)
    {
        // Without a worker nothing would ever close the window: hand over now.
        delete worker;
        worker = nullptr;
        workerFinished(0);
    }

    // The program's own icon, the one its menu entry shows, when the install
    // has it; the toolkit's generic one otherwise.
    const wxIcon icon = LoadInstallIcon(localpath.empty() ? "." : localpath);
    if (icon.IsOk())
        SetIcon(icon);

    wxPanel* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                 wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    // One text line high; the text is stretched over what the bar leaves of
    // the window's width, so it stays centred without resizing anything.
    progressLabel =
        new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                         wxALIGN_CENTRE | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END, "staticText");
    // The strip keeps the height of a line in the window's font, so the status
    // stays where it always was; its text is a size smaller, so that the
    // version, bytes, rate and time left fit beside the bar.
    const int lineHeight = progressLabel->GetBestSize().GetHeight();
    progressLabel->SetFont(progressLabel->GetFont().Smaller());
    progressBar = new wxGauge(panel, wxID_ANY, kProgressRange, wxDefaultPosition, wxDefaultSize,
                              wxGA_HORIZONTAL | wxGA_SMOOTH);
    AllowNarrowBar(progressBar);
    progressBar->InvalidateBestSize(); // measured before, with the theme's width
    // Not narrower than the toolkit draws it: GTK would cut a narrower bar
    // off and its fill would lag behind the bytes. No taller than the line.
    const int barWidth = std::max(kProgressBarWidth, progressBar->GetBestSize().GetWidth());
    progressBar->SetMinSize(wxSize(barWidth, -1));
    progressBar->SetMaxSize(wxSize(barWidth, lineHeight));
    progressBar->Hide();
    wxBoxSizer* strip = new wxBoxSizer(wxHORIZONTAL);
    strip->Add(progressBar, 0, wxALIGN_CENTRE_VERTICAL | wxLEFT, kProgressBarMargin);
    strip->Add(progressLabel, 1, wxALIGN_CENTRE_VERTICAL, 0);
    strip->SetMinSize(wxSize(-1, lineHeight));
    statusLabel =
        new wxStaticText(panel, wxID_ANY, "Initializing...\nPlease Wait", wxDefaultPosition,
                         wxSize(400, 50), wxALIGN_CENTRE | wxST_NO_AUTORESIZE, "staticText");
    sizer->Add(strip, 0, wxEXPAND, 0);
    sizer->Add(statusLabel, 0, 0, 0);
    panel->SetSizerAndFit(sizer);
    Fit();

    // The window manager's decorations are only known once the frame is
    // mapped; the fitted client size is what must survive them.
    fittedClientSize = GetClientSize();

    Centre(wxBOTH | wxCENTRE_ON_SCREEN);
}

void QGAutoUpdate::requestStatusUpdate(std::string text)
{
    wxMutexLocker lock(statusMutex);
    pendingStatus = std::move(text);
    wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_STATUSUPDATE, GetId()));
}

void QGAutoUpdate::requestProgressUpdate(ProgressReport report)
{
    wxMutexLocker lock(statusMutex);
    pendingProgress = std::move(report);
    if (!progressEventQueued)
    {
        progressEventQueued = true;
        wxQueueEvent(GetEventHandler(), new wxCommandEvent(wxEVT_PROGRESSUPDATE, GetId()));
    }
}

void QGAutoUpdate::OnProgressUpdate(wxCommandEvent&)
{
    wxMutexLocker lock(statusMutex);
    progressEventQueued = false;
    if (!progressLabel)
        return;
    progressLabel->SetLabel(wxString::FromUTF8(pendingProgress.text));
    const ProgressReport& p = pendingProgress;
    const bool active = p.done > 0 || p.total > 0;
    if (p.total > 0)
        progressBar->SetValue(
            static_cast<int>(std::min(p.done, p.total) * kProgressRange / p.total));
    else if (active)
        progressBar->Pulse(); // no length from the server: only show that bytes arrive
    else
        progressBar->SetValue(0);
    if (progressBar->IsShown() != active)
    {
        progressBar->Show(active);
        progressLabel->GetContainingSizer()->Layout();
    }
}

void QGAutoUpdate::workerFinished(unsigned long threadId)
{
    wxQueueEvent(GetEventHandler(),
                 new wxCommandEvent(wxEVT_APPDLDONE, static_cast<int>(threadId)));
}

void QGAutoUpdate::OnStatusUpdate(wxCommandEvent&)
{
    wxMutexLocker lock(statusMutex);
    // What the worker said before it saw the request is no longer news.
    if (statusLabel && !stopRequested)
        statusLabel->SetLabel(wxString::FromUTF8(pendingStatus));
    Refresh(true);
}

void QGAutoUpdate::OnAppDownloadFinish(wxCommandEvent&)
{
    // Its last act was to queue this event, so the wait is a matter of
    // microseconds; after it no thread of ours runs while the process exits.
    if (worker)
    {
        worker->Wait();
        delete worker;
        worker = nullptr;
    }
    Close(true);
    StartMainProgram();
}

void QGAutoUpdate::OnClose(wxCloseEvent& event)
{
    // The worker refers to this window until its very end; only the hand-over's
    // forced close may take it away. A close request is the user's wish to get
    // on with the main program: the worker stops what it is doing, and the
    // hand-over that follows its end starts the program.
    if (event.CanVeto())
    {
        event.Veto();
        if (worker && !stopRequested)
        {
            stopRequested = true;
            worker->requestStop();
            if (statusLabel)
                statusLabel->SetLabel(kTextStarting);
        }
        return;
    }
    event.Skip();
}

void QGAutoUpdate::OnSize(wxSizeEvent& event)
{
    event.Skip();
    if (!fittedClientSize.IsFullySpecified())
        return; // still being laid out
    // When the window manager's decorations become known, GTK keeps the outer
    // size and shrinks the client area, cutting off the second status line: put
    // the fitted size back, and centre again for the final outer size.
    if (GetClientSize() != fittedClientSize)
        SetClientSize(fittedClientSize);
    if (GetSize() != centredFrameSize)
    {
        centredFrameSize = GetSize();
        CallAfter([this] { Centre(wxBOTH | wxCENTRE_ON_SCREEN); });
    }
}

// clang-format off
wxBEGIN_EVENT_TABLE(QGAutoUpdate, wxFrame)
    EVT_COMMAND(wxID_ANY, wxEVT_STATUSUPDATE, QGAutoUpdate::OnStatusUpdate)
    EVT_COMMAND(wxID_ANY, wxEVT_APPDLDONE, QGAutoUpdate::OnAppDownloadFinish)
    EVT_COMMAND(wxID_ANY, wxEVT_PROGRESSUPDATE, QGAutoUpdate::OnProgressUpdate)
    EVT_CLOSE(QGAutoUpdate::OnClose)
    EVT_SIZE(QGAutoUpdate::OnSize)
wxEND_EVENT_TABLE()
    // clang-format on
