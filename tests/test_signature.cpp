// The package signature check: every way a signature can be wrong must be
// refused for the right reason, and signatures from the real minisign tool
// must be understood.

#include "package_files.h"
#include "trust/signature.h"
#include "signing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace qgtest;

// mt19937 produces the same sequence for a given seed on every standard library, so a test that
// passes a fixed seed sees the same bytes on each run and a failure can be repeated. A size of 0
// gives an empty string.
std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// The search resumes after the inserted text, so a replacement may contain what it replaces:
// turning "\n" into "\r\n" ends instead of finding its own newline again. The text to find must
// not be empty, because an empty string matches at every position and the loop would never finish.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The index counts from 0 and the newline is dropped, but a "\r" before it would stay. Callers
// must ask for a line that exists, since the result of getline is not checked.
std::string line(const std::string& text, size_t index)
{
    std::istringstream in(text);
    std::string l;
    for (size_t i = 0; i <= index; ++i)
        std::getline(in, l);
    return l;
}

// A scratch directory; "dir / name" is a path inside it.
struct ScratchDir : TempDir
{
    // Joins without adding a separator, so it relies on path() ending in one.
    std::string operator/(const std::string& name) const { return path() + name; }
};

// An unset PATH is read as an empty list and gives false. Empty entries, which a shell would take
// as the current directory, are skipped.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
    {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// VerifyPackage, one case per way a download can go wrong.

// What the signed packages here unpack to; only the unpack checks it.
const std::string kExeSize = "70000";

// The setting of one download: where the two files go, the key that signs and the key the check is
// told to trust. Creating it writes neither file; a test writes the package first and then signs
// it. The members are initialised in the order they are declared, so dir must stay above the paths
// and publisher above trustedKey.
struct Download
{
    ScratchDir dir;
    std::string package = dir / "qglatest-linux.gz";
    std::string signature = dir / "qglatest-linux.gz.minisig";
    TestSigningKey publisher = qgtest::generateTestSigningKey();
    // Kept apart from publisher so that a case can damage the key handed to the check while the
    // signature stays good.
    std::string trustedKey = publisher.publicKeyBase64();

    // Completes the trusted comment with the words of a release of this
    // package where it leaves them out, unless exact is set.
    void sign(TestSignOptions options, const TestSigningKey* by = nullptr, bool exact = false)
    {
        // The signature covers the package as it is on disk at this moment, so a case that wants a
        // mismatch changes the file after signing. A missing package is signed as empty data.
        const std::string data = fileExists(package) ? readFile(package) : "";
        // With the package of 196613 bytes, "version=2" becomes "version=2 file=qglatest-linux.gz
        // size=196613 exe-size=70000". A case can therefore state just the word it is about, and a
        // refusal is not caused by some other word being absent.
        if (!exact && options.trustedComment.find("file=") == std::string::npos)
            options.trustedComment += " file=qglatest-linux.gz";
        // The leading space in the search matters: "exe-size=" also contains "size=", and without
        // the space a comment with only the executable's size would be taken to state the package
        // size too.
        if (!exact && options.trustedComment.find(" size=") == std::string::npos)
            options.trustedComment += " size=" + std::to_string(data.size());
        if (!exact && options.trustedComment.find("exe-size=") == std::string::npos)
            options.trustedComment += " exe-size=" + kExeSize;
        // Signing with another key leaves trustedKey as it was, which is how a case gets a
        // well-formed signature from the wrong signer.
        writeFile(signature, qgtest::makeTestSignature(data, by ? *by : publisher, options));
    }
    // For cases about a missing, repeated or wrong word: sign() would otherwise fill in the very
    // word the case leaves out.
    void signExactly(const std::string& trusted)
    {
        TestSignOptions options;
        options.trustedComment = trusted;
        sign(options, nullptr, true);
    }
    // Measured from the file on disk, so the package has to be written before a comment is built
    // from it.
    std::string size() const { return std::to_string(readFile(package).size()); }
};

// Everything but the trusted comment keeps its default, including the prehashed form; a case
// changes further options on the returned value.
TestSignOptions commented(const std::string& trusted)
{
    TestSignOptions options;
    options.trustedComment = trusted;
    return options;
}

// One row of the table below. The last field has a default, so only rows that need the package
// itself have to set it.
struct VerifyCase
{
    std::string name;
    // Runs after the package has been written and before the check, and may change both files and
    // the key the check will use.
    std::function<void(Download&)> prepare;
    double offered;
    bool accepted;
    std::string why; // expected start of the reason when refused
    // Refused only by the package itself: the signature alone passes the
    // checks made before the package is fetched.
    bool needsThePackage = false;
};

// googletest prints a parameter through this operator, so a failure shows the case's name instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const VerifyCase& c)
{
    return out << c.name;
}

class VerifyPackageTest : public testing::TestWithParam<VerifyCase>
{
};

TEST_P(VerifyPackageTest, AcceptsOnlyGoodSignatures)
{
    // Each case gets its own directory, key and package, so nothing one case damages can reach
    // another. The order is fixed: write the package, let the case sign and damage things, then
    // check.
    const VerifyCase& c = GetParam();
    Download setup;
    // Bigger than the hashing buffer and not a multiple of it, so the stream
    // hashing has to get the pieces right.
    writeFile(setup.package, randomBytes(3 * 64 * 1024 + 5, 7));
    c.prepare(setup);

    // A starting value that no expected reason begins with, so a refusal that forgets to set its
    // reason fails the prefix check below.
    std::string why = "untouched";
    bool ok = VerifyPackage(setup.package, setup.signature, setup.trustedKey, c.offered, &why);
    EXPECT_EQ(ok, c.accepted) << why;
    if (!c.accepted)
    {
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the message may hold details that the table does not spell out.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << "reason was: " << why;
        // A signature refused on its own costs no download of the package.
        std::string upfront;
        // Repeats the check with only the signature, the key and the offered version. A wrong
        // version must already fail here, while a package that was altered or is missing must pass
        // here and fail only in VerifyPackage.
        EXPECT_EQ(CheckReleaseSignature(setup.signature, setup.trustedKey, c.offered,
                                        "qglatest-linux.gz", &upfront)
                      .has_value(),
                  c.needsThePackage)
            << (c.needsThePackage ? "refused before the package was fetched: "
                                  : "the package would be downloaded first; ")
            << upfront;
    }
}

// The names become test names, so they must be unique and made of letters, digits and underscores.
// Most refused rows break one thing and keep the rest valid, so the expected reason shows which
// check caught it.
const VerifyCase kVerifyCases[] = {
    {"ValidPrehashed", [](Download& s) { s.sign(commented("version=2 file=qglatest-linux.gz")); },
     2, true, ""},
    {"VersionComparedAsNumber", [](Download& s) { s.sign(commented("version=2.0")); }, 2, true, ""},
    {"CrLfLineEndings",
     [](Download& s)
     {
         // Covers two things at once: a tab separates words as well as a space does, and the order
         // of the words is free.
         s.sign(commented("file=qglatest-linux.gz\tversion=2"));
         // Only the line ends change after signing. Acceptance shows that the "\r" is not counted
         // as part of the signed trusted comment.
         writeFile(s.signature, replaceAll(readFile(s.signature), "\n", "\r\n"));
     },
     2, true, ""},
    {"LegacyRefused",
     [](Download& s)
     {
         // The key, the comment and the package are all right here, so the form alone must cause
         // the refusal.
         TestSignOptions o = commented("version=2");
         o.form = TestSignatureForm::Legacy;
         s.sign(o);
     },
     2, false, "legacy signature format refused"},
    {"NoSignatureFile", [](Download&) {}, 2, false, "cannot read the signature file"},
    {"NoPackage",
     [](Download& s)
     {
         // Signing has to come first because it reads the package; the signature left behind is
         // valid and states the true size.
         s.sign(commented("version=2"));
         std::filesystem::remove(s.package);
     },
     2, false, "cannot read the package", true},
    {"AnotherKey",
     [](Download& s)
     {
         TestSigningKey other = qgtest::generateTestSigningKey();
         s.sign(commented("version=2"), &other);
     },
     2, false, "signature was made by another key"},
    {"SameKeyIdDifferentKey",
     [](Download& s)
     {
         // With the publisher's key id copied, the comparison of ids passes and the cryptographic
         // check has to catch it. The signature over the trusted comment is tested before the
         // package, hence a reason that speaks of the comment.
         TestSigningKey impostor = qgtest::generateTestSigningKey();
         impostor.keyId = s.publisher.keyId;
         s.sign(commented("version=2"), &impostor);
     },
     2, false, "trusted comment was tampered with"},
    {"TamperedPackage",
     [](Download& s)
     {
         s.sign(commented("version=2"));
         std::string data = readFile(s.package);
         // One flipped bit leaves the length at 196613, so the size comparison passes and only the
         // hash can tell. The byte at 98306 lies in the second 64 KiB of the file, away from both
         // ends.
         data[data.size() / 2] ^= 0x01;
         writeFile(s.package, data);
     },
     2, false, "package does not match its signature", true},
    {"TamperedTrustedComment",
     [](Download& s)
     {
         // The edited comment states exactly the version on offer, so comparing versions would
         // find nothing wrong; only the signature over the comment reveals the change.
         s.sign(commented("version=1"));
         writeFile(s.signature, replaceAll(readFile(s.signature), "trusted comment: version=1",
                                           "trusted comment: version=2"));
     },
     2, false, "trusted comment was tampered with"},
    {"WrongSignedVersion", [](Download& s) { s.sign(commented("version=1.5")); }, 2, false,
     "signed version 1.5 is not the offered version 2"},
    // A signed newer release offered as an older one is another release too.
    {"SignedVersionAboveOffered", [](Download& s) { s.sign(commented("version=2.5")); }, 2, false,
     "signed version 2.5 is not the offered version 2"},
    {"NoSignedVersion",
     [](Download& s) { s.sign(commented("timestamp:1700000000\tfile:qglatest-linux.gz")); }, 2,
     false, "signature does not state a single version"},
    // The release's file and size are part of what is signed: a signature for
    // another file of the same release, or for another build, must not do.
    {"NoFileWord",
     [](Download& s) { s.signExactly("version=2 size=" + s.size() + " exe-size=" + kExeSize); }, 2,
     false, "signature does not state a single file"},
    {"AnotherFile",
     [](Download& s) {
         // The stated size is that of the real package, so the file name is the only thing that
         // differs.
         s.signExactly("version=2 file=qglatest-win.gz size=" + s.size() + " exe-size=" + kExeSize);
     },
     2, false, "signature is for the file qglatest-win.gz, not qglatest-linux.gz"},
    {"TwoFileWords",
     [](Download& s)
     {
         // The right name comes first, so a reader that stopped at the first match would accept
         // this. A repeated word must be refused, not resolved.
         s.signExactly("version=2 file=qglatest-linux.gz file=x size=" + s.size() +
                       " exe-size=" + kExeSize);
     },
     2, false, "signature does not state a single file"},
    {"NoSizeWord",
     [](Download& s) { s.signExactly("version=2 file=qglatest-linux.gz exe-size=" + kExeSize); }, 2,
     false, "signature does not state a single package size"},
    {"SizeNotANumber",
     [](Download& s)
     { s.signExactly("version=2 file=qglatest-linux.gz size=1e6 exe-size=" + kExeSize); },
     2, false, "signature does not state a single package size"},
    {"AnotherSize",
     [](Download& s)
     { s.signExactly("version=2 file=qglatest-linux.gz size=196612 exe-size=" + kExeSize); },
     2, false, "package is 196613 bytes, signed size is 196612", true},
    // Without the program's size, a small package could inflate until the
    // install directory is full.
    {"NoExeSizeWord",
     [](Download& s) { s.signExactly("version=2 file=qglatest-linux.gz size=" + s.size()); }, 2,
     false, "signature does not state a single executable size"},
    {"ExeSizeNotANumber",
     [](Download& s)
     { s.signExactly("version=2 file=qglatest-linux.gz size=" + s.size() + " exe-size=-1"); },
     2, false, "signature does not state a single executable size"},
    {"TwoExeSizeWords",
     [](Download& s)
     {
         // The two values differ and the expected one comes last, so taking either the first or
         // the last would hide the contradiction.
         s.signExactly("version=2 file=qglatest-linux.gz size=" + s.size() +
                       " exe-size=5 exe-size=" + kExeSize);
     },
     2, false, "signature does not state a single executable size"},
    {"GarbageSignatureFile", [](Download& s) { writeFile(s.signature, randomBytes(300, 3)); }, 2,
     false, "signature file is malformed"},
    {"OversizedSignatureFile",
     [](Download& s)
     {
         s.sign(commented("version=2"));
         // Adds 1 MiB of newlines behind a valid signature. Every signed byte is intact, yet the
         // file must still be refused as malformed.
         writeFile(s.signature, readFile(s.signature) + std::string(1 << 20, '\n'));
     },
     2, false, "signature file is malformed"},
    {"MalformedPublicKey",
     [](Download& s)
     {
         s.sign(commented("version=2"));
         // Dropping four base64 characters removes three bytes, leaving 39 of the key's 42. The
         // signature stays good, so the reason has to come from the key.
         s.trustedKey = s.trustedKey.substr(0, s.trustedKey.size() - 4);
     },
     2, false, "public key is malformed"},
};

// The last argument names each test after its row instead of its index, so adding a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Signature, VerifyPackageTest, testing::ValuesIn(kVerifyCases),
                         [](const testing::TestParamInfo<VerifyCase>& info)
                         { return info.param.name; });

