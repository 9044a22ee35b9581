// Baseline for the "already current" benchmark: the least a wxWidgets GTK
// program can do to show a frame the size of the updater's, close it and hand
// over to "quorvanegamesbrowser" in its working directory. What the updater
// spends on top of this is its own cost (libcurl and libsodium loading, the
// worker thread, the version request).
//
// Usage: minimal_frame [WIDTH HEIGHT]   (client size, default 400 67)

#include <wx/app.h>
#include <wx/frame.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <cstdlib>

class BaselineApp : public wxApp
{
public:
    bool OnInit() override
    {
        int width = 400;
        int height = 67;
        if (argc >= 3)
        {
            width = std::atoi(argv[1].utf8_str());
            height = std::atoi(argv[2].utf8_str());
        }
        frame = new wxFrame(nullptr, wxID_ANY, "baseline", wxDefaultPosition, wxDefaultSize,
                            wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxFRAME_TOOL_WINDOW);
        frame->SetClientSize(width, height);
        frame->Centre(wxBOTH | wxCENTRE_ON_SCREEN);
        frame->Show();
        // The first idle event comes once GTK has dealt with what Show() queued,
        // which is as "shown" as a frame gets without waiting for a repaint.
        frame->Bind(wxEVT_IDLE, &BaselineApp::OnFirstIdle, this);
        return true;
    }

private:
    void OnFirstIdle(wxIdleEvent& event)
    {
        if (!frame)
            return;
        frame->Unbind(wxEVT_IDLE, &BaselineApp::OnFirstIdle, this);
        frame->Close(true);
        frame = nullptr;
        // The closed frame is deleted, and the program ends, on a later idle
        // pass, which nothing else would ask for.
        event.RequestMore();

        // Same hand-over as the updater: flush, fork, exec, parent goes on closing.
        std::fflush(stdout);
        if (::fork() == 0)
        {
            // The updater too gives the main program nothing but 0, 1 and 2.
            ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
            ::execl("quorvanegamesbrowser", "quorvanegamesbrowser", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    wxFrame* frame = nullptr;
};

wxIMPLEMENT_APP(BaselineApp);
