#include "trust/signature.h"

#include "install/localfile.h"
#include "base/text.h"
#include "base/version.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include <sodium.h>

namespace
{

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
const char kVersionKey[] = "version=";
const char kFileKey[] = "file=";
const char kSizeKey[] = "size=";
const char kExeHashKey[] = "exe-blake2b=";
const char kExeSizeKey[] = "exe-size=";
const char kUpdaterHashKey[] = "updater-blake2b=";
const char kUpdaterSizeKey[] = "updater-size=";
const char kSourceHashKey[] = "src-blake2b=";
const char kSourceSizeKey[] = "src-size=";
const char kRolloutStartKey[] = "rollout-start=";
const char kRolloutDurationKey[] = "rollout-duration=";
const char kPackageSizeKey[] = "package-size=";

// A real signature file is four short lines; anything much bigger is not one,
// and refusing it early keeps a hostile server from making us read a huge file.
constexpr size_t kMaxCommentBytes = 8192;
constexpr size_t kMaxSignatureFileBytes = 4 * kMaxCommentBytes;

// The background hasher takes data in blocks of this size, and the downloader
// waits once this many are queued. A few hundred KiB are enough to keep both
// cores busy, and keep the peak memory of a large update what a small one needs.
constexpr size_t kHandOverBytes = 256 * 1024;
constexpr size_t kMaxWaitingBlocks = 3;

constexpr size_t kAlgBytes = 2;
constexpr size_t kPublicKeyBytes = kAlgBytes + 8 + 32;
constexpr size_t kSignatureLineBytes = kAlgBytes + 8 + 64;

void setWhy(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
}

// Decodes standard padded base64 that must fill exactly `expected` bytes; no
// whitespace or trailing text is tolerated.
bool decodeExact(const std::string& text, size_t expected, std::vector<uint8_t>& out)
{
    // One spare byte, so that too long an input decodes (and is then refused
    // by length) rather than failing for lack of room.
    // libsodium 1.0.18 decodes any byte above 0x7f as "/", so two different
    // files would carry the same valid signature: only the alphabet passes.
    if (text.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string::npos)
        return false;
    out.assign(expected + 1, 0);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    if (end != text.data() + text.size() || len != expected)
        return false;
    out.resize(len);
    return true;
}

bool cryptoReady(std::string* why)
{
    if (sodium_init() < 0)
    {
        setWhy(why, "the cryptography library could not be initialised");
        return false;
    }
    return true;
}

std::string errnoText(int err)
{
    return std::strerror(err);
}

// Splits at "\n", taking a "\r" before it as part of the line ending. A final
// line ending is optional.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t nl = text.find('\n', start);
        size_t stop = nl == std::string::npos ? text.size() : nl;
        size_t lineEnd = stop;
        if (nl != std::string::npos && lineEnd > start && text[lineEnd - 1] == '\r')
            --lineEnd;
        lines.push_back(text.substr(start, lineEnd - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

// The signature file's own checks, done before any pass over the package.
std::optional<MinisignSignature> readSignature(const std::string& text, std::string* why)
{
    if (text.size() > kMaxSignatureFileBytes)
    {
        setWhy(why, "signature file is malformed: it is too large");
        return std::nullopt;
    }
    std::optional<MinisignSignature> sig = ParseSignature(text, why);
    if (!sig)
        return std::nullopt;

    // Signing the whole file rather than its hash needs it all in memory, and
    // our publisher never makes such signatures.
    if (!sig->prehashed)
    {
        setWhy(why, "legacy signature format refused");
        return std::nullopt;
    }
    return sig;
}

// The trusted key that made the signature's global signature. The key id
// only picks the candidates: it is not secret, and two keys may share one.
std::optional<MinisignPublicKey> signingKey(const MinisignSignature& sig,
                                            const std::vector<MinisignPublicKey>& keys,
                                            std::string* why)
{
    std::vector<uint8_t> signedComment(sig.signature.begin(), sig.signature.end());
    signedComment.insert(signedComment.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    bool known = false;
    for (const MinisignPublicKey& key : keys)
    {
        if (sig.keyId != key.keyId)
            continue;
        known = true;
        if (crypto_sign_verify_detached(sig.globalSignature.data(), signedComment.data(),
                                        signedComment.size(), key.key.data()) == 0)
            return key;
    }
    setWhy(why, known ? "trusted comment was tampered with" : "signature was made by another key");
    return std::nullopt;
}

// The value of the one word of the trusted comment that starts with key, as
// in "file=qglatest-linux.gz". Nothing if no word does or more than one does:
// two values in one comment is a publishing mistake, and guessing which one
// was meant could install the wrong release.
std::optional<std::string> signedWord(const std::string& trustedComment, const char* key)
{
    std::istringstream words(trustedComment);
    words.imbue(std::locale::classic());
    std::optional<std::string> found;
    std::string word;
    while (words >> word)
    {
        if (!StartsWith(word, key))
            continue;
        if (found)
            return std::nullopt;
        found = word.substr(std::strlen(key));
    }
    return found;
}

// Whether any word of the trusted comment starts with key.
bool hasWord(const std::string& trustedComment, const char* key)
{
    std::istringstream words(trustedComment);
    words.imbue(std::locale::classic());
    std::string word;
    while (words >> word)
        if (StartsWith(word, key))
            return true;
    return false;
}

// A size as publish-release writes it: decimal digits only. A package is
// never empty, and 0 would leave the download unbounded.
std::optional<uint64_t> parseSize(const std::string& text)
{
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t size = std::stoull(text);
    if (size == 0)
        return std::nullopt;
    return size;
}

// Lower-case hex only, as b2sum writes it: one spelling per hash.
bool parseHexHash(const std::string& text, PackageHash& out)
{
    if (text.size() != 2 * out.size() ||
        text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

} // namespace

struct PackageHasher::State
{
    crypto_generichash_state hash;
};

PackageHasher::PackageHasher() : state(std::make_unique<State>())
{
    // Picks the fastest implementation for this processor; cheap after the first call.
    if (sodium_init() < 0)
        std::abort();
    static_assert(std::tuple_size<PackageHash>::value == crypto_generichash_BYTES_MAX);
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageHasher::~PackageHasher() = default;

void PackageHasher::update(const void* data, size_t size)
{
    crypto_generichash_update(&state->hash, static_cast<const unsigned char*>(data),
                              static_cast<unsigned long long>(size));
}

PackageHash PackageHasher::finish()
{
    PackageHash hash{};
    crypto_generichash_final(&state->hash, hash.data(), hash.size());
    return hash;
}

struct BackgroundHasher::Shared
{
    PackageHasher hasher;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> waiting;
    std::vector<uint8_t> filling;
    bool finished = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            changed.wait(lock, [this] { return !waiting.empty() || finished; });
            if (waiting.empty())
                return;
            std::vector<uint8_t> block = std::move(waiting.front());
            waiting.pop_front();
            changed.notify_all(); // room for the producer again
            lock.unlock();
            hasher.update(block.data(), block.size());
            lock.lock();
        }
    }

    void handOver(std::unique_lock<std::mutex>& lock)
    {
        changed.wait(lock, [this] { return waiting.size() < kMaxWaitingBlocks; });
        waiting.push_back(std::move(filling));
        filling = {};
        filling.reserve(kHandOverBytes);
        changed.notify_all();
    }
};

BackgroundHasher::BackgroundHasher() : shared(std::make_unique<Shared>())
{
    shared->filling.reserve(kHandOverBytes);
    shared->thread = std::thread([s = shared.get()] { s->run(); });
}

BackgroundHasher::~BackgroundHasher()
{
    if (shared->thread.joinable())
        finish();
}

void BackgroundHasher::update(const void* data, size_t size)
{
    // Whole blocks only, so the two threads meet once per MiB, not per read.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0)
    {
        size_t n = std::min(size, kHandOverBytes - shared->filling.size());
        shared->filling.insert(shared->filling.end(), p, p + n);
        p += n;
        size -= n;
        if (shared->filling.size() == kHandOverBytes)
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->handOver(lock);
        }
    }
}

PackageHash BackgroundHasher::finish()
{
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (!shared->filling.empty())
            shared->handOver(lock);
        shared->finished = true;
        shared->changed.notify_all();
    }
    shared->thread.join();
    return shared->hasher.finish();
}

std::optional<MinisignPublicKey> ParsePublicKey(const std::string& base64, std::string* why)
{
    if (!cryptoReady(why))
        return std::nullopt;
    // The key is usually pasted from minisign.pub, so surrounding blanks and a
    // line ending are forgiven; nothing else is.
    const char* blanks = " \t\r\n";
    size_t first = base64.find_first_not_of(blanks);
    if (first == std::string::npos)
    {
        setWhy(why, "public key is malformed: it is empty");
        return std::nullopt;
    }
    std::string trimmed = base64.substr(first, base64.find_last_not_of(blanks) - first + 1);

    std::vector<uint8_t> raw;
    if (!decodeExact(trimmed, kPublicKeyBytes, raw))
    {
        setWhy(why, "public key is malformed: it is not " + std::to_string(kPublicKeyBytes) +
                        " bytes of base64");
        return std::nullopt;
    }
    if (raw[0] != 'E' || raw[1] != 'd')
    {
        setWhy(why, "public key is malformed: it is not an Ed25519 key");
        return std::nullopt;
    }
    MinisignPublicKey key;
    std::copy_n(raw.begin() + kAlgBytes, key.keyId.size(), key.keyId.begin());
    std::copy_n(raw.begin() + kAlgBytes + key.keyId.size(), key.key.size(), key.key.begin());
    return key;
}

std::optional<std::vector<MinisignPublicKey>> ParsePublicKeys(const std::string& list,
                                                              std::string* why)
{
    std::vector<MinisignPublicKey> keys;
    size_t start = 0;
    for (;;)
    {
        const size_t end = list.find(';', start);
        std::string one = list.substr(start, end == std::string::npos ? end : end - start);
        std::optional<MinisignPublicKey> key = ParsePublicKey(one, why);
        if (!key)
        {
            // An empty or broken entry is a mistake in the build's settings:
            // trusting the rest would hide it until the rotation needs it.
            if (why && list.find(';') != std::string::npos)
                *why = "public key " + std::to_string(keys.size() + 1) + " of the list: " + *why;
            return std::nullopt;
        }
        keys.push_back(*key);
        if (end == std::string::npos)
            return keys;
        start = end + 1;
    }
}

std::optional<MinisignSignature> ParseSignature(const std::string& text, std::string* why)
{
    if (!cryptoReady(why))
        return std::nullopt;
    auto malformed = [why](const std::string& reason)
    {
        setWhy(why, "signature file is malformed: " + reason);
        return std::nullopt;
    };
    if (text.size() > kMaxSignatureFileBytes)
        return malformed("it is too large");
    // C tools would stop reading a comment at a NUL, so a comment containing
    // one could read differently to them and to us.
    if (text.find('\0') != std::string::npos)
        return malformed("it contains a NUL byte");

    std::vector<std::string> lines = splitLines(text);
    if (lines.size() < 4)
        return malformed("it has " + std::to_string(lines.size()) + " lines instead of 4");
    for (size_t i = 4; i < lines.size(); ++i)
    {
        if (!lines[i].empty())
            return malformed("it has text after the fourth line");
    }
    for (size_t i = 0; i < 4; ++i)
    {
        if (lines[i].size() > kMaxCommentBytes + sizeof kUntrustedPrefix)
            return malformed("line " + std::to_string(i + 1) + " is too long");
        // A lone "\r" inside a line means the line endings are mixed up, and
        // in the trusted comment it would be signed but invisible.
        if (lines[i].find('\r') != std::string::npos)
            return malformed("line " + std::to_string(i + 1) + " contains a carriage return");
    }

    if (!StartsWith(lines[0], kUntrustedPrefix))
        return malformed("the first line is not an untrusted comment");

    std::vector<uint8_t> raw;
    if (!decodeExact(lines[1], kSignatureLineBytes, raw))
        return malformed("the signature line is not " + std::to_string(kSignatureLineBytes) +
                         " bytes of base64");
    MinisignSignature sig;
    if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else
        return malformed("unknown signature algorithm");
    std::copy_n(raw.begin() + kAlgBytes, sig.keyId.size(), sig.keyId.begin());
    std::copy_n(raw.begin() + kAlgBytes + sig.keyId.size(), sig.signature.size(),
                sig.signature.begin());

    if (!StartsWith(lines[2], kTrustedPrefix))
        return malformed("the third line is not a trusted comment");
    sig.trustedComment = lines[2].substr(sizeof kTrustedPrefix - 1);
    if (sig.trustedComment.size() > kMaxCommentBytes)
        return malformed("the trusted comment is too long");

    if (!decodeExact(lines[3], sig.globalSignature.size(), raw))
        return malformed("the comment signature line is not " +
                         std::to_string(sig.globalSignature.size()) + " bytes of base64");
    std::copy(raw.begin(), raw.end(), sig.globalSignature.begin());
    return sig;
}

std::optional<double> SignedVersion(const std::string& trustedComment)
{
    std::optional<std::string> text = signedWord(trustedComment, kVersionKey);
    if (!text)
        return std::nullopt;
    return ParseVersionExactly(*text);
}

namespace
{

// One hash word and one size word, each exactly once and well formed.
std::optional<SignedExecutable> signedProgram(const std::string& trustedComment,
                                              const char* hashKey, const char* sizeKey,
                                              const std::string& what, std::string* why)
{
    SignedExecutable exe;
    std::optional<std::string> hash = signedWord(trustedComment, hashKey);
    if (!hash || !parseHexHash(*hash, exe.hash))
    {
        setWhy(why, "signature does not state a single " + what + " hash");
        return std::nullopt;
    }
    std::optional<std::string> sizeText = signedWord(trustedComment, sizeKey);
    std::optional<uint64_t> size = sizeText ? parseSize(*sizeText) : std::nullopt;
    if (!size)
    {
        setWhy(why, "signature does not state a single " + what + " size");
        return std::nullopt;
    }
    exe.size = *size;
    return exe;
}

} // namespace

std::optional<SignedExecutable> SignedExecutableOf(const std::string& trustedComment,
                                                   std::string* why)
{
    return signedProgram(trustedComment, kExeHashKey, kExeSizeKey, "executable", why);
}

std::optional<SignedExecutable> SignedSourceOf(const std::string& trustedComment, std::string* why)
{
    return signedProgram(trustedComment, kSourceHashKey, kSourceSizeKey, "source program", why);
}

std::optional<SignedExecutable> SignedUpdaterOf(const std::string& trustedComment, std::string* why)
{
    setWhy(why, "");
    // Older releases carry no updater, and older updaters skip these words.
    if (!hasWord(trustedComment, kUpdaterHashKey) && !hasWord(trustedComment, kUpdaterSizeKey))
        return std::nullopt;
    std::optional<std::string> hashText = signedWord(trustedComment, kUpdaterHashKey);
    std::optional<std::string> sizeText = signedWord(trustedComment, kUpdaterSizeKey);
    SignedExecutable updater;
    std::optional<uint64_t> size = sizeText ? parseSize(*sizeText) : std::nullopt;
    if (!hashText || !parseHexHash(*hashText, updater.hash) || !size)
    {
        setWhy(why, "signature does not state a single well-formed updater hash and size");
        return std::nullopt;
    }
    updater.size = *size;
    return updater;
}

std::optional<RolloutSchedule> SignedRolloutOf(const std::string& trustedComment, std::string* why)
{
    setWhy(why, "");
    // Releases published without a rollout carry neither word.
    if (!hasWord(trustedComment, kRolloutStartKey) && !hasWord(trustedComment, kRolloutDurationKey))
        return std::nullopt;
    std::optional<std::string> startText = signedWord(trustedComment, kRolloutStartKey);
    std::optional<std::string> durationText = signedWord(trustedComment, kRolloutDurationKey);
    // Digits only, as for sizes; the start may be 0, the duration may not.
    auto seconds = [](const std::optional<std::string>& text) -> std::optional<int64_t>
    {
        if (!text || text->empty() || text->size() > 18 ||
            text->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return static_cast<int64_t>(std::stoll(*text));
    };
    std::optional<int64_t> start = seconds(startText);
    std::optional<int64_t> duration = seconds(durationText);
    if (!start || !duration || *duration == 0)
    {
        setWhy(why, "rollout schedule is malformed: the signature does not state a single start "
                    "and duration in seconds");
        return std::nullopt;
    }
    if (*duration > kMaxRolloutSeconds)
    {
        setWhy(why, "rollout schedule is malformed: its duration of " + std::to_string(*duration) +
                        " seconds is longer than a year");
        return std::nullopt;
    }
    return RolloutSchedule{*start, *duration};
}

std::optional<uint64_t> SignedPackageSizeOf(const std::string& trustedComment)
{
    const std::optional<std::string> text = signedWord(trustedComment, kPackageSizeKey);
    return text ? parseSize(*text) : std::nullopt;
}

std::optional<ReleaseSignature>
CheckReleaseSignature(const std::string& signaturePath, const std::string& publicKeyBase64,
                      double expectedVersion, const std::string& expectedFile, std::string* why)
{
    std::string text;
    if (!ReadLocalFile(signaturePath, kMaxSignatureFileBytes, text))
    {
        const int err = errno;
        if (err == EFBIG)
            setWhy(why, "signature file is malformed: it is too large");
        else
            setWhy(why, "cannot read the signature file: " + errnoText(err));
        return std::nullopt;
    }
    return CheckReleaseSignatureText(text, publicKeyBase64, expectedVersion, expectedFile, why);
}

bool SignedByAnotherKey(const std::string& text, const std::string& publicKeys)
{
    std::optional<std::vector<MinisignPublicKey>> keys = ParsePublicKeys(publicKeys, nullptr);
    std::optional<MinisignSignature> sig = readSignature(text, nullptr);
    if (!keys || !sig)
        return false;
    return std::none_of(keys->begin(), keys->end(),
                        [&](const MinisignPublicKey& key) { return key.keyId == sig->keyId; });
}

namespace
{

// The checks every signature of a release passes, whatever file it signs:
// format, kind, key, the global signature over the trusted comment, and the
// version it states.
struct CheckedSignature
{
    MinisignPublicKey key;
    MinisignSignature sig;
};

std::optional<CheckedSignature> checkSignature(const std::string& text,
                                               const std::string& publicKeyBase64,
                                               double expectedVersion, std::string* why)
{
    std::optional<std::vector<MinisignPublicKey>> keys = ParsePublicKeys(publicKeyBase64, why);
    if (!keys)
        return std::nullopt;
    std::optional<MinisignSignature> sig = readSignature(text, why);
    if (!sig)
        return std::nullopt;
    // The trusted comment is checked before the package is fetched, so its
    // words can bound the download; only the global signature makes them
    // the publisher's.
    std::optional<MinisignPublicKey> key = signingKey(*sig, *keys, why);
    if (!key)
        return std::nullopt;

    std::optional<double> version = SignedVersion(sig->trustedComment);
    if (!version)
    {
        setWhy(why, "signature does not state a single version");
        return std::nullopt;
    }
    if (!(*version == expectedVersion))
    {
        setWhy(why, "signed version " + FormatVersion(*version) + " is not the offered version " +
                        FormatVersion(expectedVersion));
        return std::nullopt;
    }
    return CheckedSignature{*key, *sig};
}

} // namespace

std::optional<std::string> CheckSignedComment(const std::string& text,
                                              const std::string& publicKeys, double expectedVersion,
                                              std::string* why)
{
    std::optional<CheckedSignature> checked =
        checkSignature(text, publicKeys, expectedVersion, why);
    if (!checked)
        return std::nullopt;
    return checked->sig.trustedComment;
}

std::optional<ReleaseSignature>
CheckReleaseSignatureText(const std::string& text, const std::string& publicKeyBase64,
                          double expectedVersion, const std::string& expectedFile, std::string* why)
{
    std::optional<CheckedSignature> checked =
        checkSignature(text, publicKeyBase64, expectedVersion, why);
    if (!checked)
        return std::nullopt;
    const MinisignPublicKey& key = checked->key;
    const MinisignSignature& sig = checked->sig;
    // Without the file's name, a signature made for another file of the
    // same release would do.
    std::optional<std::string> file = signedWord(sig.trustedComment, kFileKey);
    if (!file)
    {
        setWhy(why, "signature does not state a single file");
        return std::nullopt;
    }
    if (*file != expectedFile)
    {
        setWhy(why, "signature is for the file " + *file + ", not " + expectedFile);
        return std::nullopt;
    }
    std::optional<std::string> sizeText = signedWord(sig.trustedComment, kSizeKey);
    std::optional<uint64_t> size = sizeText ? parseSize(*sizeText) : std::nullopt;
    if (!size)
    {
        setWhy(why, "signature does not state a single package size");
        return std::nullopt;
    }
    // Without it a package no larger than its signed size could still
    // inflate until the install directory's file system is full.
    std::optional<std::string> exeSizeText = signedWord(sig.trustedComment, kExeSizeKey);
    std::optional<uint64_t> exeSize = exeSizeText ? parseSize(*exeSizeText) : std::nullopt;
    if (!exeSize)
    {
        setWhy(why, "signature does not state a single executable size");
        return std::nullopt;
    }
    return ReleaseSignature(key, sig, *size, *exeSize);
}

ReleaseSignature::ReleaseSignature(const MinisignPublicKey& key, const MinisignSignature& sig,
                                   uint64_t size, uint64_t executableSize)
    : key(key), sig(sig), size(size), exeSize(executableSize)
{
}

std::string ReleaseSignature::fileText() const
{
    auto base64 = [](const std::vector<uint8_t>& bytes)
    {
        std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                         '\0');
        sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        text.resize(text.size() - 1); // its terminating NUL
        return text;
    };
    std::vector<uint8_t> line{'E', 'D'};
    line.insert(line.end(), sig.keyId.begin(), sig.keyId.end());
    line.insert(line.end(), sig.signature.begin(), sig.signature.end());
    const std::vector<uint8_t> global(sig.globalSignature.begin(), sig.globalSignature.end());
    return std::string(kUntrustedPrefix) + "kept by the updater\n" + base64(line) + "\n" +
           kTrustedPrefix + sig.trustedComment + "\n" + base64(global) + "\n";
}

bool ReleaseSignature::matches(const PackageHash& hash, uint64_t packageBytes,
                               std::string* why) const
{
    if (packageBytes != size)
    {
        setWhy(why, "package is " + std::to_string(packageBytes) + " bytes, signed size is " +
                        std::to_string(size));
        return false;
    }
    if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                    key.key.data()) != 0)
    {
        setWhy(why, "package does not match its signature");
        return false;
    }
    return true;
}

bool VerifyPackageHash(const PackageHash& packageHash, uint64_t packageBytes,
                       const std::string& signaturePath, const std::string& publicKeyBase64,
                       double expectedVersion, const std::string& expectedFile, std::string* why)
{
    std::optional<ReleaseSignature> release =
        CheckReleaseSignature(signaturePath, publicKeyBase64, expectedVersion, expectedFile, why);
    return release && release->matches(packageHash, packageBytes, why);
}