// Only the untrusted comment may change; any other single byte must break it.
TEST(VerifyPackageMutation, EverySignedByteMatters)
{
    Download setup;
    writeFile(setup.package, randomBytes(1000, 11));
    setup.sign(commented("version=4 file=qglatest-linux.gz"));
    const std::string good = readFile(setup.signature);
    // Offset of the second line. The first line holds the untrusted comment, which no signature
    // covers.
    const size_t signedStart = good.find('\n') + 1;

    std::string why;
    for (size_t i = 0; i < good.size(); ++i)
    {
        // Starts from the good text each time, so exactly one byte differs in every round.
        std::string bad = good;
        bad[i] ^= 0x01;
        writeFile(setup.signature, bad);
        bool ok = VerifyPackage(setup.package, setup.signature, setup.trustedKey, 4, &why);
        // The prefix takes bytes 0 to 18 and must stay intact, as must the newline that ends the
        // line, at signedStart - 1. With the text "abc" the newline is byte 22 and signedStart is
        // 23, so only bytes 19 to 21 may change. The final newline of the file counts among the
        // bytes that matter.
        bool inUntrustedText = i >= 19 && i + 1 < signedStart; // after "untrusted comment: "
        EXPECT_EQ(ok, inUntrustedText) << "byte " << i << " changed; " << why;
    }
}

