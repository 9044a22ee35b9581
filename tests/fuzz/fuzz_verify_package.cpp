// The signature check is what stands between the update server and the user's
// machine. Both ways of making it run on every input and must agree:
// VerifyPackage, which reads the package, and VerifyPackageHash with a hash
// fed to PackageHasher in pieces, as the download does.
//
// The key pair is made at start-up and lives only in this process, so no input
// can carry a valid signature by it: an input that verifies is a forgery. The
// harness also signs inputs itself, to reach the checks behind the Ed25519
// verification (trusted comment, version) and to check that a genuine
// signature is neither refused nor still accepted after any change.
//
// Input: byte 0 selects the mode, bytes 1-2 (little endian) and 3 say where
// and how to tamper (byte 3 also sets the size of the pieces hashed), then up
// to the first NUL a text, after it the package.
//   mode 0: the text is the whole .minisig file; it must be refused.
//   mode 1: the text is the trusted comment of a genuine signature, which must
//           verify exactly when it states a single version, and only for it.
//   mode 2: as 1, then one byte of the package or of a signed line is changed;
//           it must be refused.

#include "fuzz_support.h"
#include "package_files.h"
#include "trust/signature.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The id of the throwaway key that signed the mode 0 seeds in the corpus.
// Giving this run's key the same id lets those seeds pass the key-id check
// and reach the signature verification itself, the check a forgery has to beat.
constexpr std::array<uint8_t, 8> kSeedKeyId{0x60, 0x20, 0xc7, 0xa6, 0x0c, 0xd9, 0x25, 0x7b};

const char kUntrustedLine[] = "untrusted comment: signed by the fuzzer's throwaway key\n";

std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey;
std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secretKey;
std::string publicKeyBase64;
std::string packagePath;
std::string signaturePath;

std::array<uint8_t, crypto_sign_BYTES> sign(const uint8_t* data, size_t size)
{
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, data, size, secretKey.data());
    return sig;
}

// A prehashed minisign signature of package with the given trusted comment.
std::string genuineSignature(const std::string& package, const std::string& comment)
{
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(package.data()),
                       package.size(), nullptr, 0);
    std::array<uint8_t, crypto_sign_BYTES> fileSig = sign(hash.data(), hash.size());

    std::vector<uint8_t> line{'E', 'D'};
    line.insert(line.end(), kSeedKeyId.begin(), kSeedKeyId.end());
    line.insert(line.end(), fileSig.begin(), fileSig.end());

    std::vector<uint8_t> signedComment(fileSig.begin(), fileSig.end());
    signedComment.insert(signedComment.end(), comment.begin(), comment.end());
    std::array<uint8_t, crypto_sign_BYTES> globalSig =
        sign(signedComment.data(), signedComment.size());

    return kUntrustedLine + qgfuzz::base64(line) + "\ntrusted comment: " + comment + "\n" +
           qgfuzz::base64(std::vector<uint8_t>(globalSig.begin(), globalSig.end())) + "\n";
}

bool verify(const std::string& package, const std::string& signature, double expected, size_t piece,
            std::string& why)
{
    qgfuzz::writeFile(packagePath, package.data(), package.size());
    qgfuzz::writeFile(signaturePath, signature.data(), signature.size());
    why.clear();
    const bool verified =
        qgtest::VerifyPackage(packagePath, signaturePath, publicKeyBase64, expected, &why);
    if (!verified)
        qgfuzz::require(!why.empty(), "a refused package comes without a reason");

    PackageHasher hasher;
    for (size_t at = 0; at < package.size(); at += piece)
        hasher.update(package.data() + at, std::min(piece, package.size() - at));
    const PackageHash hash = hasher.finish();
    PackageHash whole{};
    crypto_generichash(whole.data(), whole.size(), reinterpret_cast<const uint8_t*>(package.data()),
                       package.size(), nullptr, 0);
    qgfuzz::require(hash == whole, "hashing in pieces gives another hash than hashing at once");

    std::string whyHash;
    const bool verifiedHash =
        VerifyPackageHash(hash, package.size(), signaturePath, publicKeyBase64, expected,
                          qgtest::kSignedPackageName, &whyHash);
    qgfuzz::require(verifiedHash == verified,
                    "VerifyPackage and VerifyPackageHash disagree on the same package");
    if (!verifiedHash)
        qgfuzz::require(!whyHash.empty(), "a refused package hash comes without a reason");
    return verified;
}

