// Patch updates: the patch applied on its own, within its bounds, and the
// whole run against the loopback server, with each way a patch can be wrong
// falling back to the chunked form or the package.

#include "ways/patch.h"
#include "release_fixture.h"
#include "signing.h"
#include "test_support.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

using namespace qgtest;

namespace
{

// Builds zstd patches between two generated programs and checks how they are applied, first in
// memory and then in complete updates from release 1 to release 2. The in-memory tests send
// makePatch output through apply(), which hands PatchApplier a fixed amount of room with guard
// bytes behind it. The PatchTest fixture works with real files: installOld and publish set up both
// sides, servePatch adds the patch, and run() performs the update, so the setup must come before
// run(). Afterwards the tests judge the installed files, the captured output and the server's
// request log, which shows which form of the release was fetched.
const std::string kDir = "/quorvanegames/selfauto/";
const std::string kRelease = kDir + "2/";
// Patches are named after the version they start from, so this has to agree with the "1" that
// installOld writes as the installed version.
const std::string kPatchPath = kRelease + "from-1.zst";
const std::string kPackagePath = kRelease + "qglatest-linux.gz";
const std::string kChunkedPath = kRelease + "qglatest-linux.zck";

// A program, and its next build: small edits spread over it, and a few
// inserted bytes that shift everything after them.
std::string oldProgram()
{
    // The fixed seed gives the same bytes on every call, so tests can call this again instead of
    // passing the program around.
    return pseudoRandomBytes(400 * 1000, 7);
}

// The result is 400018 bytes: the 400000 of the old program plus 18 inserted ones.
std::string newProgram()
{
    std::string p = oldProgram();
    // Offsets 1000, 38000 and so on up to 371000, eleven changed bytes in all. The xor with a
    // nonzero value guarantees that each one really differs.
    for (size_t at = 1000; at < p.size(); at += 37 * 1000)
        p[at] = static_cast<char>(p[at] ^ 0x21);
    // Everything from offset 200000 on moves by 18 bytes, so a patch that compared equal offsets
    // would find nothing in the second half. It has to find moved data to stay small.
    p.insert(200000, "a new line of code");
    return p;
}

// An aggregate that tests fill by position, as in {27, false}, so the order of the fields matters.
struct PatchOptions
{
    // A power of two: 19 stands for a window of 524288 bytes.
    int windowLog = 0; // 0: what the publisher uses
    // When false, the frame header does not say how much the patch makes, and the applier can find
    // an excess only while decoding.
    bool contentSize = true;
};

// A patch as publish-release makes one, through libzstd.
std::string makePatch(const std::string& source, const std::string& target,
                      const PatchOptions& options = {})
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The old program acts as data preceding the new one, so an unchanged stretch lies about one
    // program length back. The window must reach that far, or the matches are lost and the patch
    // grows.
    const int windowLog =
        options.windowLog ? options.windowLog : PatchWindowLog(source.size(), target.size());
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, options.contentSize ? 1 : 0);
    // Adds a checksum of the decoded content at the end of the frame, which the decoder can
    // compare with what it made.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // The prefix is referenced, not copied, so source must stay alive until the compression below
    // is done. It also applies to a single frame, so it would have to be set again for a second
    // one.
    ZSTD_CCtx_refPrefix(cctx, source.data(), source.size());
    // The bound is large enough for the worst case, so compression cannot fail for lack of room.
    // The string is cut to its real length afterwards.
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, patch.data(), patch.size(), target.data(), target.size());
    ZSTD_freeCCtx(cctx);
    // An EXPECT, because ASSERT needs a function that returns void. On an error the caller gets an
    // empty patch and the test is already marked as failed.
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    patch.resize(ZSTD_isError(n) ? 0 : n);
    return patch;
}

// --- the patch on its own ---------------------------------------------------

struct Applied
{
    bool ok = false;
    std::string out; // the bytes written into the room given, and after it
    uint64_t made = 0;
    PatchApplyError error;
};

// Feeds patch in pieces of 1000 bytes into room for outSize bytes, with
// guard bytes behind it.
Applied apply(const std::string& patch, const std::string& source, size_t outSize, int windowLog)
{
    // The applier is told about outSize alone. The guard lies in the same string, so a write past
    // the room lands in memory the test owns and shows up as a changed byte.
    const size_t guard = 4096;
    Applied a;
    a.out.assign(outSize + guard, '\x5c');
    PatchApplier applier(source.data(), source.size(), a.out.data(), outSize, windowLog);
    a.ok = true;
    // Stops at the first refused piece, so the count and the error read below belong to that
    // refusal.
    for (size_t at = 0; a.ok && at < patch.size(); at += 1000)
        a.ok = applier.feed(patch.data() + at, std::min<size_t>(1000, patch.size() - at));
    a.ok = a.ok && applier.finished();
    a.made = applier.produced();
    a.error = applier.error();
    return a;
}

