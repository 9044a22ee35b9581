// The package is unpacked only after its signature checked out, but the
// unpacker must still never leave a damaged program behind: whatever the
// package holds, the old executable is either untouched or replaced by exactly
// the decompressed data, and no temporary file is left over.
//
// Mutated compressed data almost never passes the CRC, so besides taking the
// input as the package, the harness also compresses fuzzed content itself to
// reach the successful unpack, and cuts such packages short.
// Input: byte 0 even: the rest is the package.
//        byte 0 odd: bytes 1 to 3 are a repeat count, the compression level and
//        how many bytes to cut off the end (below 128) or else that a second
//        stream follows, as in a gzip file of several members; the rest,
//        repeated, is compressed with a gzip (byte 0 & 2) or zlib header.

#include "package_files.h"
#include "fuzz_support.h"

#include <wx/init.h>
#include <wx/log.h>

#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

const char kPackage[] = "qglatest.gz";
const char kExecutable[] = "quorvanegamesbrowser";
const char kOldProgram[] = "the old program, which a failed unpack must leave alone\n";
constexpr mode_t kOldMode = 0700;

// Bigger inputs only make bigger decompression bombs, not new paths.
constexpr size_t kMaxInput = 64 * 1024;
// Output beyond this is not compared, to keep each run fast.
constexpr size_t kMaxCompared = 16 * 1024 * 1024;

enum class Stream
{
    Complete, // reached its end with valid check values, and nothing follows
    // Complete, but more bytes follow (another gzip member, say): refusing the
    // package and installing the first stream are both defensible.
    Trailing,
    Broken,   // corrupt or truncated
    TooLarge, // not decompressed beyond kMaxCompared
};

// The reference: zlib itself, detecting gzip or zlib from the header.
Stream inflateAll(const uint8_t* data, size_t size, std::string& out)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK)
        qgfuzz::fail("inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::vector<char> buffer(64 * 1024);
    Stream result = Stream::Broken;
    for (;;)
    {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
        if (rc == Z_STREAM_END)
        {
            result = z.avail_in == 0 ? Stream::Complete : Stream::Trailing;
            break;
        }
        if (out.size() > kMaxCompared)
        {
            result = Stream::TooLarge;
            break;
        }
        // Z_BUF_ERROR with input left means no progress: the input ran out.
        if (rc != Z_OK)
            break;
    }
    inflateEnd(&z);
    return result;
}

std::string compress(const std::string& content, bool gzip, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qgfuzz::fail("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        qgfuzz::fail("deflate did not finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The package an input stands for.
std::string packageFor(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    if (data[0] % 2 == 0)
        return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (size < 4)
        return {};
    // Repeats let small inputs cross the unpacker's buffer size.
    const size_t repeats = data[1] + 1u;
    const int level = data[2] % 10;
    const bool gzip = (data[0] & 2) != 0;
    const std::string piece(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::string content;
    content.reserve(piece.size() * repeats);
    for (size_t i = 0; i < repeats; ++i)
        content += piece;
    std::string package = compress(content, gzip, level);
    if (data[3] < 128)
        package.resize(package.size() - std::min<size_t>(data[3], package.size()));
    else
        package += compress(piece, gzip, level);
    return package;
}

mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        qgfuzz::fail("cannot stat " + path);
    return st.st_mode & 07777;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!wxInitialize())
        qgfuzz::fail("wxInitialize failed");
    // The stream errors go to the toolkit's log; they are expected by the million.
    wxLog::EnableLogging(false);
    qgfuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const std::string bytes = packageFor(data, size);
    const std::string& dir = qgfuzz::scratchDir();
    const std::string package = dir + kPackage;
    const std::string executable = dir + kExecutable;
    qgfuzz::writeFile(package, bytes.data(), bytes.size());
    qgfuzz::writeFile(executable, kOldProgram, sizeof kOldProgram - 1);
    if (::chmod(executable.c_str(), kOldMode) != 0)
        qgfuzz::fail("cannot set the mode of the old program");

    // The progress strip shows how much of the package has been read.
    uint64_t lastDone = 0;
    auto progress = [&](uint64_t done, uint64_t total)
    {
        qgfuzz::require(total == bytes.size(), "the progress total is not the package's size");
        qgfuzz::require(done <= total, "the progress is beyond the package's size");
        qgfuzz::require(done >= lastDone, "the progress went backwards");
        lastDone = done;
    };
    const bool installed = qgtest::InstallPackage(package, dir, kExecutable, progress);

    const std::vector<std::string> expectedNames{kPackage, kExecutable};
    qgfuzz::require(qgfuzz::listDir(dir) == expectedNames,
                    "the unpack left a file behind or removed one");
    qgfuzz::require(qgfuzz::readFile(package) == bytes, "the unpack changed the package");

    std::string reference;
    Stream stream =
        inflateAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reference);
    if (!installed)
    {
        qgfuzz::require(qgfuzz::readFile(executable) == kOldProgram,
                        "a failed unpack changed the old program");
        qgfuzz::require(modeOf(executable) == kOldMode,
                        "a failed unpack changed the old program's mode");
        qgfuzz::require(stream != Stream::Complete || reference.empty(),
                        "a valid package with content was refused");
        return 0;
    }

    qgfuzz::require(modeOf(executable) == 0755, "the new program's mode is not 0755");
    qgfuzz::require(stream != Stream::Broken, "a corrupt or truncated package was installed");
    if (stream == Stream::Complete || stream == Stream::Trailing)
    {
        qgfuzz::require(!reference.empty(), "a package holding nothing was installed");
        qgfuzz::require(qgfuzz::readFile(executable) == reference,
                        "the new program is not what the package decompresses to");
    }
    return 0;
}
