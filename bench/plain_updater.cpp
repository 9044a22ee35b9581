// Baseline for the "already current" benchmark: the plain way to do the same
// visible job as the updater when nothing is to be updated. A frame with a
// 400x50 status label, one libcurl GET of the version file, the "current" text
// shown, then the frame closed and "quorvanegamesbrowser" started in the
// working directory. No worker thread: the request runs on the GUI thread once
// the frame is up, as a straightforward program would do it.
//
// Usage: plain_updater VERSION_URL

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <curl/curl.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

} // namespace

class PlainApp : public wxApp
{
public:
    bool OnInit() override
    {
        if (argc < 2)
            return false;
        url = argv[1].utf8_str();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        frame = new wxFrame(nullptr, wxID_ANY, "baseline", wxDefaultPosition, wxDefaultSize,
                            wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxFRAME_TOOL_WINDOW);
        auto* panel = new wxPanel(frame);
        label = new wxStaticText(panel, wxID_ANY, "Initializing...\nPlease Wait", wxDefaultPosition,
                                 wxSize(400, 50), wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(label, 0, wxEXPAND);
        panel->SetSizer(sizer);
        frame->SetClientSize(400, 67);
        frame->Centre(wxBOTH | wxCENTRE_ON_SCREEN);
        frame->Show();
        frame->Bind(wxEVT_IDLE, &PlainApp::OnFirstIdle, this);
        return true;
    }

private:
    void OnFirstIdle(wxIdleEvent& event)
    {
        if (!frame)
            return;
        frame->Unbind(wxEVT_IDLE, &PlainApp::OnFirstIdle, this);

        std::string body;
        if (CURL* curl = curl_easy_init())
        {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
        }
        label->SetLabel(std::atof(body.c_str()) > 0 ? "You have latest QG version!"
                                                    : "No connection");
        frame->Update();

        frame->Close(true);
        frame = nullptr;
        event.RequestMore();

        std::fflush(stdout);
        if (::fork() == 0)
        {
            ::syscall(SYS_close_range, 3U, UINT_MAX, 0U);
            ::execl("quorvanegamesbrowser", "quorvanegamesbrowser", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    std::string url;
    wxFrame* frame = nullptr;
    wxStaticText* label = nullptr;
};

wxIMPLEMENT_APP(PlainApp);
