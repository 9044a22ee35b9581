#pragma once

// Verifying a package that lies in a file. The updater itself hashes the
// package while it downloads; tests and fuzz targets start from files.

#include "signature.h"

#include <string>

namespace qgtest
{

// BLAKE2b-512 of the file, read in fixed-size pieces.
bool HashPackageFile(const std::string& path, PackageHash& hash, std::string* why);

// VerifyPackageHash for the package at packagePath.
bool VerifyPackage(const std::string& packagePath, const std::string& signaturePath,
                   const std::string& publicKeyBase64, double expectedVersion, std::string* why);

} // namespace qgtest
