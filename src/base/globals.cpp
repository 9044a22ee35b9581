/*
 * Defines the shared install path and a line writer for standard output.
 */
#include "base/globals.h"

#include <cstdio>

std::string localpath;

void DiagnosticLine(const std::string& text)
{
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
