#include "QGAutoUpdate.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

wxDEFINE_EVENT(wxEVT_STATUSUPDATE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_APPDLDONE, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_PROGRESSUPDATE, wxCommandEvent);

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

    wxPanel* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                 wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    // One text line high; stretched to the window's width so progress texts
    // stay centred without resizing anything.
    progressLabel = new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                     wxALIGN_CENTRE | wxST_NO_AUTORESIZE, "staticText");
    statusLabel =
        new wxStaticText(panel, wxID_ANY, "Initializing...\nPlease Wait", wxDefaultPosition,
                         wxSize(400, 50), wxALIGN_CENTRE | wxST_NO_AUTORESIZE, "staticText");
    sizer->Add(progressLabel, 0, wxEXPAND, 0);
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

void QGAutoUpdate::requestProgressUpdate(std::string text)
{
    wxMutexLocker lock(statusMutex);
    pendingProgress = std::move(text);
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
    if (progressLabel)
        progressLabel->SetLabel(wxString::FromUTF8(pendingProgress));
}

void QGAutoUpdate::workerFinished(unsigned long threadId)
{
    wxQueueEvent(GetEventHandler(),
                 new wxCommandEvent(wxEVT_APPDLDONE, static_cast<int>(threadId)));
}

void QGAutoUpdate::OnStatusUpdate(wxCommandEvent&)
{
    wxMutexLocker lock(statusMutex);
    if (statusLabel)
        statusLabel->SetLabel(wxString::FromUTF8(pendingStatus));
    Refresh(true);
}

void QGAutoUpdate::OnAppDownloadFinish(wxCommandEvent&)
{
    worker = nullptr; // it deletes itself
    Close(true);
    StartMainProgram();
}

void QGAutoUpdate::OnClose(wxCloseEvent& event)
{
    // The worker refers to this window until its very end; only the hand-over's
    // forced close may take it away.
    if (event.CanVeto())
    {
        event.Veto();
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

namespace
{

std::vector<std::string>& droppedVariables()
{
    static std::vector<std::string> names;
    return names;
}

// The environment as the updater was given it. Built before fork(), since the
// child may not allocate.
std::vector<char*> mainProgramEnvironment()
{
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry)
    {
        bool dropped = false;
        for (const std::string& name : droppedVariables())
            dropped = dropped || (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                                  (*entry)[name.size()] == '=');
        if (!dropped)
            env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

// Only async-signal-safe calls may follow fork() in a multi-threaded process.
void writeAll(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0)
    {
        ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void DropFromMainProgramEnvironment(const char* name)
{
    droppedVariables().push_back(name);
}

void StartMainProgram()
{
    std::vector<char*> env = mainProgramEnvironment();
    char program[] = "quorvanegamesbrowser";
    char* argv[] = {program, nullptr};
    // Anything still buffered would otherwise be written by both processes.
    std::fflush(stdout);

    pid_t pid = ::fork();
    if (pid != 0)
        return; // the parent, or fork failed: the updater goes on closing

    // The main program gets standard input, output and error and nothing else
    // of the updater's: no X connection, no sockets, no files.
    ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
    writeAll("execution thread\n");
    // A relative path: resolved in the install directory, never looked up in PATH.
    ::execve(program, argv, env.data());
    // strerrordesc_np only looks up a static table, unlike strerror.
    const char* reason = strerrordesc_np(errno);
    writeAll("FAIL");
    writeAll(reason ? reason : "Unknown error");
    writeAll("\n");
    ::_exit(1);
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
