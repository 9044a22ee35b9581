// The .minisig file comes from the update server and the public key from the
// build configuration; both parsers must refuse anything that is not exactly
// one canonical encoding, so that the bytes checked are the bytes shown.

#include "fuzz_support.h"
#include "trust/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

template <size_t N> void append(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Rebuilds the base64 line from the parsed fields: two algorithm bytes, the key id, then the
// signature. With an 8-byte id and a 64-byte signature that is 74 bytes, so 100 characters. The
// second letter must follow `prehashed`, or the comparison in checkSignature would fail for one of
// the two kinds.
std::string signatureLine(const MinisignSignature& sig)
{
    std::vector<uint8_t> raw{'E', static_cast<uint8_t>(sig.prehashed ? 'D' : 'd')};
    append(raw, sig.keyId);
    append(raw, sig.signature);
    return qgfuzz::base64(raw);
}

// The line after the first "\n", without the line ending.
std::string secondLine(const std::string& text)
{
    size_t start = text.find('\n');
    if (start == std::string::npos)
        return {};
    ++start;
    size_t stop = text.find('\n', start);
    // Without a second "\n" the count is npos and the line runs to the end of the text. For
    // "a\nb\r\n", start is 2 and stop is 4, which gives "b\r" and, after the next step, "b".
    std::string line = text.substr(start, stop == std::string::npos ? stop : stop - start);
    // A "\r" counts as part of the line ending only before a "\n"; at the very end of the text it
    // stays and makes the comparison fail.
    if (stop != std::string::npos && !line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void checkSignature(const std::string& text)
{
    std::string why;
    std::optional<MinisignSignature> sig = ParseSignature(text, &why);
    if (!sig)
    {
        qgfuzz::require(!why.empty(), "a refused signature comes without a reason");
        return;
    }
    const std::string& comment = sig->trustedComment;
    qgfuzz::require(comment.size() <= 8192, "accepted a trusted comment over 8192 bytes");
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string
    // would end before it.
    qgfuzz::require(comment.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                    "the trusted comment holds a line break or NUL");
    // One encoding per signature: otherwise two different files would carry
    // the same signature.
    const std::string line = signatureLine(*sig);
    qgfuzz::require(secondLine(text) == line, "the signature line is not canonical base64");

    std::vector<uint8_t> global(sig->globalSignature.begin(), sig->globalSignature.end());
    // The untrusted comment is replaced and every line ends in a plain "\n", so the fields
    // compared below must not depend on either.
    const std::string rebuilt = "untrusted comment: rebuilt\n" + line +
                                "\ntrusted comment: " + comment + "\n" + qgfuzz::base64(global) +
                                "\n";
    std::optional<MinisignSignature> again = ParseSignature(rebuilt, nullptr);
    qgfuzz::require(again.has_value(), "a re-encoded signature does not parse");
    qgfuzz::require(again->prehashed == sig->prehashed && again->keyId == sig->keyId &&
                        again->signature == sig->signature &&
                        again->trustedComment == sig->trustedComment &&
                        again->globalSignature == sig->globalSignature,
                    "a re-encoded signature parses differently");
}

void checkPublicKey(const std::string& text)
{
    std::string why;
    std::optional<MinisignPublicKey> key = ParsePublicKey(text, &why);
    if (!key)
    {
        qgfuzz::require(!why.empty(), "a refused public key comes without a reason");
        return;
    }
    std::vector<uint8_t> raw{'E', 'd'};
    append(raw, key->keyId);
    append(raw, key->key);
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    size_t last = text.find_last_not_of(blanks);
    // The npos test has to come first: for a text of nothing but blanks, substr would throw.
    qgfuzz::require(first != std::string::npos &&
                        text.substr(first, last - first + 1) == qgfuzz::base64(raw),
                    "the public key is not canonical base64 between blanks");
}

bool isClassicSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Finds the version a second way, by splitting words by hand and reading the number with strtod.
// Only accepted texts are checked; a refusal passes unexamined.
void checkSignedVersion(const std::string& text)
{
    std::optional<double> version = SignedVersion(text);
    if (!version)
        return;

    std::vector<std::string> versionWords;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && isClassicSpace(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !isClassicSpace(text[i]))
            ++i;
        // The prefix holds no blank, so a match lies wholly within the word and the length below
        // cannot wrap. In "version=1.5 x" the word spans 0 to 11, leaving 3 characters, "1.5".
        if (i > start && text.compare(start, 8, "version=") == 0)
            versionWords.push_back(text.substr(start + 8, i - start - 8));
    }
    // Must precede front(), which is undefined on an empty vector.
    qgfuzz::require(versionWords.size() == 1, "a version was read from other than one word");
    // strtod reads more forms than the stream does (hex, inf, nan), never fewer.
    const std::string& number = versionWords.front();
    qgfuzz::require(number.find('\0') == std::string::npos, "a version number holds a NUL");
    char* end = nullptr;
    double reference = std::strtod(number.c_str(), &end);
    // For an empty word strtod converts nothing and end equals the start, which is also the word's
    // end, hence the separate emptiness test.
    qgfuzz::require(!number.empty() && end == number.c_str() + number.size(),
                    "the version word is not wholly a number");
    // Comparing bytes tells -0.0 from 0.0 and lets a NaN match itself, neither of which == does.
    qgfuzz::require(std::memcmp(&reference, &*version, sizeof reference) == 0,
                    "the signed version differs from what strtod reads");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A return of 1 means already initialised, so only negative values are failures.
    if (sodium_init() < 0)
        qgfuzz::fail("libsodium could not be initialised");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkSignature(text);
    checkPublicKey(text);
    // Takes the raw input as the trusted comment, so SignedVersion also meets line breaks and NULs
    // that checkSignature rules out in a parsed one.
    checkSignedVersion(text);
    return 0;
}
