// The version files: qgver-server.cfg holds whatever the server (or a captive
// portal in front of it) answered, and qgver-client.cfg is written back with
// FormatVersion, so every number read must survive that round trip exactly or
// the next run would see a different installed version.

#include "base/version.h"
#include "install/localfile.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace
{

uint64_t bitsOf(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = qgfuzz::scratchDir() + "qgver-server.cfg";
    qgfuzz::writeFile(path, data, size);
    std::optional<double> version = ReadVersion(path);
    if (!version)
        return 0;

    const std::string text = FormatVersion(*version);
    qgfuzz::require(!text.empty(), "FormatVersion returned an empty string");
    qgfuzz::writeFile(path, text.data(), text.size());
    std::optional<double> again = ReadVersion(path);
    if (!again)
        qgfuzz::fail("FormatVersion wrote \"" + text + "\", which ReadVersion cannot read");
    // Bit for bit, so that -0 and 0 or neighbouring doubles are told apart.
    if (bitsOf(*again) != bitsOf(*version))
        qgfuzz::fail("\"" + text + "\" reads back as a different double");
    return 0;
}
