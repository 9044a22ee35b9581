#pragma once

// Packages that lie in files. The updater itself hashes and unpacks the package
// while it downloads; tests and fuzz targets start from files.

#include "trust/signature.h"
#include "net/transfer.h"

#include <string>

namespace qgtest
{

// The name the signatures of test releases state in "file=".
extern const char kSignedPackageName[];

// BLAKE2b-512 of the file and its size, read in fixed-size pieces.
bool HashPackageFile(const std::string& path, PackageHash& hash, uint64_t& bytes, std::string* why);

// VerifyPackageHash for the package at packagePath, as a release of
// kSignedPackageName.
bool VerifyPackage(const std::string& packagePath, const std::string& signaturePath,
                   const std::string& publicKeyBase64, double expectedVersion, std::string* why);

// Unpacks the package file into dir + name with mode 0755 through the
// updater's PackageUnpacker, fed in pieces as a download would. Writes a
// diagnostic line on failure. Progress is bytes of the package consumed.
bool InstallPackage(const std::string& package, const std::string& dir, const std::string& name,
                    const ProgressCallback& progress = {});

} // namespace qgtest
