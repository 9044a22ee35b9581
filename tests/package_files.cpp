/*
 * Streams a package file through one shared read loop, either into a hasher or into an unpacker.
 * Verification hashes the file first and then checks digest and byte count against the signature.
 * Installation does no verification itself, so a caller that needs it must run it beforehand.
 */
#include "package_files.h"

#include "base/globals.h"
#include "install/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qgtest
{

const char kSignedPackageName[] = "qglatest-linux.gz";

namespace
{

// Reads the whole file in pieces; false with errno set when it cannot.
template <typename Piece> bool readPieces(const std::string& path, size_t pieceSize, Piece piece)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buf(pieceSize);
    for (;;)
    {
        // A read may return less than a full piece. A 150000-byte file in 65536-byte pieces
        // typically arrives as 65536, 65536 and 18928 bytes, then 0 ends the loop.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // close() may overwrite errno, which HashPackageFile turns into its message.
            int err = errno;
            ::close(fd);
            errno = err;
            return n == 0;
        }
        if (!piece(buf.data(), static_cast<size_t>(n)))
            break;
    }
    ::close(fd);
    // Also reached when piece refused data: true means no read error, so the caller must learn of
    // a refusal from its own state.
    return true;
}

} // namespace

bool HashPackageFile(const std::string& path, PackageHash& hash, uint64_t& bytes, std::string* why)
{
    PackageHasher hasher;
    bytes = 0;
    bool read = readPieces(path, 64 * 1024,
                           [&](const uint8_t* data, size_t size)
                           {
                               hasher.update(data, size);
                               bytes += size;
                               return true;
                           });
    if (!read)
    {
        if (why)
            *why = std::string("cannot read the package: ") + std::strerror(errno);
        return false;
    }
    // Set only on success; after a failed read, bytes may hold a partial count while hash is
    // untouched.
    hash = hasher.finish();
    return true;
}

bool VerifyPackage(const std::string& packagePath, const std::string& signaturePath,
                   const std::string& publicKeyBase64, double expectedVersion, std::string* why)
{
    PackageHash hash{};
    uint64_t bytes = 0;
    return HashPackageFile(packagePath, hash, bytes, why) &&
           VerifyPackageHash(hash, bytes, signaturePath, publicKeyBase64, expectedVersion,
                             kSignedPackageName, why);
}

bool InstallPackage(const std::string& package, const std::string& dir, const std::string& name,
                    const ProgressCallback& progress)
{
    struct stat st
    {
    };
    if (::stat(package.c_str(), &st) != 0)
    {
        DiagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    PackageUnpacker unpacker(dir, name, 0755);
    // Odd-sized pieces, so that no stream boundary lines up with a piece.
    bool read =
        readPieces(package, 64 * 1024 + 7,
                   [&](const uint8_t* data, size_t size)
                   {
                       bool ok = unpacker.feed(data, size);
                       // Reported even for a piece that feed refused.
                       if (progress)
                           progress(unpacker.packageBytes(), static_cast<uint64_t>(st.st_size));
                       return ok;
                   });
    if (!read)
    {
        DiagnosticLine("ERROR:  Couldn't open QG zip");
        return false;
    }
    // A refused feed lands here too, so the unpacker's own error is printed. Commit runs only once
    // finish has succeeded.
    if (!unpacker.finish() || !unpacker.commit())
    {
        DiagnosticLine("ERROR:  " + unpacker.error());
        return false;
    }
    return true;
}

} // namespace qgtest
