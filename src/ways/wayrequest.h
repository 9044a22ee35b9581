#pragma once

// What each way that replaces the installed program (a patch, the chunked
// form) is asked with, beside what is its own.

#include "net/releasefiles.h"
#include "trust/signature.h"

#include <functional>
#include <string>

// The release offered; the executable is replaced in its installDir.
struct WayRequest : ReleaseContext
{
    std::string executable; // the file name in installDir
    // Optional; told of the signature of what the way fetches (the patch,
    // the chunked form's index) once it is accepted. False: the release is
    // not to be installed now, and nothing more is fetched.
    std::function<bool(const ReleaseSignature&)> accepted;
};