TEST(PatchApplier, MakesTheNewProgramFromTheOldOne)
{
    const std::string target = newProgram();
    const std::string patch = makePatch(oldProgram(), target);
    EXPECT_LT(patch.size(), target.size() / 100);
    const Applied a = apply(patch, oldProgram(), target.size(),
                            PatchWindowLog(oldProgram().size(), target.size()));
    ASSERT_TRUE(a.ok) << Describe(a.error);
    EXPECT_EQ(a.made, target.size());
    EXPECT_TRUE(a.out.compare(0, target.size(), target) == 0);
}

// A patch that makes more than the room given stops where the room ends:
// told by its frame header before anything is made, or, without a size in
// it, when the room is full, and not a byte is written behind it.
TEST(PatchApplier, NothingIsWrittenPastTheRoomGiven)
{
    const std::string target = newProgram();
    const int window = PatchWindowLog(oldProgram().size(), target.size());
    for (bool contentSize : {true, false})
    {
        SCOPED_TRACE(contentSize ? "size in the frame header" : "no size in the frame header");
        const std::string patch = makePatch(oldProgram(), target, {0, contentSize});
        const size_t room = target.size() - 1000;
        const Applied a = apply(patch, oldProgram(), room, window);
        EXPECT_FALSE(a.ok);
        EXPECT_LE(a.made, room);
        EXPECT_EQ(a.out.find_first_not_of('\x5c', room), std::string::npos)
            << "written past the room given";
        if (contentSize)
        {
            EXPECT_EQ(a.made, 0u);
            EXPECT_EQ(a.error.kind, PatchApplyError::Kind::WrongSize) << Describe(a.error);
            EXPECT_EQ(a.error.makes, target.size());
        }
    }
}

// The window a patch declares bounds what the decoder allocates: more than
// the programs need is refused.
TEST(PatchApplier, RefusesAWindowLargerThanTheProgramsNeed)
{
    const std::string target = newProgram();
    const int window = PatchWindowLog(oldProgram().size(), target.size());
    ASSERT_EQ(window, 19);
    const std::string patch = makePatch(oldProgram(), target, {window + 8, false});
    const Applied refused = apply(patch, oldProgram(), target.size(), window);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.made, 0u);
    EXPECT_EQ(refused.error.kind, PatchApplyError::Kind::Decoder) << Describe(refused.error);
    EXPECT_EQ(refused.error.decoder, ZSTD_error_frameParameter_windowTooLarge);
    // Allowed that much, the same patch works: the limit is what refused it.
    EXPECT_TRUE(apply(patch, oldProgram(), target.size(), window + 8).ok);
}

// The first three cases cover the lower end, an old program larger than the new one, and a size
// that is exactly a power of two: 134217728 is 2^27 and still gets 28, so the window has to be
// larger than the program, not equal to it.
TEST(PatchApplier, WindowCoversTheLargerProgram)
{
    // 10 is the smallest window zstd supports, so tiny programs are raised to it.
    EXPECT_EQ(PatchWindowLog(1, 1), 10);
    EXPECT_EQ(PatchWindowLog(100663296, 100000000), 27); // 96 MiB
    EXPECT_EQ(PatchWindowLog(3, 134217728), 28);
    EXPECT_EQ(PatchFileName(1.5), "from-1.5.zst");
}

// --- a whole run --------------------------------------------------------------

class PatchTest : public ReleaseTest
{
public:
    // Release 2 as publish-release lays it out, but for the patches: the
    // version file, the package and (unless not chunked) the chunked form,
    // with their signatures.
    void publish(const std::string& program, bool chunked = true)
    {
        server.serve(kDir + "qgver.cfg", "2\n");
        servePackage(kPackagePath, program);
        if (!chunked)
            return;

        const uint64_t headerSize =
            makeChunkedForm(program, server.root() + kChunkedPath, scratch.path());
        ASSERT_GT(headerSize, 0u);
        signChunked(kChunkedPath, program, headerSize, "2", "", key);
    }

