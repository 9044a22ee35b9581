#pragma once

#include <string>

// Absolute path of the install directory, as the updater found its working
// directory at start-up. Written once, before the worker starts; the worker and
// the transfers are handed the directory as a value and do not read this.
extern std::string localpath;

// Writes one diagnostic line to standard output and flushes it at once, so that
// it interleaves correctly with the main program's output after the hand-over.
void DiagnosticLine(const std::string& text);
