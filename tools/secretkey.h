#pragma once

// A minisign secret key, read and decrypted once into locked memory, that
// then makes any number of signatures in minisign's own format. minisign
// derives the key again for every file it signs, and its derivation (scrypt,
// 1 GiB) costs seconds each time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Memory from libsodium's guarded allocator: locked so it is never swapped
// out, and wiped when freed. data() is null when none could be had.
class LockedBytes
{
public:
    explicit LockedBytes(size_t size);
    ~LockedBytes();
    LockedBytes(const LockedBytes&) = delete;
    LockedBytes& operator=(const LockedBytes&) = delete;

    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    unsigned char* data_;
    size_t size_;
};

enum class KeyOutcome
{
    Ready,
    Unreadable,       // the file cannot be opened or read
    Malformed,        // not a minisign secret key file
    UnknownAlgorithm, // a signature, derivation or checksum kind minisign does not make
    NoLockedMemory,   // the system would not lock memory for it
    DerivationFailed, // the key derivation itself failed (out of memory)
    WrongPassword     // the key's checksum does not match once decrypted
};

// The line a person reads, naming the key file.
std::string describe(KeyOutcome outcome, const std::string& keyPath);

class SecretKey
{
public:
    SecretKey();

    // Reads a key file ("minisign -G" makes them). The file's bytes are only
    // ever in locked memory: a key made with -W is not encrypted at all.
    KeyOutcome read(const std::string& path);

    // Whether unlock needs a password ("minisign -G" without -W).
    bool needsPassword() const;

    // Decrypts the key with password (ignored for a key without one) and
    // checks it against the key's own checksum.
    KeyOutcome unlock(const unsigned char* password, size_t passwordSize);

    // The text of a prehashed signature (minisign -S -H) of the data whose
    // BLAKE2b-512 is hash. Only after unlock returned Ready.
    std::string signature(const std::array<unsigned char, 64>& hash,
                          const std::string& untrustedComment,
                          const std::string& trustedComment) const;

private:
    // The decoded key file: algorithms, derivation parameters, then key id,
    // Ed25519 secret key and checksum, encrypted until unlock.
    LockedBytes decoded_;
    bool unlocked_ = false;
};

// The longest comments minisign reads back: its line buffers, less the
// prefix and the newline.
constexpr size_t kMaxUntrustedCommentBytes = 1024 - 1 - 19 - 1;
constexpr size_t kMaxTrustedCommentBytes = 8192 - 1 - 17 - 1;
