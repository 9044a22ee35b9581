// TEST ONLY: see signing.h.

#include "signing.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace qgtest
{
namespace
{

std::string base64(const uint8_t* data, size_t size)
{
    // The length macro counts the terminating NUL that sodium_bin2base64 writes: 42 bytes need 57
    // characters here, and 56 remain after the resize.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::array<uint8_t, 64> sign(const uint8_t* data, size_t size, const TestSigningKey& key)
{
    std::array<uint8_t, 64> sig{};
    // The length output can be null because a detached Ed25519 signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, data, size, key.secretKey.data());
    return sig;
}

void requireSodium()
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is an error and repeated calls are fine.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

} // namespace

std::string TestSigningKey::publicKeyBase64() const
{
    // Two algorithm bytes, the 8-byte key id and the 32-byte key make 42 bytes, which encode to 56
    // characters without padding.
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), keyId.begin(), keyId.end());
    raw.insert(raw.end(), publicKey.begin(), publicKey.end());
    return base64(raw.data(), raw.size());
}

std::string TestSigningKey::publicKeyFile() const
{
    return "untrusted comment: test public key\n" + publicKeyBase64() + "\n";
}

TestSigningKey generateTestSigningKey()
{
    requireSodium();
    TestSigningKey key;
    crypto_sign_keypair(key.publicKey.data(), key.secretKey.data());
    randombytes_buf(key.keyId.data(), key.keyId.size());
    return key;
}

std::string makeTestSignature(const std::string& data, const TestSigningKey& key,
                              const TestSignOptions& options)
{
    requireSodium();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    std::array<uint8_t, 64> fileSig{};
    std::vector<uint8_t> line{'E', 'd'};
    if (options.form == TestSignatureForm::Prehashed)
    {
        // The second letter tells a verifier whether the signature covers the data or its 64-byte
        // hash, so it must change together with what is signed below.
        line[1] = 'D';
        std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
        fileSig = sign(hash.data(), hash.size(), key);
    }
    else
    {
        fileSig = sign(bytes, data.size(), key);
    }
    // An override changes only the id written out. The signature is still made with key, which
    // gives a valid signature under a foreign id.
    const auto& id = options.keyIdOverride ? *options.keyIdOverride : key.keyId;
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), fileSig.begin(), fileSig.end());

    // The second signature covers the raw 64 bytes of the first one followed by the trusted
    // comment's text, without its "trusted comment: " prefix or newline. The untrusted comment is
    // covered by neither signature.
    std::vector<uint8_t> commented(fileSig.begin(), fileSig.end());
    commented.insert(commented.end(), options.trustedComment.begin(), options.trustedComment.end());
    std::array<uint8_t, 64> globalSig = sign(commented.data(), commented.size(), key);

    return "untrusted comment: " + options.untrustedComment + "\n" +
           base64(line.data(), line.size()) + "\n" + "trusted comment: " + options.trustedComment +
           "\n" + base64(globalSig.data(), globalSig.size()) + "\n";
}

void writeTestSignature(const std::string& filePath, const std::string& signaturePath,
                        const TestSigningKey& key, const TestSignOptions& options)
{
    std::ifstream in(filePath, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + filePath);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(signaturePath, std::ios::binary | std::ios::trunc);
    out << makeTestSignature(data, key, options);
    // Flushing here brings write errors out while they can still be thrown; the stream's
    // destructor would drop them.
    if (!out.flush())
        throw std::runtime_error("cannot write " + signaturePath);
}

std::string blake2bHex(const std::string& data)
{
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    // Two digits a byte plus the NUL: 129 characters for the 64-byte hash.
    char hex[2 * sizeof hash + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

} // namespace qgtest
