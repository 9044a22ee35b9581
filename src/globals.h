#pragma once

#include <string>

// Absolute path of the install directory. Once the worker has started it always
// ends with "/", so file names are appended to it directly.
extern std::string localpath;