TEST(VerifyPackageMutation, RandomInputNeverAccepted)
{
    // The package is never signed here, so any acceptance would be wrong whatever the bytes happen
    // to be.
    Download setup;
    writeFile(setup.package, "x");
    std::mt19937 gen(5);
    std::string why;
    for (unsigned round = 0; round < 300; ++round)
    {
        // Emptied in every round, so the last expectation proves that this refusal gave a reason
        // and not that an earlier one did.
        why.clear();
        // Signature-shaped garbage gets further into the parser than noise.
        std::string text = "untrusted comment: x\n" + randomBytes(gen() % 120, round) +
                           "\ntrusted comment: " + randomBytes(gen() % 40, round + 1) + "\n" +
                           randomBytes(gen() % 100, round + 2) + "\n";
        // Odd rounds use the shaped text and even rounds plain noise of up to 399 bytes, which may
        // also be empty.
        writeFile(setup.signature, round % 2 ? text : randomBytes(gen() % 400, round));
        EXPECT_FALSE(VerifyPackage(setup.package, setup.signature, setup.trustedKey, 1, &why))
            << "round " << round;
        EXPECT_FALSE(why.empty());
    }
}

// ---------------------------------------------------------------------------
// Parsing.

TEST(BackgroundHasherTest, SameHashWhateverThePieces)
{
    // Pieces that straddle the hand-over blocks, several blocks' worth, and nothing.
    for (size_t size : {size_t(0), size_t(1), size_t(5) * 1024 * 1024 + 12345})
    {
        const std::string data = randomBytes(size, 11);
        // Hashes everything in one call, as the value that the piecewise hashing has to reproduce.
        PackageHasher reference;
        reference.update(data.data(), data.size());
        BackgroundHasher background;
        // 7919 is prime, so the pieces do not line up with round block sizes. The largest size,
        // 5255225 bytes, makes 663 full pieces and a last one of 4928. For size 0 the loop does
        // not run, and finish() must still give the hash of empty data.
        for (size_t at = 0; at < data.size(); at += 7919)
            background.update(data.data() + at, std::min<size_t>(7919, data.size() - at));
        EXPECT_EQ(background.finish(), reference.finish()) << size;
    }
}

