// Patches as a hostile server, or a broken disk, could hand them over: applied
// to a fixed program, in pieces, whatever the bytes, nothing is written
// outside the room given for the new program and no frame gets a window
// larger than the programs allow (libzstd would refuse to allocate it only if
// the limit is set). Byte 0 of the input sets the size of the pieces; the
// rest is the patch.

#include "ways/patch.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace
{

// The program the seeds were made from (see corpus/README.md): text-like
// lines, so that patches refer into it the way real ones do.
const std::string& sourceProgram()
{
    static const std::string program = []
    {
        std::string p;
        for (int i = 0; p.size() < 64 * 1024; ++i)
            p += "line " + std::to_string(i * 7919 % 10007) + " of the old program\n";
        p.resize(64 * 1024);
        return p;
    }();
    return program;
}

constexpr size_t kRoom = 48 * 1024;
constexpr size_t kGuard = 4096;
constexpr uint8_t kGuardByte = 0x5c;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 128;
    const std::string& source = sourceProgram();
    std::vector<uint8_t> out(kRoom + kGuard, kGuardByte);
    PatchApplier applier(source.data(), source.size(), out.data(), kRoom,
                         PatchWindowLog(source.size(), kRoom));
    bool ok = true;
    for (size_t at = 1; ok && at < size; at += piece)
        ok = applier.feed(data + at, std::min(piece, size - at));
    qgfuzz::require(applier.produced() <= kRoom, "produced more than the room given");
    for (size_t i = kRoom; i < out.size(); ++i)
        qgfuzz::require(out[i] == kGuardByte, "wrote past the room given");
    qgfuzz::require(ok || applier.error().kind != PatchApplyError::Kind::None,
                    "refused without saying why");
    qgfuzz::require(!applier.finished() || ok, "finished but refused");
    return 0;
}