// What a single line of trusted comment can hold; anything else makes the
// signature file malformed.
bool fitsOneLine(const std::string& comment)
{
    return comment.size() <= 8192 && comment.find_first_of("\r\n") == std::string::npos;
}

// Whether a blank-separated word of text starts with prefix, as the trusted
// comment's words are read.
bool hasWordStarting(const std::string& text, const std::string& prefix)
{
    std::istringstream words(text);
    std::string word;
    while (words >> word)
        if (word.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (sodium_init() < 0)
        qgfuzz::fail("libsodium could not be initialised");
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), kSeedKeyId.begin(), kSeedKeyId.end());
    raw.insert(raw.end(), publicKey.begin(), publicKey.end());
    publicKeyBase64 = qgfuzz::base64(raw);
    packagePath = qgfuzz::scratchDir() + "qglatest.gz";
    signaturePath = qgfuzz::scratchDir() + "qglatest.gz.minisig";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const unsigned mode = data[0] % 3;
    const size_t tamperAt = data[1] | (static_cast<size_t>(data[2]) << 8);
    const uint8_t tamperXor = data[3] ? data[3] : 1;
    const size_t piece = 1 + data[3] % 97;
    const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const size_t nul = rest.find('\0');
    const std::string text = rest.substr(0, nul);
    std::string package = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    std::string why;

    if (mode == 0)
    {
        // The version the forger claims is the one offered, so only the
        // signature can stop it.
        std::optional<MinisignSignature> parsed = ParseSignature(text, nullptr);
        std::optional<double> claimed;
        if (parsed)
            claimed = SignedVersion(parsed->trustedComment);
        if (verify(package, text, claimed.value_or(1.0), piece, why))
            qgfuzz::fail("a signature not made by the key verified");
        return 0;
    }

    // The release's own words follow the fuzzed text, so that a comment
    // stating one version names this package as the publisher's tool would.
    const std::string comment = text + " file=" + qgtest::kSignedPackageName +
                                " size=" + std::to_string(package.size()) + " exe-size=1";
    std::string signature = genuineSignature(package, comment);
    std::optional<double> stated = SignedVersion(comment);
    const bool wellFormed = fitsOneLine(comment) && stated && !std::isnan(*stated) &&
                            !package.empty() && !hasWordStarting(text, "file=") &&
                            !hasWordStarting(text, "size=") && !hasWordStarting(text, "exe-size=");

    if (mode == 1)
    {
        bool verified = verify(package, signature, stated.value_or(1.0), piece, why);
        if (wellFormed && !verified)
            qgfuzz::fail("a genuine signature was refused: " + why);
        if (!wellFormed && verified)
            qgfuzz::fail("a signature without a single valid version verified");
        // Neighbours on both sides: an offered version just above or just
        // below the signed one is another release.
        for (double toward : {HUGE_VAL, -HUGE_VAL})
            if (wellFormed &&
                verify(package, signature, std::nextafter(*stated, toward), piece, why))
                qgfuzz::fail("a signature verified for a version it does not state");
        return 0;
    }

    // Everything after the untrusted comment is covered by the signatures.
    const size_t signedFrom = signature.find('\n') + 1;
    const size_t signedBytes = signature.size() - signedFrom + package.size();
    const size_t at = tamperAt % signedBytes;
    // The key differs from run to run, so a failure is described here rather
    // than left to be reproduced from the input.
    std::string& target = at < package.size() ? package : signature;
    const size_t index = at < package.size() ? at : signedFrom + at - package.size();
    const unsigned before = static_cast<unsigned char>(target[index]);
    target[index] = static_cast<char>(before ^ tamperXor);
    if (verify(package, signature, stated.value_or(1.0), piece, why))
    {
        char change[160];
        std::snprintf(change, sizeof change, "byte %zu of the %s changed from 0x%02x to 0x%02x",
                      index, at < package.size() ? "package" : "signature file", before,
                      before ^ tamperXor);
        qgfuzz::fail(std::string("a tampered signature or package verified: ") + change + "\n" +
                     signature);
    }
    return 0;
}
