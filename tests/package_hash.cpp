/*
 * Hashes a package file through a fixed 64 KiB buffer and checks the digest against a signature
 * file. VerifyPackage stops at the first step that fails, and that step fills in the reason.
 */
#include "package_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qgtest
{

bool HashPackageFile(const std::string& path, PackageHash& hash, std::string* why)
{
    auto fail = [why](const char* what)
    {
        if (why)
            *why = std::string(what) + std::strerror(errno);
        return false;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot read the package: ");
    PackageHasher hasher;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;)
    {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal that interrupts the read before any data arrives is no failure; the same read
        // is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return fail("cannot read the package: ");
        }
        if (n == 0)
            break;
        hasher.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    // Assigned only after end of file, so a failed read leaves the caller's hash as it was.
    hash = hasher.finish();
    return true;
}

bool VerifyPackage(const std::string& packagePath, const std::string& signaturePath,
                   const std::string& publicKeyBase64, double expectedVersion, std::string* why)
{
    PackageHash hash{};
    return HashPackageFile(packagePath, hash, why) &&
           VerifyPackageHash(hash, signaturePath, publicKeyBase64, expectedVersion, why);
}

} // namespace qgtest
