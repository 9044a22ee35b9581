/*
 * Reads a minisign secret key file, unlocks the key and builds the text of signature files from
 * hashes. The decoded key sits in one locked block, decoded_, which the SecretKey methods address
 * through the offsets below. Calls go in order: read fills the block, needsPassword tells whether
 * a password is wanted, unlock decrypts in place and sets unlocked_, and signature then signs.
 * read and unlock report a KeyOutcome, which describe turns into a message. sodium_init must have
 * succeeded before any of this, as the locked memory comes from libsodium.
 */
#include "secretkey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace
{

// minisign's secret key, as its second line decodes.
constexpr size_t kSigAlg = 0;
constexpr size_t kKdfAlg = 2;
constexpr size_t kChkAlg = 4;
constexpr size_t kSalt = 6;
// With libsodium's 32 byte salt the operations limit is at 38, the memory limit at 46, the key id
// at 54, the secret key at 62 and the checksum at 126. That makes 158 bytes, the last 104 of them
// covered by the derived stream.
constexpr size_t kOpsLimit = kSalt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kMemLimit = kOpsLimit + 8;
constexpr size_t kKeyId = kMemLimit + 8;
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kSecret = kKeyId + kKeyIdBytes;
constexpr size_t kChecksum = kSecret + crypto_sign_SECRETKEYBYTES;
constexpr size_t kChecksumBytes = crypto_generichash_BYTES;
constexpr size_t kKeyBytes = kChecksum + kChecksumBytes;
// What the derivation encrypts: key id, secret key and checksum.
constexpr size_t kEncryptedBytes = kKeyBytes - kKeyId;

// A key file is two short lines; a bigger file is not one.
constexpr size_t kMaxFileBytes = 4096;

// Begins with the most significant byte, p[7], so the result does not depend on the machine's byte
// order: 01 02 followed by six zeros gives 0x0201, or 513.
uint64_t loadLittleEndian(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

std::string base64(const unsigned char* data, size_t size)
{
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

} // namespace

// A failed allocation does not throw: it leaves data_ null and size_ 0, so callers must test
// data(). The initialiser of size_ reads data_, so the class has to declare data_ first.
LockedBytes::LockedBytes(size_t size)
    : data_(static_cast<unsigned char*>(sodium_malloc(size))), size_(data_ ? size : 0)
{
}

LockedBytes::~LockedBytes()
{
    sodium_free(data_); // wipes it first
}

std::string describe(KeyOutcome outcome, const std::string& keyPath)
{
    // Without a default label, a compiler can warn about a KeyOutcome that has no message.
    switch (outcome)
    {
    case KeyOutcome::Ready:
        return "the key " + keyPath + " is ready";
    case KeyOutcome::Unreadable:
        return "cannot read the secret key " + keyPath;
    case KeyOutcome::Malformed:
        return keyPath + " is not a minisign secret key";
    case KeyOutcome::UnknownAlgorithm:
        return keyPath + " is a kind of minisign key this tool does not know";
    case KeyOutcome::NoLockedMemory:
        return "no locked memory for the secret key (see ulimit -l)";
    case KeyOutcome::DerivationFailed:
        return "the key derivation for " + keyPath + " failed (it needs 1 GiB of memory)";
    case KeyOutcome::WrongPassword:
        return "wrong password for the secret key " + keyPath;
    }
    return "unknown outcome";
}

SecretKey::SecretKey() : decoded_(kKeyBytes) {}

KeyOutcome SecretKey::read(const std::string& path)
{
    // Cleared first, since the block is about to be overwritten and signature must not use bytes
    // that unlock has not checked.
    unlocked_ = false;
    // The spare byte tells a full file from one too large: 4096 bytes leave room for the read that
    // finds the end, while byte 4097 fills the buffer and means Malformed. It also keeps read from
    // being asked for 0 bytes, whose result would look like the end.
    LockedBytes text(kMaxFileBytes + 1);
    if (!decoded_.data() || !text.data())
        return KeyOutcome::NoLockedMemory;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return KeyOutcome::Unreadable;
    size_t size = 0;
    for (;;)
    {
        ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return KeyOutcome::Unreadable;
        }
        if (n == 0)
            break;
        size += static_cast<size_t>(n);
        if (size == text.size())
        {
            ::close(fd);
            return KeyOutcome::Malformed;
        }
    }
    ::close(fd);

    // The first line is the untrusted comment, the second the key.
    auto* begin = static_cast<unsigned char*>(std::memchr(text.data(), '\n', size));
    if (!begin)
        return KeyOutcome::Malformed;
    ++begin;
    size_t rest = size - static_cast<size_t>(begin - text.data());
    auto* end = static_cast<unsigned char*>(std::memchr(begin, '\n', rest));
    size_t length = end ? static_cast<size_t>(end - begin) : rest;
    // The decoder is given no characters to ignore, so a \r or space left at the end would make a
    // good key Malformed.
    while (length > 0 && (begin[length - 1] == '\r' || begin[length - 1] == ' '))
        --length;
    size_t decodedSize = 0;
    if (sodium_base642bin(decoded_.data(), decoded_.size(), reinterpret_cast<const char*>(begin),
                          length, nullptr, &decodedSize, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        decodedSize != kKeyBytes)
        return KeyOutcome::Malformed;

    const unsigned char* k = decoded_.data();
    bool scrypt = std::memcmp(k + kKdfAlg, "Sc", 2) == 0;
    bool plain = k[kKdfAlg] == 0 && k[kKdfAlg + 1] == 0;
    if (std::memcmp(k + kSigAlg, "Ed", 2) != 0 || std::memcmp(k + kChkAlg, "B2", 2) != 0 ||
        !(scrypt || plain))
        return KeyOutcome::UnknownAlgorithm;
    return KeyOutcome::Ready;
}

// The derivation id lies before the encrypted range, so the answer is the same before and after
// unlock. Needs a successful read first.
bool SecretKey::needsPassword() const
{
    return std::memcmp(decoded_.data() + kKdfAlg, "Sc", 2) == 0;
}

KeyOutcome SecretKey::unlock(const unsigned char* password, size_t passwordSize)
{
    // Going on would apply the stream a second time and encrypt the key again.
    if (unlocked_)
        return KeyOutcome::Ready;
    unsigned char* k = decoded_.data();
    LockedBytes stream(kEncryptedBytes);
    LockedBytes checksum(kChecksumBytes);
    if (!stream.data() || !checksum.data())
        return KeyOutcome::NoLockedMemory;
    if (needsPassword())
    {
        if (crypto_pwhash_scryptsalsa208sha256(
                stream.data(), stream.size(), reinterpret_cast<const char*>(password), passwordSize,
                k + kSalt, loadLittleEndian(k + kOpsLimit),
                static_cast<size_t>(loadLittleEndian(k + kMemLimit))) != 0)
            return KeyOutcome::DerivationFailed;
    }
    else
    {
        // sodium_malloc does not return zeroed memory. A zero stream makes the XOR below change
        // nothing, so both kinds of key go through the same checks.
        sodium_memzero(stream.data(), stream.size());
    }
    // XOR undoes itself, so one function decrypts and encrypts: 0x5A with stream byte 0x33 becomes
    // 0x69, and 0x69 with 0x33 is 0x5A again.
    auto applyStream = [&]
    {
        for (size_t i = 0; i < kEncryptedBytes; ++i)
            k[kKeyId + i] ^= stream.data()[i];
    };
    applyStream();

    // BLAKE2b-256 of the signature algorithm, key id and secret key.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
    crypto_generichash_update(&state, k + kSigAlg, 2);
    crypto_generichash_update(&state, k + kKeyId, kKeyIdBytes);
    crypto_generichash_update(&state, k + kSecret, crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, checksum.data(), kChecksumBytes);
    // The state has absorbed the secret key and lies on the ordinary stack, so it is wiped by
    // hand.
    sodium_memzero(&state, sizeof state);
    // minisign leaves the checksum of a key without a password zero.
    bool checked = sodium_memcmp(checksum.data(), k + kChecksum, kChecksumBytes) == 0 ||
                   (!needsPassword() && sodium_is_zero(k + kChecksum, kChecksumBytes));
    // And the key's public half must be the one its seed makes, or every
    // signature would be refused.
    if (checked)
    {
        LockedBytes rederived(crypto_sign_SECRETKEYBYTES);
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        checked = rederived.data() &&
                  crypto_sign_seed_keypair(publicKey, rederived.data(), k + kSecret) == 0 &&
                  sodium_memcmp(publicKey, k + kSecret + crypto_sign_SEEDBYTES,
                                crypto_sign_PUBLICKEYBYTES) == 0;
    }
    if (!checked)
    {
        applyStream(); // encrypted again, for another try
        // For a protected key, a damaged file and a wrong password both show up as a failed check,
        // so both give WrongPassword.
        return needsPassword() ? KeyOutcome::WrongPassword : KeyOutcome::Malformed;
    }
    unlocked_ = true;
    return KeyOutcome::Ready;
}

std::string SecretKey::signature(const std::array<unsigned char, 64>& hash,
                                 const std::string& untrustedComment,
                                 const std::string& trustedComment) const
{
    if (!unlocked_)
        return {};
    const unsigned char* k = decoded_.data();
    // "ED": the signature is over the file's BLAKE2b-512, not the file.
    unsigned char line[2 + kKeyIdBytes + crypto_sign_BYTES] = {'E', 'D'};
    // The key id tells a verifier which public key the signature belongs to. The line is 2 + 8 +
    // 64 = 74 bytes, or 100 characters in base64.
    std::memcpy(line + 2, k + kKeyId, kKeyIdBytes);
    unsigned char* fileSignature = line + 2 + kKeyIdBytes;
    crypto_sign_detached(fileSignature, nullptr, hash.data(), hash.size(), k + kSecret);

    // The global signature binds the trusted comment to the file's.
    std::vector<unsigned char> signedComment(fileSignature, fileSignature + crypto_sign_BYTES);
    signedComment.insert(signedComment.end(), trustedComment.begin(), trustedComment.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, signedComment.data(), signedComment.size(), k + kSecret);

    // Neither signature covers the untrusted comment, so changing it leaves the file valid, while
    // a changed trusted comment breaks the global signature.
    return "untrusted comment: " + untrustedComment + "\n" + base64(line, sizeof line) + "\n" +
           "trusted comment: " + trustedComment + "\n" + base64(global, sizeof global) + "\n";
}