TEST(ParseSignature, ReadsTheFields)
{
    TestSigningKey key = qgtest::generateTestSigningKey();
    // The parser reads both forms and only reports which one it found; refusing the legacy form is
    // left to the release check.
    for (TestSignatureForm form : {TestSignatureForm::Prehashed, TestSignatureForm::Legacy})
    {
        TestSignOptions options = commented("version=7 file=a b  c");
        options.form = form;
        std::string why;
        auto sig = ParseSignature(qgtest::makeTestSignature("data", key, options), &why);
        ASSERT_TRUE(sig) << why;
        EXPECT_EQ(sig->prehashed, form == TestSignatureForm::Prehashed);
        EXPECT_EQ(sig->keyId, key.keyId);
        // The comment must come back unchanged, double space included, because it is the exact
        // text that was signed.
        EXPECT_EQ(sig->trustedComment, "version=7 file=a b  c");
    }
}

TEST(ParseSignature, LineEndingsAndLimits)
{
    TestSigningKey key = qgtest::generateTestSigningKey();
    const std::string good = qgtest::makeTestSignature("data", key, commented("version=1"));
    // "version=1 " is 10 characters long, so 8182 more make a comment of exactly 8192, the longest
    // allowed. The next one has 8193 and must be refused.
    const std::string longComment = qgtest::makeTestSignature(
        "data", key, commented("version=1 " + std::string(8192 - 10, 'x')));
    const std::string tooLongComment = qgtest::makeTestSignature(
        "data", key, commented("version=1 " + std::string(8192 - 9, 'x')));
    const std::string sigLine = line(good, 1);
    const std::string globalLine = line(good, 3);

    // Most rows edit one place of a good signature. "three lines" searches back from before the
    // final newline, so it cuts off the whole fourth line. "nul byte" passes the length 11 (nine
    // characters, the nul and "x"), because a string built from the bare literal would stop at the
    // nul.
    struct Case
    {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"lf", good, true},
        {"crlf", replaceAll(good, "\n", "\r\n"), true},
        {"no final newline", good.substr(0, good.size() - 1), true},
        {"blank line at end", good + "\n", true},
        {"longest comment", longComment, true},
        {"comment too long", tooLongComment, false},
        {"empty", "", false},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), false},
        {"text after fourth line", good + "extra\n", false},
        {"no untrusted comment prefix", replaceAll(good, "untrusted comment: ", "comment: "),
         false},
        {"no trusted comment prefix", replaceAll(good, "trusted comment: ", "trusted comment:"),
         false},
        {"signature line not base64", replaceAll(good, sigLine, "!" + sigLine.substr(1)), false},
        {"signature line short", replaceAll(good, sigLine, sigLine.substr(0, sigLine.size() - 4)),
         false},
        {"signature line long", replaceAll(good, sigLine, sigLine + "AAAA"), false},
        {"signature line unpadded", replaceAll(good, sigLine, sigLine.substr(0, 99)), false},
        {"unknown algorithm", replaceAll(good, sigLine, "RV" + sigLine.substr(2)), false},
        {"global signature short",
         replaceAll(good, globalLine, globalLine.substr(0, globalLine.size() - 4)), false},
        {"trailing blank after base64", replaceAll(good, globalLine, globalLine + " "), false},
        {"lone carriage return", replaceAll(good, "version=1", "version=1\rx"), false},
        {"nul byte", replaceAll(good, "version=1", std::string("version=1\0x", 11)), false},
        {"base64 lines swapped",
         line(good, 0) + "\n" + globalLine + "\n" + line(good, 2) + "\n" + sigLine + "\n", false},
    };
    for (const Case& c : cases)
    {
        std::string why;
        auto sig = ParseSignature(c.text, &why);
        EXPECT_EQ(sig.has_value(), c.accepted) << c.name << ": " << why;
        if (!c.accepted)
        {
            // Every parse failure shares this prefix, so callers can match on it whatever the
            // detail that follows.
            EXPECT_EQ(why.rfind("signature file is malformed: ", 0), 0u) << c.name << ": " << why;
        }
    }
}

