#pragma once

// Unpacking the package as it arrives: a gzip (or zlib) stream decoded with
// ISA-L's inflate straight into the replacement of the main program.

#include "install/replacementfile.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PackageUnpacker
{
public:
    // The result becomes dir + name, with mode, once commit() succeeds; until
    // then it has no name where the file system allows (see ReplacementFile).
    // With signedSize, the unpack fails before it writes a byte past that
    // size, and finish() refuses less: a small package can inflate to
    // gigabytes, and only its publisher knows how big the program is.
    PackageUnpacker(const std::string& dir, const std::string& name, mode_t mode,
                    std::optional<uint64_t> signedSize = std::nullopt);
    ~PackageUnpacker();
    PackageUnpacker(const PackageUnpacker&) = delete;
    PackageUnpacker& operator=(const PackageUnpacker&) = delete;

    // Decodes the next piece of the package. False, for good, once the data is
    // corrupt, goes on after the end of the stream, or cannot be written.
    bool feed(const void* data, size_t size);

    // True when everything fed was exactly one complete stream whose checksum
    // matched, and it unpacked to something.
    bool finish();

    // Puts the unpacked program in place, once check (if any) has passed (see
    // ReplacementFile::commit); call after finish().
    bool commit(const ReplacementFile::Check& check = {});

    // What went wrong, for a diagnostic line.
    const std::string& error() const { return lastError; }
    // It failed because the program could not be written for lack of space:
    // the package itself may be good.
    bool outOfSpace() const { return out.outOfSpace(); }

    uint64_t packageBytes() const { return consumed; }

private:
    bool fail(const std::string& what);
    bool decode(const uint8_t* data, size_t size);

    struct Decoder;
    std::unique_ptr<Decoder> decoder;
    ReplacementFile out;
    uint64_t consumed = 0;
    uint64_t produced = 0;
    std::optional<uint64_t> limit;
    bool finished = false; // the stream's end has been decoded
    std::string lastError;
};