    // What the patch's signature says, as publish-release writes it.
    static std::string patchComment(const std::string& patch, const std::string& source,
                                    const std::string& target)
    {
        // The src- fields tie the patch to the program it starts from, the exe- fields to its
        // result. They are computed from the arguments, so a test can sign a false statement by
        // passing another source or target than the patch was made with.
        return "version=2 file=from-1.zst size=" + std::to_string(patch.size()) +
               " src-blake2b=" + blake2bHex(source) + " src-size=" + std::to_string(source.size()) +
               " exe-blake2b=" + blake2bHex(target) + " exe-size=" + std::to_string(target.size());
    }

    // signedData: what the signature is made over, when not the patch.
    void servePatch(const std::string& patch, const std::string& comment, const TestSigningKey& by,
                    const std::string* signedData = nullptr)
    {
        // The patch and its signature are served separately, so data, comment, key and signed
        // bytes can each be wrong on their own.
        server.serve(kPatchPath, patch);
        TestSignOptions sign;
        sign.trustedComment = comment;
        server.serve(kPatchPath + ".minisig",
                     makeTestSignature(signedData ? *signedData : patch, by, sign));
    }

    // The ranges the server's replies for path answered, in order.
    std::vector<std::string> ranges(const std::string& path) const
    {
        std::vector<std::string> out;
        for (const Served& s : served(path))
            out.push_back(s.range);
        return out;
    }
    size_t lines(const std::string& text) const
    {
        size_t n = 0;
        for (size_t at = printed.find(text); at != std::string::npos;
             at = printed.find(text, at + 1))
            ++n;
        return n;
    }

    std::string program() const { return readFile(install.path() + "quorvanegamesbrowser"); }
};