TEST(ParsePublicKey, AcceptsMinisignKeysOnly)
{
    TestSigningKey key = qgtest::generateTestSigningKey();
    const std::string b64 = key.publicKeyBase64();
    std::string why;
    // Blanks and line ends around the key are tolerated; a blank inside it is not, as the list
    // below shows.
    for (const std::string& text : {b64, b64 + "\n", "  " + b64 + "\r\n"})
    {
        auto parsed = ParsePublicKey(text, &why);
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->keyId, key.keyId);
        EXPECT_EQ(parsed->key, key.publicKey);
    }

    // The key has to be bare base64: the text of a public key file, with its comment line on top,
    // is refused as well.
    const std::string bad[] = {
        "",
        " \n",
        "not a key",
        b64.substr(0, b64.size() - 4), // 39 bytes
        b64 + "AAAA",                  // 45 bytes
        "RX" + b64.substr(2),          // algorithm "Et"
        b64.substr(0, 20) + " " + b64.substr(20),
        "untrusted comment: x\n" + b64,
        // libsodium alone would read a high byte as "/".
        b64.substr(0, 10) + "\xe3" + b64.substr(11),
    };
    for (const std::string& text : bad)
    {
        EXPECT_FALSE(ParsePublicKey(text, &why)) << text;
        EXPECT_EQ(why.rfind("public key is malformed: ", 0), 0u) << why;
    }
}

