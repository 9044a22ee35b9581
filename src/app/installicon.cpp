#include "app/installicon.h"

#include "install/localfile.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace
{

const char kIconFile[] = "quorvanegames.png";
// Far more than any window icon needs; a larger file is not an icon.
constexpr size_t kMaxIconBytes = 1024 * 1024;

} // namespace

wxIcon LoadInstallIcon(const std::string& installDir)
{
    std::string path = installDir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += kIconFile;
    // Read like the updater's other files: a pipe planted in its place would
    // otherwise keep the window from ever appearing.
    std::string bytes;
    if (!ReadLocalFile(path, kMaxIconBytes, bytes))
        return wxIcon();
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    // A broken file would otherwise reach the user as an error box.
    wxLogNull quiet;
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG) || !image.IsOk())
        return wxIcon();
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}