TEST_F(PatchTest, FetchesOnlyThePatchAndItsSignature)
{
    const std::string target = newProgram();
    installOld(oldProgram());
    publish(target);
    const std::string patch = makePatch(oldProgram(), target);
    servePatch(patch, patchComment(patch, oldProgram(), target), key);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == target);
    EXPECT_EQ(fileMode(install.path() + "quorvanegamesbrowser") & 0777, 0755u);
    EXPECT_EQ(readFile(install.path() + "qgver-client.cfg"), "2");
    EXPECT_EQ(bytesServed(kPatchPath), patch.size());
    EXPECT_EQ(bytesServed(kChunkedPath), 0u);
    EXPECT_EQ(bytesServed(kPackagePath), 0u);
    ASSERT_TRUE(tried.patch) << printed;
    EXPECT_EQ(tried.patch->result, PatchResult::Installed) << printed;
    // The strip counted the patch's bytes, to its end.
    std::lock_guard<std::mutex> lock(channel.mutex);
    uint64_t total = 0, done = 0;
    for (const ProgressReport& bar : channel.bars)
        if (bar.total > 0)
            total = bar.total, done = bar.done;
    EXPECT_EQ(total, patch.size());
    EXPECT_EQ(done, patch.size());
    // Nothing of the patch is left behind.
    EXPECT_EQ(
        listDir(install.path()),
        (std::vector<std::string>{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

TEST_F(PatchTest, BuildWithoutAKeyAsksForNoPatch)
{
    const std::string target = newProgram();
    installOld(oldProgram());
    publish(target);
    const std::string patch = makePatch(oldProgram(), target);
    servePatch(patch, patchComment(patch, oldProgram(), target), key);
    adjust = [](DownloadThread::Options& o) { o.requireSignature = false; };
    // Where a build without a key looks for the package.
    server.serve(kDir + "qglatest-linux.gz", compress(target));

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == target);
    // Neither file may be requested, although both are there and valid. With no key to check them
    // against, the patch path has to be skipped entirely.
    EXPECT_TRUE(ranges(kPatchPath).empty());
    EXPECT_TRUE(ranges(kPatchPath + ".minisig").empty());
}

// How many pages of the file open at fd are in the page cache.
size_t residentPages(int fd, size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return SIZE_MAX;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    size_t n = 0;
    if (::mincore(p, size, pages.data()) == 0)
        for (unsigned char flags : pages)
            n += flags & 1;
    else
        n = SIZE_MAX;
    ::munmap(p, size);
    return n;
}

// Without a patch for it, the installed program is not read at all: a large
// one would otherwise cost its size in memory on every run (here neither the
// chunked form, which reads it, nor anything else needs it).
TEST_F(PatchTest, WithoutAPatchNothingOfTheInstalledProgramIsRead)
{
    const std::string installed = oldProgram();
    installOld(installed);
    publish(newProgram(), false);
    // Held open: the run renames the new program over it.
    const int fd = ::open((install.path() + "quorvanegamesbrowser").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    if (residentPages(fd, installed.size()) != 0)
    {
        ::close(fd);
        GTEST_SKIP() << "the file system keeps the program's pages in memory (tmpfs?)";
    }

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == newProgram());
    ASSERT_TRUE(tried.patch && tried.patch->failure) << printed;
    EXPECT_EQ(tried.patch->result, PatchResult::Unavailable);
    EXPECT_EQ(tried.patch->failure->kind, PatchFailure::Kind::NoPatch);
    EXPECT_EQ(residentPages(fd, installed.size()), 0u);
    ::close(fd);
}

// A drop halfway through the patch is retried in the same run from where it
// stopped, and the patch still makes the program.
TEST_F(PatchTest, DroppedPatchIsResumedInTheSameRun)
{
    // Less compressible changes, so the patch is large enough to cut.
    std::string target = oldProgram();
    // The old program has nothing that matches these 30000 random bytes, so the patch must carry
    // them nearly in full. The length of the program stays the same.
    target.replace(100000, 30000, pseudoRandomBytes(30000, 99));
    installOld(oldProgram());
    publish(target);
    const std::string patch = makePatch(oldProgram(), target);
    ASSERT_GT(patch.size(), 20000u);
    servePatch(patch, patchComment(patch, oldProgram(), target), key);
    const uint64_t cut = patch.size() / 2;
    // Gives the server a rule like {"<path>": {"mode": "drop", "bytes": 15000, "times": 1}}. With
    // times at 1 the second request goes through.
    server.setRules(R"({")" + kPatchPath + R"(": {"mode": "drop", "bytes": )" +
                    std::to_string(cut) + R"(, "times": 1}})");

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == target);
    EXPECT_NE(printed.find("The transfer broke off; trying again in"), std::string::npos)
        << printed;
    // The first request has no range and the second starts at the cut: for a cut at 15000 that is
    // "bytes=15000-". A restart from zero would show as a second "-".
    EXPECT_EQ(ranges(kPatchPath),
              (std::vector<std::string>{"-", "bytes=" + std::to_string(cut) + "-"}));
    EXPECT_EQ(bytesServed(kPackagePath), 0u);
    EXPECT_EQ(bytesServed(kChunkedPath), 0u);
}

// Every way a patch can be unusable: one line that says why, then the
// chunked form as without patches, and the new program in place.
struct FallbackCase
{
    const char* name;
    // Serves the patch (or not) and changes the install, for the case.
    std::function<void(PatchTest&, const std::string& target)> arrange;
    PatchFailure::Kind why;
    // A patch whose signature is refused is not even asked for.
    bool patchAskedFor = true;
    // For a patch that does not apply: why not, if it matters.
    std::optional<PatchApplyError::Kind> applying = std::nullopt;
    ZSTD_ErrorCode decoder = ZSTD_error_no_error;
};

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in a
// second testing::Test base.
class PatchFallbackTest : public PatchTest, public testing::WithParamInterface<FallbackCase>
{
};

TEST_P(PatchFallbackTest, SaysWhyAndTakesTheChunkedForm)
{
    const std::string target = newProgram();
    installOld(oldProgram());
    publish(target);
    GetParam().arrange(*this, target);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == target);
    EXPECT_EQ(lines("No patch update: "), 1u) << printed;
    const FallbackCase& c = GetParam();
    ASSERT_TRUE(tried.patch && tried.patch->failure) << printed;
    EXPECT_EQ(tried.patch->result, PatchResult::Unavailable);
    EXPECT_EQ(tried.patch->failure->kind, c.why) << Describe(*tried.patch);
    if (c.applying)
    {
        EXPECT_EQ(tried.patch->failure->applying.kind, *c.applying) << Describe(*tried.patch);
        EXPECT_EQ(tried.patch->failure->applying.decoder, c.decoder) << Describe(*tried.patch);
    }
    EXPECT_GT(bytesServed(kChunkedPath), 0u) << printed;
    EXPECT_EQ(bytesServed(kPackagePath), 0u) << printed;
    if (!GetParam().patchAskedFor)
    {
        EXPECT_TRUE(ranges(kPatchPath).empty()) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patches, PatchFallbackTest,
    testing::Values(
        FallbackCase{"NoPatch", [](PatchTest&, const std::string&) {}, PatchFailure::Kind::NoPatch,
                     false},
        // A program changed locally is known by its signed size, or else by
        // its signed digest, before the patch is asked for.
        FallbackCase{"InstalledProgramChangedLocally",
                     [](PatchTest& t, const std::string& target)
                     {
                         const std::string patch = makePatch(oldProgram(), target);
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key);
                         std::string changed = oldProgram();
                         changed[5] = static_cast<char>(changed[5] ^ 1);
                         t.installOld(changed);
                     },
                     PatchFailure::Kind::NotTheSource, false},
        FallbackCase{"InstalledProgramOfAnotherSize",
                     [](PatchTest& t, const std::string& target)
                     {
                         const std::string patch = makePatch(oldProgram(), target);
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key);
                         t.installOld(oldProgram() + "local");
                     },
                     PatchFailure::Kind::NotTheSource, false},
        FallbackCase{"PatchLargerThanSigned",
                     [](PatchTest& t, const std::string& target)
                     {
                         const std::string patch = makePatch(oldProgram(), target);
                         std::string comment = PatchTest::patchComment(patch, oldProgram(), target);
                         const std::string size = "size=" + std::to_string(patch.size());
                         comment.replace(comment.find(size), size.size(),
                                         "size=" + std::to_string(patch.size() - 10));
                         t.servePatch(patch, comment, t.key);
                     },
                     PatchFailure::Kind::TooLarge},
        FallbackCase{"ResultLargerThanSigned",
                     [](PatchTest& t, const std::string& target)
                     {
                         const std::string patch = makePatch(oldProgram(), target, {0, false});
                         const std::string shorter = target.substr(0, target.size() - 1);
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), shorter),
                                      t.key);
                     },
                     PatchFailure::Kind::DoesNotApply, true, PatchApplyError::Kind::TooMuch},
        FallbackCase{"WindowLargerThanAllowed",
                     [](PatchTest& t, const std::string& target)
                     {
                         const std::string patch = makePatch(oldProgram(), target, {27, false});
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key);
                     },
                     PatchFailure::Kind::DoesNotApply, true, PatchApplyError::Kind::Decoder,
                     ZSTD_error_frameParameter_windowTooLarge},
        FallbackCase{"CorruptPatch",
                     [](PatchTest& t, const std::string& target)
                     {
                         std::string patch = makePatch(oldProgram(), target);
                         for (size_t at = patch.size() / 3; at < patch.size(); at += 97)
                             patch[at] = static_cast<char>(patch[at] ^ 0x10);
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key);
                     },
                     PatchFailure::Kind::DoesNotApply},
        FallbackCase{"PatchForAnotherResult",
                     [](PatchTest& t, const std::string& target)
                     {
                         std::string other = target;
                         other[7] = static_cast<char>(other[7] ^ 1);
                         const std::string patch = makePatch(oldProgram(), other);
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key);
                     },
                     PatchFailure::Kind::DigestMismatch},
        FallbackCase{"PatchChangedAfterSigning",
                     [](PatchTest& t, const std::string& target)
                     {
                         // A patch that works, but not the one that was signed.
                         const std::string patch = makePatch(oldProgram(), target);
                         std::string signedOne = patch;
                         signedOne[patch.size() / 2] ^= 1;
                         t.servePatch(patch, PatchTest::patchComment(patch, oldProgram(), target),
                                      t.key, &signedOne);
                     },
                     PatchFailure::Kind::PatchRefused},
        FallbackCase{"UnsignedPatch",
                     [](PatchTest& t, const std::string& target)
                     { t.server.serve(kPatchPath, makePatch(oldProgram(), target)); },
                     PatchFailure::Kind::NoPatch, false}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// A release signed by a key this install does not trust, as an install that