TEST(SignedVersion, ReadsOneWholeNumber)
{
    // The word must start with exactly "version=" in lower case, appear once and be a plain
    // decimal number to its end. "1e999" is refused because it does not fit a double, and "0x10"
    // because hexadecimal does not count. The accepted values are exact in binary, so they can be
    // compared with ==.
    struct Case
    {
        const char* comment;
        std::optional<double> version;
    } cases[] = {
        {"version=2.5", 2.5},
        {"timestamp:1700000000\tfile:x version=3", 3},
        {"file=qglatest-linux.gz   version=10 ", 10},
        {"version=+1.25", 1.25},
        {"version=2.5x", std::nullopt},
        {"version=", std::nullopt},
        {"version=1.2.3", std::nullopt},
        {"version=1e999", std::nullopt},
        {"version=0x10", std::nullopt},
        {"myversion=2", std::nullopt},
        {"Version=2", std::nullopt},
        {"version =2", std::nullopt},
        {"version=1 version=2", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing optionals checks both whether a version was found and which one.
    for (const Case& c : cases)
        EXPECT_EQ(SignedVersion(c.comment), c.version) << '"' << c.comment << '"';
}

TEST(SignedExecutable, ReadsOneHashAndOneSize)
{
    // A hash is 64 bytes, written as 128 hexadecimal digits. The rows with 127 and 129 digits test
    // either side of that length.
    const std::string hash(128, 'a');
    const std::string other = "0123456789abcdef" + std::string(112, '0');
    struct Case
    {
        std::string comment;
        bool accepted;
        const char* why; // part of the refusal
    } cases[] = {
        {"version=2 exe-blake2b=" + hash + " exe-size=1234 size=9", true, ""},
        {"exe-size=7 file=x exe-blake2b=" + other, true, ""},
        {"version=2 exe-size=1234", false, "executable hash"},
        {"exe-blake2b=" + hash.substr(1) + " exe-size=1", false, "executable hash"},
        {"exe-blake2b=" + hash + "a exe-size=1", false, "executable hash"},
        // b2sum's spelling only: one text per hash.
        {"exe-blake2b=" + std::string(128, 'A') + " exe-size=1", false, "executable hash"},
        {"exe-blake2b=" + hash + " exe-blake2b=" + other + " exe-size=1", false, "executable hash"},
        {"exe-blake2b=" + hash, false, "executable size"},
        {"exe-blake2b=" + hash + " exe-size=0", false, "executable size"},
        {"exe-blake2b=" + hash + " exe-size=-5", false, "executable size"},
        {"exe-blake2b=" + hash + " exe-size=1 exe-size=1", false, "executable size"},
        // size= is the signed file's, not the executable's.
        {"exe-blake2b=" + hash + " size=5", false, "executable size"},
    };
    for (const Case& c : cases)
    {
        std::string why;
        // The comment is read on its own here, with no signature involved, so callers must have
        // checked it before relying on the result.
        std::optional<SignedExecutable> exe = SignedExecutableOf(c.comment, &why);
        EXPECT_EQ(exe.has_value(), c.accepted) << c.comment;
        if (!c.accepted)
        {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.comment << ": " << why;
        }
    }
    // The reason pointer may be null when the caller does not want it. The digits begin
    // 0123456789abcdef, so byte 0 is 0x01, byte 7 is 0xef and the rest are zero, which catches
    // swapped digits or reversed bytes.
    std::optional<SignedExecutable> exe =
        SignedExecutableOf("exe-size=7 exe-blake2b=" + other, nullptr);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->size, 7u);
    EXPECT_EQ(exe->hash[0], 0x01);
    EXPECT_EQ(exe->hash[7], 0xef);
    EXPECT_EQ(exe->hash[63], 0x00);
}

TEST(SignedUpdater, OptionalButStrictOnceStated)
{
    const std::string hash(128, 'b');
    // There are three outcomes, not two. Both words valid gives a value; neither word gives no
    // value and no reason; one missing, repeated or invalid gives no value and a reason. A caller
    // has to look at the reason to tell an absent updater from a badly stated one.
    struct Case
    {
        std::string comment;
        bool stated;
        bool refused; // a reason is given
    } cases[] = {
        // Releases before updaters were shipped.
        {"version=2 file=qglatest-linux.gz size=9 exe-size=12", false, false},
        {"version=2 updater-blake2b=" + hash + " updater-size=77", true, false},
        {"updater-size=77 exe-size=5 updater-blake2b=" + hash, true, false},
        // The executable's words are not the updater's.
        {"exe-blake2b=" + hash + " exe-size=77", false, false},
        {"updater-blake2b=" + hash, false, true},
        {"updater-size=77", false, true},
        {"updater-blake2b=" + hash + " updater-size=0", false, true},
        {"updater-blake2b=" + hash.substr(2) + " updater-size=77", false, true},
        {"updater-blake2b=" + hash + " updater-size=77 updater-size=78", false, true},
        {"updater-blake2b=" + hash + " updater-blake2b=" + hash + " updater-size=77", false, true},
    };
    for (const Case& c : cases)
    {
        // Must be emptied by the call unless the words are refused, since the check below takes
        // any text left in it as a refusal.
        std::string why = "untouched";
        std::optional<SignedExecutable> updater = SignedUpdaterOf(c.comment, &why);
        EXPECT_EQ(updater.has_value(), c.stated) << c.comment;
        EXPECT_EQ(!why.empty(), c.refused) << c.comment << ": " << why;
        if (updater)
        {
            // One of the accepted comments also says exe-size=5, so 77 shows that the two sizes
            // are not mixed up.
            EXPECT_EQ(updater->size, 77u);
            EXPECT_EQ(updater->hash[0], 0xbb);
        }
    }
}

// A build may trust several keys while one takes over from another: any of
// them may have signed, and the package must match the key that did.
TEST(TrustedKeyList, AnyListedKeyAndOnlyThose)
{
    const TestSigningKey a = generateTestSigningKey();
    const TestSigningKey b = generateTestSigningKey();
    const TestSigningKey stranger = generateTestSigningKey();
    const std::string package = randomBytes(1000, 3);
    // Written out in full because the text goes straight to the check, without Download::sign() to
    // add words; size=1000 has to equal the length of the package above.
    const std::string comment = "version=2 file=qglatest-linux.gz size=1000 exe-size=5";
    PackageHasher hasher;
    hasher.update(package.data(), package.size());
    const PackageHash hash = hasher.finish();
    const std::string A = a.publicKeyBase64(), B = b.publicKeyBase64();
    TestSignOptions bForged = commented(comment);
    bForged.keyIdOverride = b.keyId; // a's signature under b's key id

    // The key id in the signature picks the one key to check with. In "ListedIdOtherListed" the
    // real signer is on the list too, yet the signature names the other key and is refused. A
    // broken or empty entry refuses the whole list, even when a good entry signed, and the reason
    // counts entries from 1.
    struct Case
    {
        std::string name;
        const TestSigningKey* signer;
        TestSignOptions options;
        std::string keys;
        const char* why; // empty when accepted
    } cases[] = {
        {"OnlyKey", &a, commented(comment), A, ""},
        {"FirstOfTwo", &a, commented(comment), A + ";" + B, ""},
        {"SecondOfTwo", &b, commented(comment), A + ";" + B, ""},
        {"ListedWithBlanks", &b, commented(comment), A + ";\n" + B + "\n", ""},
        {"NotListed", &b, commented(comment), A, "signature was made by another key"},
        {"NeitherListed", &stranger, commented(comment), A + ";" + B,
         "signature was made by another key"},
        {"ListedIdWrongKey", &a, bForged, B, "trusted comment was tampered with"},
        {"ListedIdOtherListed", &a, bForged, B + ";" + A, "trusted comment was tampered with"},
        // Everything else as strict as with one key.
        {"StrictComment", &b, commented("version=3 file=qglatest-linux.gz size=1000 exe-size=5"),
         A + ";" + B, "signed version 3 is not the offered version 2"},
        {"EmptyEntry", &a, commented(comment), A + ";", "public key 2 of the list: public key is"},
        {"LeadingEmpty", &a, commented(comment), ";" + A, "public key 1 of the list"},
        {"BrokenSecond", &a, commented(comment), A + ";RWxyz", "public key 2 of the list"},
        {"EmptyList", &a, commented(comment), "", "public key is malformed"},
    };
    for (const Case& c : cases)
    {
        std::string why;
        // Sees only the signature text; the package is compared afterwards, through the release
        // this returns.
        std::optional<ReleaseSignature> release = CheckReleaseSignatureText(
            makeTestSignature(package, *c.signer, c.options), c.keys, 2, "qglatest-linux.gz", &why);
        if (std::string(c.why).empty())
        {
            // Stops the test on failure, because the next lines use the release.
            ASSERT_TRUE(release) << c.name << ": " << why;
            EXPECT_TRUE(release->matches(hash, package.size(), &why)) << c.name << ": " << why;
            PackageHash other = hash;
            // One changed bit with the size unchanged, so it is the hash that must make matches()
            // fail.
            other[5] ^= 1;
            EXPECT_FALSE(release->matches(other, package.size(), &why)) << c.name;
        }
        else
        {
            EXPECT_FALSE(release) << c.name;
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
        }
    }
}

// ---------------------------------------------------------------------------
// Agreement with the real minisign tool, both ways.

class RealMinisign : public testing::Test
{
protected:
    // A skip or a failed assertion here also keeps the test body from running, so the tests can
    // rely on the package, both key files and publicKey being there.
    void SetUp() override
    {
        if (!onPath("minisign"))
            GTEST_SKIP() << "minisign is not installed";
        writeFile(package, randomBytes(5 * 64 * 1024 + 17, 13));
        // -G makes a key pair and -W leaves the secret key without a password, so the tool does
        // not stop to ask for one.
        ASSERT_EQ(minisign({"-G", "-W", "-p", dir / "key.pub", "-s", dir / "key.sec"}), 0)
            << readFile(log);
        // The first line of the key file is a comment and the second is the key. ParsePublicKey
        // accepts only the bare key.
        publicKey = line(readFile(dir / "key.pub"), 1);
    }

    // Puts the program name in front of the arguments, which are taken by value so the caller's
    // list is untouched. The output goes to the log, which the assertions print when a command
    // fails.
    int minisign(std::vector<std::string> args)
    {
        args.insert(args.begin(), "minisign");
        return runCommand(args, log);
    }

    // Declared first because the paths below are built from it.
    ScratchDir dir;
    std::string log = dir / "minisign.log";
    std::string package = dir / "qglatest-linux.gz";
    std::string signature = dir / "qglatest-linux.gz.minisig";
    std::string publicKey;
};

TEST_F(RealMinisign, ItsPrehashedSignatureVerifies)
{
    // Neither -H nor -l is given, so this relies on the tool prehashing by default. The trusted
    // comment states every word the check asks for, since the tool does not add them.
    ASSERT_EQ(minisign({"-S", "-s", dir / "key.sec", "-m", package, "-x", signature, "-t",
                        "version=3 file=qglatest-linux.gz size=" +
                            std::to_string(readFile(package).size()) + " exe-size=" + kExeSize}),
              0)
        << readFile(log);
    std::string why;
    EXPECT_TRUE(VerifyPackage(package, signature, publicKey, 3, &why)) << why;
    // The version really came from its trusted comment.
    EXPECT_FALSE(VerifyPackage(package, signature, publicKey, 4, &why));
    EXPECT_EQ(why, "signed version 3 is not the offered version 4");
}

TEST_F(RealMinisign, ItsLegacySignatureIsRefused)
{
    // Differs from the test above only by -l, which asks the tool for the legacy form.
    ASSERT_EQ(minisign({"-S", "-l", "-s", dir / "key.sec", "-m", package, "-x", signature, "-t",
                        "version=3 file=qglatest-linux.gz size=" +
                            std::to_string(readFile(package).size()) + " exe-size=" + kExeSize}),
              0)
        << readFile(log);
    std::string why;
    // Refused from the signature alone, before any of the package is fetched.
    EXPECT_FALSE(CheckReleaseSignature(signature, publicKey, 3, "qglatest-linux.gz", &why));
    EXPECT_EQ(why, "legacy signature format refused");
    EXPECT_FALSE(VerifyPackage(package, signature, publicKey, 3, &why));
}

// Keeps the test helper honest: what it makes is what minisign accepts.
TEST_F(RealMinisign, AcceptsOurTestSignatures)
{
    TestSigningKey key = qgtest::generateTestSigningKey();
    // The version alone is enough here, because minisign verifies the trusted comment as text and
    // gives its words no meaning.
    qgtest::writeTestSignature(package, signature, key, commented("version=3"));
    // -H makes the tool insist on the prehashed form, and -P takes the key from the command line
    // instead of a file.
    EXPECT_EQ(minisign({"-V", "-H", "-P", key.publicKeyBase64(), "-m", package, "-x", signature}),
              0)
        << readFile(log);

    // Replaces the key file from SetUp with that of the test key, so that -p below names the key
    // that made this signature.
    writeFile(dir / "key.pub", key.publicKeyFile());
    std::string data = readFile(package);
    // The signature file is left alone, so the changed package is what the tool has to reject.
    data[0] ^= 0x01;
    writeFile(package, data);
    EXPECT_NE(minisign({"-V", "-H", "-p", dir / "key.pub", "-m", package, "-x", signature}), 0);
}

} // namespace
