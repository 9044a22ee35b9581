#pragma once

// TEST ONLY. Makes minisign-format keys and signatures with libsodium, so the
// signature checks can be exercised case by case without the minisign tool.
// Every key here is generated at run time and thrown away with the test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qgtest
{

// A throwaway Ed25519 key pair, tagged with a minisign key id.
struct TestSigningKey
{
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 32> publicKey{};
    std::array<uint8_t, 64> secretKey{}; // libsodium's seed || public key form

    // The base64 line of minisign.pub.
    std::string publicKeyBase64() const;
    // The whole minisign.pub text, for the minisign tool.
    std::string publicKeyFile() const;
};

// A fresh key pair with a random key id.
TestSigningKey generateTestSigningKey();

enum class TestSignatureForm
{
    Prehashed, // "ED": signs the BLAKE2b-512 of the data
    Legacy     // "Ed": signs the data itself
};

struct TestSignOptions
{
    TestSignatureForm form = TestSignatureForm::Prehashed;
    std::string trustedComment = "version=1";
    std::string untrustedComment = "test signature, not a release key";
    // Stamped into the signature instead of the signing key's own id.
    std::optional<std::array<uint8_t, 8>> keyIdOverride;
};

// The text of a .minisig file for data.
std::string makeTestSignature(const std::string& data, const TestSigningKey& key,
                              const TestSignOptions& options = {});

// BLAKE2b-512 of data in hex, as signatures state a program's digest
// ("exe-blake2b=").
std::string blake2bHex(const std::string& data);

// Signs the file at filePath and writes the signature to signaturePath.
void writeTestSignature(const std::string& filePath, const std::string& signaturePath,
                        const TestSigningKey& key, const TestSignOptions& options = {});

} // namespace qgtest