// missed a key rotation sees every release after it: the first signature
// refused for its key ends the run, and the version is not tried again until
// another is offered or the updater trusts other keys.
struct AnotherKeyCase
{
    const char* name;
    bool patch;        // the release has a patch for the installed program
    bool small;        // the installed program is too small for patches and chunks
    bool mixed;        // only the patch is signed by another key
    const char* first; // the signature that is refused
    // Paths of the release that may be asked for besides it.
    std::vector<std::string> mayAsk;
};

class AnotherKeyTest : public PatchTest, public testing::WithParamInterface<AnotherKeyCase>
{
protected:
    // Distinct paths asked for since the first `from` requests, but the version file.
    std::set<std::string> askedSince(size_t from) const
    {
        const std::vector<std::string> all = server.requests();
        std::set<std::string> asked;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i] != "GET " + kDir + "qgver.cfg")
                asked.insert(all[i].substr(4));
        return asked;
    }
};

TEST_P(AnotherKeyTest, OneRefusalThenCurrentUntilAnotherVersionOrKey)
{
    const AnotherKeyCase& c = GetParam();
    const std::string target = newProgram();
    const std::string installed = c.small ? std::string("#!/bin/sh\necho 1\n") : oldProgram();
    installOld(installed);
    publish(target);
    const TestSigningKey other = generateTestSigningKey();
    if (c.patch)
    {
        const std::string patch = makePatch(oldProgram(), target);
        servePatch(patch, patchComment(patch, oldProgram(), target), c.mixed ? other : key);
    }
    // The install's key list: the old key alone, or, for a release of mixed
    // keys, the one that signed all but the patch.
    const TestSigningKey& trusted = c.mixed ? key : other;
    std::string keys = trusted.publicKeyBase64();
    adjust = [&keys](DownloadThread::Options& o) { o.publicKey = keys; };

    ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_TRUE(program() == installed);
    std::set<std::string> asked = askedSince(0);
    EXPECT_EQ(asked.count(kRelease + c.first), 1u) << printed;
    for (const std::string& path : c.mayAsk)
        asked.erase(kRelease + path);
    asked.erase(kRelease + c.first);
    EXPECT_TRUE(asked.empty()) << *asked.begin() << "\n" << printed;
    if (!c.small)
    {
        EXPECT_EQ(bytesServed(kPatchPath) + bytesServed(kPackagePath), 0u) << printed;
    }
    const std::vector<std::string> files = listDir(install.path());
    EXPECT_NE(std::find(files.begin(), files.end(), ".qgver-refused"), files.end());

    // As if current: one request, no pause.
    size_t before = server.requests().size();
    ASSERT_EQ(run(), UpdateOutcome::Current) << printed;
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_TRUE(program() == installed);

    // Another version offered: tried again.
    server.serve(kDir + "qgver.cfg", "3\n");
    before = server.requests().size();
    run();
    std::set<std::string> again = askedSince(before);
    EXPECT_TRUE(std::any_of(again.begin(), again.end(),
                            [](const std::string& path)
                            { return path.rfind(kDir + "3/", 0) == 0; }))
        << printed;

    // The same version, to an updater that trusts the key too: installed.
    server.serve(kDir + "qgver.cfg", "2\n");
    keys = other.publicKeyBase64() + ";" + key.publicKeyBase64();
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(program() == target);
    const std::vector<std::string> after = listDir(install.path());
    EXPECT_EQ(std::find(after.begin(), after.end(), ".qgver-refused"), after.end());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AnotherKeyTest,
    testing::Values(AnotherKeyCase{"Patch", true, false, false, "from-1.zst.minisig", {}},
                    // A patch that another key signed makes nothing of the
                    // release trustworthy, whoever signed the rest.
                    AnotherKeyCase{
                        "PatchOfMixedRelease", true, false, true, "from-1.zst.minisig", {}},
                    // The chunked form's index may be asked for beside its signature.
                    AnotherKeyCase{"ChunkedForm",
                                   false,
                                   false,
                                   false,
                                   "qglatest-linux.zck.minisig",
                                   {"from-1.zst.minisig", "qglatest-linux.zck"}},
                    // The package is asked for beside its signature, and held
                    // unopened until the signature is refused.
                    AnotherKeyCase{"WholePackage",
                                   false,
                                   true,
                                   false,
                                   "qglatest-linux.gz.minisig",
                                   {"qglatest-linux.gz"}}),
    [](const testing::TestParamInfo<AnotherKeyCase>& info) { return info.param.name; });

// Any other refusal is the release's own fault, or a cache's, and may be gone
// by the next run: it is not remembered.
TEST_F(PatchTest, OtherRefusalsAreTriedAgain)
{
    installOld("#!/bin/sh\necho 1\n");
    publish(newProgram());
    // The publisher's key, over other bytes than the package.
    const std::string package = readFile(server.root() + kPackagePath);
    TestSignOptions sign;
    sign.trustedComment =
        "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
        " exe-size=" + std::to_string(newProgram().size());
    server.serve(kPackagePath + ".minisig", makeTestSignature(package + "x", key, sign));

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        const size_t before = server.requests().size();
        ASSERT_EQ(run(), UpdateOutcome::Failed) << printed;
        EXPECT_GT(server.requests().size(), before + 1);
        const std::vector<std::string> files = listDir(install.path());
        EXPECT_EQ(std::find(files.begin(), files.end(), ".qgver-refused"), files.end());
    }
}

} // namespace
