#pragma once

// The program's own icon, for the updater's window: the install directory's
// quorvanegames.png, the file the desktop entry names (scripts/install.sh).

#include <wx/icon.h>

#include <string>

// The icon in installDir (with or without a trailing "/"), or an invalid icon
// when there is none or it is not a PNG this build can read. Never waits on
// the file and never shows an error: a window without the icon is no failure.
wxIcon LoadInstallIcon(const std::string& installDir);
