#pragma once

// Checks that a downloaded package was signed by the publisher, in minisign's
// format, before anything of it is unpacked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MinisignPublicKey
{
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature
{
    bool prehashed = false; // "ED" (BLAKE2b-512 of the file) rather than legacy "Ed"
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment; // without the "trusted comment: " prefix
    std::array<uint8_t, 64> globalSignature{};
};

// The base64 line of a minisign public key (the second line of minisign.pub);
// blanks and a line ending around it are allowed.
std::optional<MinisignPublicKey> ParsePublicKey(const std::string& base64, std::string* why);

// A list of such keys separated by ";", as a CMake list spells it: a build
// trusts every key of it, so that a new key can take over from the old one.
// Nothing if any entry is not a key.
std::optional<std::vector<MinisignPublicKey>> ParsePublicKeys(const std::string& list,
                                                              std::string* why);

// The text of a .minisig file.
std::optional<MinisignSignature> ParseSignature(const std::string& text, std::string* why);

// The number that follows "version=" among the trusted comment's words. None
// if no word starts with "version=", if more than one does, or if the rest of
// that word is not wholly a number.
std::optional<double> SignedVersion(const std::string& trustedComment);

using PackageHash = std::array<uint8_t, 64>;

// The BLAKE2b-512 hash that a prehashed signature covers, fed piece by piece,
// so a package can be hashed while it downloads instead of read once more.
class PackageHasher
{
public:
    PackageHasher();
    ~PackageHasher();
    PackageHasher(const PackageHasher&) = delete;
    PackageHasher& operator=(const PackageHasher&) = delete;

    void update(const void* data, size_t size);
    // Ends the hash; call once.
    PackageHash finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

// The same hash taken on a thread of its own, so that hashing a download does
// not slow the transfer down. update() copies the data and returns at once
// unless a few MiB are already waiting to be hashed.
class BackgroundHasher
{
public:
    BackgroundHasher();
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    void update(const void* data, size_t size);
    // Waits for everything handed over so far to be hashed; call once.
    PackageHash finish();

private:
    struct Shared;
    std::unique_ptr<Shared> shared;
};

// What a signature file vouches for once its own checks have passed: a package
// of a given size, whose hash must match.
class ReleaseSignature
{
public:
    ReleaseSignature(const MinisignPublicKey& key, const MinisignSignature& sig, uint64_t size,
                     uint64_t executableSize);

    // The package's size in bytes as signed; a download may stop beyond it.
    uint64_t packageSize() const { return size; }
    // The size of the program the package unpacks to, as signed: an unpack
    // that would make more, or ends with less, is not this release.
    uint64_t executableSize() const { return exeSize; }

    // The package's own check: its size and the Ed25519 signature over its
    // BLAKE2b-512 hash.
    bool matches(const PackageHash& hash, uint64_t packageBytes, std::string* why) const;

    // Covered by the global signature once CheckReleaseSignature has passed.
    const std::string& trustedComment() const { return sig.trustedComment; }

    // The signature as a .minisig file's text, which checks as the fetched
    // one did: to keep it for a later run.
    std::string fileText() const;

private:
    MinisignPublicKey key;
    MinisignSignature sig;
    uint64_t size;
    uint64_t exeSize;
};

// What a signature states about the executable a package makes, for a package
// that is put together from pieces rather than unpacked whole: its BLAKE2b-512
// hash and size, from the words "exe-blake2b=<128 hex digits>" and
// "exe-size=<bytes>" of the trusted comment.
struct SignedExecutable
{
    PackageHash hash{};
    uint64_t size = 0;
};

// Nothing, with *why saying so, unless exactly one of each word is there and
// well formed.
std::optional<SignedExecutable> SignedExecutableOf(const std::string& trustedComment,
                                                   std::string* why);

// The updater a release carries, from the words "updater-blake2b=<128 hex
// digits>" and "updater-size=<bytes>" of its package's trusted comment: the
// hash and size of the qgautoupdate executable itself. Nothing with *why empty
// when neither word is there (a release without one); nothing with *why set
// unless exactly one of each is there and well formed.
std::optional<SignedExecutable> SignedUpdaterOf(const std::string& trustedComment,
                                                std::string* why);

// The program a patch applies to, from the words "src-blake2b=<128 hex
// digits>" and "src-size=<bytes>", as strictly.
std::optional<SignedExecutable> SignedSourceOf(const std::string& trustedComment, std::string* why);

// When a release reaches this install, from the words "rollout-start=<seconds
// since the epoch>" and "rollout-duration=<seconds>": a share of the installs
// that grows from none at the start to all once the duration is over.
struct RolloutSchedule
{
    int64_t start = 0;
    int64_t duration = 0; // at least a second, at most kMaxRolloutSeconds
};

// Longer than a year is a publishing mistake, not a plan: such a release
// would hardly reach anyone.
constexpr int64_t kMaxRolloutSeconds = 365 * 24 * 3600;

// Nothing with *why empty when neither word is there (a release every install
// takes at once); nothing with *why set unless exactly one of each is there,
// in decimal digits, with a duration within bounds.
std::optional<RolloutSchedule> SignedRolloutOf(const std::string& trustedComment, std::string* why);

// The size of the release's gzip package, from the word "package-size=<bytes>"
// of its chunked form's trusted comment: what fetching chunks must come
// clearly under to be worth it. Nothing unless exactly one such word is there,
// in decimal digits (releases published before it carry none).
std::optional<uint64_t> SignedPackageSizeOf(const std::string& trustedComment);

// The trusted comment of a signature file's text once the file's format, the
// prehashed kind and the global signature by one of publicKeys (a list, see
// ParsePublicKeys) have passed and its one "version=" is expectedVersion,
// whatever file it signs. On failure *why says which check failed.
std::optional<std::string> CheckSignedComment(const std::string& text,
                                              const std::string& publicKeys, double expectedVersion,
                                              std::string* why);

// Checks a signature file before any of the package is fetched, as
// "minisign -V" would apart from the package itself: the public keys (a list,
// see ParsePublicKeys), the file's format, the prehashed kind (the legacy kind
// is refused), the key id, and the global signature over the trusted comment,
// which one of the listed keys must have made. Then the comment's words: one
// "version=" equal to expectedVersion, one "file=" equal to expectedFile, one
// "size=" with the package's size in bytes and one "exe-size=" with the size
// of the program it makes. On failure *why says which check failed.
std::optional<ReleaseSignature>
CheckReleaseSignature(const std::string& signaturePath, const std::string& publicKeyBase64,
                      double expectedVersion, const std::string& expectedFile, std::string* why);
// The same for a signature file's text.
std::optional<ReleaseSignature> CheckReleaseSignatureText(const std::string& text,
                                                          const std::string& publicKeyBase64,
                                                          double expectedVersion,
                                                          const std::string& expectedFile,
                                                          std::string* why);

// Whether a signature file's text, well formed, was made by a key that is
// none of publicKeys (a list, see ParsePublicKeys): a release signed by a key
// this build does not trust, which no other file of that release can change.
bool SignedByAnotherKey(const std::string& text, const std::string& publicKeys);

// Both steps at once, for a package whose hash and size are known.
bool VerifyPackageHash(const PackageHash& packageHash, uint64_t packageBytes,
                       const std::string& signaturePath, const std::string& publicKeyBase64,
                       double expectedVersion, const std::string& expectedFile, std::string* why);
