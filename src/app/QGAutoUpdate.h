#pragma once

#include "app/downloadthread.h"

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/thread.h>

#include <string>

wxDECLARE_EVENT(wxEVT_STATUSUPDATE, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_APPDLDONE, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_PROGRESSUPDATE, wxCommandEvent);

// The updater's only window: a status label fed by the update worker.
class QGAutoUpdate : public wxFrame, public StatusChannel
{
public:
    QGAutoUpdate();
    // For tests: a worker that talks to another server or pauses differently.
    explicit QGAutoUpdate(DownloadThread::Options workerOptions);

    // May be called from any thread.
    void requestStatusUpdate(std::string text) override;
    void requestProgressUpdate(ProgressReport report) override;
    void workerFinished(unsigned long threadId) override;

    void OnStatusUpdate(wxCommandEvent& event);
    void OnAppDownloadFinish(wxCommandEvent& event);
    void OnProgressUpdate(wxCommandEvent& event);

    wxStaticText* GetStatusLabel() const { return statusLabel; }
    wxStaticText* GetProgressLabel() const { return progressLabel; }
    wxGauge* GetProgressBar() const { return progressBar; }

private:
    void OnClose(wxCloseEvent& event);
    void OnSize(wxSizeEvent& event);

    wxMutex statusMutex;
    std::string pendingStatus;
    // Also guarded by statusMutex. At most one progress event is queued at a
    // time; later reports only replace the pending one.
    ProgressReport pendingProgress;
    bool progressEventQueued = false;
    // Started by the constructor; waited for and deleted by the hand-over.
    DownloadThread* worker = nullptr;
    bool stopRequested = false; // by a close request; asked of the worker once
    wxStaticText* statusLabel = nullptr;
    // The one-line strip above the status: a bar, shown only while there is
    // progress to show, and the line beside it.
    wxGauge* progressBar = nullptr;
    wxStaticText* progressLabel = nullptr;
    wxSize fittedClientSize = wxDefaultSize;
    wxSize centredFrameSize = wxDefaultSize;

    wxDECLARE_EVENT_TABLE();
};
