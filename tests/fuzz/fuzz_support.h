#pragma once

// Helpers shared by the fuzz targets: a scratch directory of the process's own
// for the files the code under test reads, and checks that end the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qgfuzz
{

// Stops the run with a message on standard error. libFuzzer treats the abort
// as a crash and saves the input that caused it.
[[noreturn]] void fail(const std::string& what);

inline void require(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

// A fresh directory, with a trailing "/", removed with its contents at exit.
// tmpfs is preferred because the code under test calls fsync().
const std::string& scratchDir();

void writeFile(const std::string& path, const void* data, size_t size);
std::string readFile(const std::string& path);
// Names in dir, without "." and "..", sorted.
std::vector<std::string> listDir(const std::string& dir);

// Standard padded base64, as minisign writes it.
std::string base64(const std::vector<uint8_t>& raw);

// Sends standard output to /dev/null unless QG_FUZZ_VERBOSE is set: the code
// under test writes a diagnostic line for each refused input.
void silenceStdout();

} // namespace qgfuzz
