// The demo's stand-in for the main program: a window that says which version
// is running, so a newcomer can see the update happen.

#include <wx/wx.h>

class DemoApp : public wxApp
{
public:
    bool OnInit() override
    {
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Quorvane Games Browser (demo)",
                                     wxDefaultPosition, wxSize(460, 160));
        wxPanel* panel = new wxPanel(frame);
        wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->AddStretchSpacer();
        sizer->Add(new wxStaticText(panel, wxID_ANY,
                                    "Demo main program, version " DEMO_VERSION "\n"
                                    "started by the updater. Close this window to end the demo.",
                                    wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE),
                   0, wxALIGN_CENTRE | wxALL, 10);
        sizer->AddStretchSpacer();
        panel->SetSizer(sizer);
        frame->Centre();
        frame->Show();
        std::printf("demo main program version %s running\n", DEMO_VERSION);
        std::fflush(stdout);
        return true;
    }
};

wxIMPLEMENT_APP(DemoApp);
