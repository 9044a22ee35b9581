// The updater's own update through the worker, on both ways a release is
// installed (the whole package, and chunks), with shell scripts standing in
// for updaters; and the trial run that a new updater must pass.

#include "app/downloadthread.h"
#include "ways/patch.h"
#include "install/replacementfile.h"
#include "ways/selfupdate.h"
#include "release_fixture.h"
#include "signing.h"
#include "test_support.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

using namespace qgtest;

namespace
{

// Paths on the server, each with a leading slash. The slash makes requestsFor() match the whole
// path, and it lets publishChunked() append kChunkedPath to the server's root directory to get a
// file name.
const std::string kDir = "/quorvanegames/selfauto/";
const std::string kVersionPath = kDir + "qgver.cfg";
const std::string kPackagePath = kDir + "qglatest-linux.gz";
const std::string kChunkedPath = kDir + "qglatest-linux.zck";
const std::string kUpdaterPath = kDir + "qgautoupdate-linux.gz";

// The two scripts differ in one digit and have the same length, so a size cannot tell which of
// them is installed. The tests compare the full text instead.
const std::string kRunningUpdater = "#!/bin/sh\necho 'qgautoupdate 1'\n";
const std::string kNewUpdater = "#!/bin/sh\necho 'qgautoupdate 2'\n";

// The result starts with a blank so that it can be appended straight to a trusted comment. Hash
// and size are those of the unpacked updater, not of the compressed file that publish() serves.
std::string updaterWords(const std::string& updater)
{
    return " updater-blake2b=" + blake2bHex(updater) +
           " updater-size=" + std::to_string(updater.size());
}

// The mode is set after writing, so neither the umask nor the mode of a file already at this path
// affects the result.
void writeExecutable(const std::string& path, const std::string& data)
{
    writeFile(path, data);
    ::chmod(path.c_str(), 0755);
}

// ---------------------------------------------------------------------------
// The trial run

TEST(StartsAsUpdater, OnlyAnUpdaterThatGetsThroughItsTrialInTimeWithoutADisplay)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string script; // empty: the executable at `from`
        const char* from;
        mode_t mode;
        std::optional<TrialFailure::Kind> why; // nothing when it passes
        int number = 0;                        // the status, signal or error it names
    } cases[] = {
        {"answers", "#!/bin/sh\n[ \"$1\" = --trial-run ] && echo 'qgautoupdate 2.0'\n", "", 0755,
         std::nullopt},
        // The real updater, which must get through its toolkit's start.
        {"realUpdater", "", QG_REAL_UPDATER, 0755, std::nullopt},
        // --version returns before the toolkit starts: no proof that it would.
        {"answersOnlyVersion",
         "#!/bin/sh\n[ \"$1\" = --version ] || exit 2\necho 'qgautoupdate 2'\n", "", 0755,
         TrialFailure::Kind::ExitStatus, 2},
        // A function its library lacks, only looked for when it is called.
        {"lacksASymbol", "", QG_TRIAL_UPDATER, 0755, TrialFailure::Kind::ExitStatus, 127},
        {"exits1", "#!/bin/sh\necho 'qgautoupdate 2'\nexit 1\n", "", 0755,
         TrialFailure::Kind::ExitStatus, 1},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "", 0755, TrialFailure::Kind::Killed, 11},
        {"otherProgram", "#!/bin/sh\necho 'quorvanegamesbrowser 2'\n", "", 0755,
         TrialFailure::Kind::NoVersion},
        {"noVersion", "#!/bin/sh\necho 'qgautoupdate '\n", "", 0755, TrialFailure::Kind::NoVersion},
        {"twoLines", "#!/bin/sh\necho 'qgautoupdate 2'\necho more\n", "", 0755,
         TrialFailure::Kind::NoVersion},
        {"silent", "#!/bin/sh\nexit 0\n", "", 0755, TrialFailure::Kind::NoVersion},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", "", 0755, TrialFailure::Kind::TooSlow},
        // Output closed, process still there.
        {"lingers", "#!/bin/sh\necho 'qgautoupdate 2'\nexec sleep 30 >&-\n", "", 0755,
         TrialFailure::Kind::TooSlow},
        // The trial must not depend on the display the updater itself has.
        {"needsADisplay",
         "#!/bin/sh\n[ -n \"$DISPLAY$WAYLAND_DISPLAY\" ] || exit 3\necho 'qgautoupdate 2'\n", "",
         0755, TrialFailure::Kind::ExitStatus, 3},
        {"notExecutable", "#!/bin/sh\necho 'qgautoupdate 2'\n", "", 0644,
         TrialFailure::Kind::CannotStart, EACCES},
    };
    ::setenv("DISPLAY", ":99", 1);
    for (const Case& c : cases)
    {
        const std::string path = dir.path() + c.name;
        writeFile(path, c.script.empty() ? readFile(c.from) : c.script);
        ::chmod(path.c_str(), c.mode);
        TrialFailure why;
        const auto start = std::chrono::steady_clock::now();
        const bool started = StartsAsUpdater(path, std::chrono::milliseconds(1000), &why);
        EXPECT_EQ(started, !c.why) << c.name << ": " << Describe(why);
        if (!started && c.why)
        {
            EXPECT_EQ(why.kind, *c.why) << c.name << ": " << Describe(why);
            EXPECT_EQ(why.number, c.number) << c.name << ": " << Describe(why);
            EXPECT_EQ(why.limit, std::chrono::milliseconds(1000));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    }
    ::unsetenv("DISPLAY");
}

// The fixture is what it stands for: started for real, it cannot start.
TEST(StartsAsUpdater, TheUpdaterThatLacksASymbolCannotStart)
{
    EXPECT_EQ(runCommand({QG_TRIAL_UPDATER}), 127);
}

// A close request during a slow trial: the trial ends at once, and so does
// the updater it ran.
TEST(StartsAsUpdater, ACloseRequestEndsTheTrial)
{
    TempDir dir;
    const std::string path = dir.path() + "slow";
    writeExecutable(path, "#!/bin/sh\necho $$ > '" + dir.path() + "pid'\nexec sleep 30\n");
    Cancellation cancellation;
    std::chrono::steady_clock::time_point asked;
    std::thread closer(
        [&]
        {
            for (int i = 0; i < 500 && !fileExists(dir.path() + "pid"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            asked = std::chrono::steady_clock::now();
            cancellation.cancel();
        });
    TrialFailure why;
    const bool started =
        StartsAsUpdater(path, std::chrono::milliseconds(20000), &why, &cancellation);
    const auto ended = std::chrono::steady_clock::now();
    closer.join();
    EXPECT_FALSE(started);
    EXPECT_EQ(why.kind, TrialFailure::Kind::Stopped) << Describe(why);
    EXPECT_LT(ended - asked, std::chrono::seconds(1));
    // Ended and waited for: no such process any more.
    const pid_t trial = static_cast<pid_t>(std::stol(readFile(dir.path() + "pid")));
    EXPECT_EQ(::kill(trial, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Does the same replacement twice, with a check that refuses and with one that accepts, so the two
// outcomes differ in nothing but the callback's answer.
TEST(ReplacementFileCheck, RefusedDataLeavesTheTargetAndNothingElse)
{
    for (bool accept : {false, true})
    {
        // A new directory for each round, so that the listing at the end shows what this round
        // left and nothing from the one before.
        TempDir dir;
        writeExecutable(dir.path() + "qgautoupdate", "old");
        ReplacementFile file(dir.path(), "qgautoupdate", 0755);
        ASSERT_TRUE(file.write("new", 3));
        std::string seen;
        mode_t mode = 0;
        // commit() passes the callback the path of the written data. The callback copies content
        // and mode out at once, because that path need not exist any more when commit() returns.
        const bool committed = file.commit(ReplacementFile::Durability::Synced,
                                           [&](const std::string& path, std::string* why)
                                           {
                                               seen = readFile(path);
                                               mode = fileMode(path);
                                               *why = "refused by the test";
                                               // The reason is filled in for both answers, but it
                                               // is looked at only after a refusal, where error()
                                               // must return it unchanged.
                                               return accept;
                                           });
        EXPECT_EQ(committed, accept);
        // The check saw the whole data with its final mode, under a name of its own.
        EXPECT_EQ(seen, "new");
        EXPECT_EQ(mode, 0755u);
        EXPECT_EQ(readFile(dir.path() + "qgautoupdate"), accept ? "new" : "old");
        // The file object is still alive here, so it is commit() itself that must have cleared
        // away the temporary name, after a refusal as well as after success; the destructor has
        // not run yet.
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"qgautoupdate"}));
        if (!accept)
        {
            EXPECT_EQ(file.error(), "refused by the test");
        }
    }
}

// ---------------------------------------------------------------------------
// Through the worker

class SelfUpdateTest : public ReleaseTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ReleaseTest::SetUp());
        writeExecutable(install.path() + "qgautoupdate", kRunningUpdater);
        writeFile(install.path() + "qgver-client.cfg", "1");
    }

    // Release 2 of program, its package's signature naming updater; with
    // chunked, the chunked form too, and only its signature names it; with
    // patchFrom, a patch from that program, and only its signature names it.
    void publish(const std::string& program, const std::string& updater, bool chunked,
                 const std::string* patchFrom = nullptr)
    {
        server.serve(kVersionPath, "2\n");
        servePackage(kPackagePath, program, "2", chunked || patchFrom ? "" : updaterWords(updater));
        if (chunked)
        {
            const uint64_t headerSize =
                makeChunkedForm(program, server.root() + kChunkedPath, scratch.path());
            ASSERT_GT(headerSize, 0u);
            signChunked(kChunkedPath, program, headerSize, "2", updaterWords(updater), key);
        }
        if (patchFrom)
            publishPatch(*patchFrom, program, updater);

        const std::string updaterPackage = compress(updater);
        server.serve(kUpdaterPath, updaterPackage);
        TestSignOptions sign;
        sign.trustedComment =
            "version=2 file=qgautoupdate-linux.gz size=" + std::to_string(updaterPackage.size()) +
            " exe-blake2b=" + blake2bHex(updater) + " exe-size=" + std::to_string(updater.size());
        server.serve(kUpdaterPath + ".minisig", makeTestSignature(updaterPackage, key, sign));
    }

    // As publish-release makes it, with the zstd tool.
    void publishPatch(const std::string& from, const std::string& program,
                      const std::string& updater)
    {
        const std::string source = scratch.path() + "source", target = scratch.path() + "target",
                          patch = scratch.path() + "from-1.zst";
        writeFile(source, from);
        writeFile(target, program);
        // zstd does not overwrite an existing output file unless forced, so a patch left by an
        // earlier call has to go first.
        std::remove(patch.c_str());
        ASSERT_EQ(
            runCommand({"zstd", "-q", "-19",
                        "--long=" + std::to_string(PatchWindowLog(from.size(), program.size())),
                        "--patch-from=" + source, target, "-o", patch}),
            0);
        const std::string bytes = readFile(patch);
        // The directory is the version the patch leads to and the file name the version it starts
        // from, here from 1 to 2.
        server.serve(kDir + "2/from-1.zst", bytes);
        TestSignOptions sign;
        // Three things are described: size= is the patch file, the src- words are the program it
        // applies to, and the exe- words are the program that must come out.
        sign.trustedComment = "version=2 file=from-1.zst size=" + std::to_string(bytes.size()) +
                              " src-blake2b=" + blake2bHex(from) +
                              " src-size=" + std::to_string(from.size()) +
                              " exe-blake2b=" + blake2bHex(program) +
                              " exe-size=" + std::to_string(program.size()) + updaterWords(updater);
        server.serve(kDir + "2/from-1.zst.minisig", makeTestSignature(bytes, key, sign));
    }

    UpdateOutcome run(const std::string& runningExecutable)
    {
        adjust = [runningExecutable](DownloadThread::Options& o)
        { o.runningExecutable = runningExecutable; };
        return ReleaseTest::run();
    }

    // Requests whose path contains name; a full path counts only itself.
    size_t requestsFor(const std::string& name) const
    {
        // name must not be empty, because its first character selects the comparison. A bare file
        // name also counts longer paths that contain it: "qglatest-linux.gz" includes requests for
        // its .minisig, while the full kChunkedPath does not include those for its signature.
        size_t n = 0;
        for (const std::string& r : server.requests())
            n += name.front() == '/' ? r == "GET " + name : r.find(name) != std::string::npos;
        return n;
    }
};

TEST_F(SelfUpdateTest, EitherWayOfInstallingTheReleaseBringsItsUpdater)
{
    // Big enough for chunks to be worth trying; the new one an edit of it.
    const std::string installed = pseudoRandomBytes(600 * 1024, 3);
    std::string program = installed;
    program.replace(200 * 1024, 1000, pseudoRandomBytes(1000, 4));
    enum class Way
    {
        Package,
        Chunks,
        Patch,
    };
    for (Way way : {Way::Package, Way::Chunks, Way::Patch})
    {
        SCOPED_TRACE(way == Way::Package  ? "whole package"
                     : way == Way::Chunks ? "chunks"
                                          : "patch");
        writeExecutable(install.path() + "quorvanegamesbrowser", installed);
        writeFile(install.path() + "qgver-client.cfg", "1");
        writeExecutable(install.path() + "qgautoupdate", kRunningUpdater);
        publish(program, kNewUpdater, way == Way::Chunks, way == Way::Patch ? &installed : nullptr);
        const size_t packageAsked = requestsFor("qglatest-linux.gz");
        const size_t chunksAsked = requestsFor(kChunkedPath);

        ASSERT_EQ(run(install.path() + "qgautoupdate"), UpdateOutcome::Updated) << printed;
        EXPECT_TRUE(readFile(install.path() + "quorvanegamesbrowser") == program);
        EXPECT_EQ(readFile(install.path() + "qgautoupdate"), kNewUpdater) << printed;
        EXPECT_EQ(fileMode(install.path() + "qgautoupdate"), 0755u);
        // Each way on its own: the package only when it was the way, the
        // chunked form only for chunks.
        EXPECT_EQ(requestsFor("qglatest-linux.gz") > packageAsked, way == Way::Package);
        EXPECT_EQ(requestsFor(kChunkedPath) > chunksAsked, way == Way::Chunks) << printed;
        // And the way is said, once; the chunked form says its own.
        const std::string package = "Update: whole package (" +
                                    FormatSize(readFile(server.root() + kPackagePath).size()) +
                                    ")\n";
        const std::string patch =
            "Update: patch from version 1 (" +
            FormatSize(readFile(server.root() + kDir + "2/from-1.zst").size()) + ")\n";
        EXPECT_EQ(printed.find(package) != std::string::npos, way == Way::Package) << printed;
        EXPECT_EQ(printed.find(patch) != std::string::npos, way == Way::Patch) << printed;
        size_t ways = 0;
        for (size_t at = printed.find("\nUpdate: "); at != std::string::npos;
             at = printed.find("\nUpdate: ", at + 1))
            ++ways;
        EXPECT_EQ(ways, way == Way::Chunks ? 0u : 1u) << printed;
    }
}

// A patch from the running updater in the release's directory comes first;
// whatever is wrong with it, the whole package after it, or nothing when the
// updater it makes would not start (the package makes the same one).
TEST_F(SelfUpdateTest, APatchFromTheRunningUpdaterComesFirst)
{
    // Shell scripts big enough for a patch to be much smaller than them.
    std::string filler;
    for (int line = 0; line < 200; ++line)
        filler += "# " + blake2bHex(std::to_string(line)) + "\n";
    const std::string running = kRunningUpdater + filler;
    const std::string newUpdater = kNewUpdater + filler;
    const std::string stuck = "#!/bin/sh\nexit 1\n" + filler;
    // As big as the new one, and it starts: only its digest tells.
    const std::string other = "#!/bin/sh\necho 'qgautoupdate 3'\n" + filler;
    PackageHasher hasher;
    hasher.update(running.data(), running.size());
    const std::string name = UpdaterPatchFileName(hasher.finish());
    ASSERT_EQ(name.substr(0, 18), "qgautoupdate-from-");
    ASSERT_EQ(name.size(), 18 + 32 + 4u);

    enum class Then
    {
        Patched,  // installed from the patch, the package never asked for
        Whole,    // the patch refused, then the whole package
        Unchanged // refused: the updater as it was
    };
    struct Case
    {
        const char* name;
        std::string patchFrom; // what the patch really applies to
        std::string patchTo;   // what it really makes
        std::string offered;   // what the release names (and the package holds)
        bool published;
        std::string signedFrom; // what its signature says it applies to
        bool garbage;           // random bytes instead of the patch, signed as they are
        Then then;
        // Why the patch was not used (Whole), or why nothing was (Unchanged).
        std::optional<SelfUpdateFailure::Kind> why = std::nullopt;
    } cases[] = {
        {"applies", running, newUpdater, newUpdater, true, running, false, Then::Patched},
        {"none", running, newUpdater, newUpdater, false, running, false, Then::Whole,
         SelfUpdateFailure::Kind::NoPatch},
        {"forAnotherUpdater", running, newUpdater, newUpdater, true, kNewUpdater, false,
         Then::Whole, SelfUpdateFailure::Kind::ForAnotherUpdater},
        {"notAPatch", running, newUpdater, newUpdater, true, running, true, Then::Whole,
         SelfUpdateFailure::Kind::DoesNotApply},
        {"makesAnotherUpdater", running, other, newUpdater, true, running, false, Then::Whole,
         SelfUpdateFailure::Kind::DigestMismatch},
        {"makesOneThatDoesNotStart", running, stuck, stuck, true, running, false, Then::Unchanged,
         SelfUpdateFailure::Kind::NotCommitted},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {name, name + ".minisig"})
            std::remove((server.root() + kDir + "2/" + file).c_str());
        const size_t before = server.requests().size();
        auto asked = [&](const std::string& file)
        {
            const std::vector<std::string> all = server.requests();
            return std::count_if(all.begin() + static_cast<long>(before), all.end(),
                                 [&](const std::string& r)
                                 { return r.find(file) != std::string::npos; });
        };
        writeExecutable(install.path() + "quorvanegamesbrowser", "#!/bin/sh\necho 1\n");
        writeFile(install.path() + "qgver-client.cfg", "1");
        writeExecutable(install.path() + "qgautoupdate", running);
        publish("#!/bin/sh\necho 2\n", c.offered, false);
        if (c.published)
        {
            const std::string source = scratch.path() + "from", target = scratch.path() + "to",
                              patch = scratch.path() + "patch.zst";
            writeFile(source, c.patchFrom);
            writeFile(target, c.patchTo);
            std::remove(patch.c_str());
            ASSERT_EQ(runCommand({"zstd", "-q", "-19",
                                  "--long=" + std::to_string(PatchWindowLog(c.patchFrom.size(),
                                                                            c.patchTo.size())),
                                  "--patch-from=" + source, target, "-o", patch}),
                      0);
            const std::string bytes = c.garbage ? pseudoRandomBytes(300, 6) : readFile(patch);
            ASSERT_LT(bytes.size(), running.size() / 4);
            server.serve(kDir + "2/" + name, bytes);
            TestSignOptions sign;
            sign.trustedComment = "version=2 file=" + name +
                                  " size=" + std::to_string(bytes.size()) +
                                  " src-blake2b=" + blake2bHex(c.signedFrom) +
                                  " src-size=" + std::to_string(c.signedFrom.size()) +
                                  " exe-blake2b=" + blake2bHex(c.offered) +
                                  " exe-size=" + std::to_string(c.offered.size());
            server.serve(kDir + "2/" + name + ".minisig", makeTestSignature(bytes, key, sign));
        }

        ASSERT_EQ(run(install.path() + "qgautoupdate"), UpdateOutcome::Updated) << printed;
        EXPECT_EQ(asked(name + ".minisig"), 1) << printed;
        EXPECT_EQ(readFile(install.path() + "qgautoupdate"),
                  c.then == Then::Unchanged ? running : c.offered)
            << printed;
        EXPECT_EQ(asked("qgautoupdate-linux.gz") > 0, c.then == Then::Whole) << printed;
        ASSERT_TRUE(tried.selfUpdate) << printed;
        const SelfUpdateOutcome& self = *tried.selfUpdate;
        EXPECT_EQ(self.result, c.then == Then::Unchanged ? SelfUpdateResult::Failed
                                                         : SelfUpdateResult::Installed);
        EXPECT_EQ(self.patchRefused.has_value(), c.then == Then::Whole) << printed;
        const std::optional<SelfUpdateFailure>& why =
            c.then == Then::Whole ? self.patchRefused : self.failure;
        EXPECT_EQ(why ? std::optional<SelfUpdateFailure::Kind>(why->kind) : std::nullopt, c.why)
            << printed;
        EXPECT_EQ(listDir(install.path()),
                  (std::vector<std::string>{"qgautoupdate", "qgver-client.cfg", "qgver-server.cfg",
                                            "quorvanegamesbrowser"}));
    }
}

TEST_F(SelfUpdateTest, OnlyTheInstallDirectorysOwnUpdaterIsReplaced)
{
    const std::string program = "#!/bin/sh\necho 2\n";
    // The same bytes elsewhere, a link to it, and the install's own file
    // through a link to its directory.
    const std::string elsewhere = scratch.path() + "qgautoupdate";
    writeExecutable(elsewhere, kRunningUpdater);
    const std::string linkToInstall = scratch.path() + "install-link";
    ASSERT_EQ(::symlink(install.path().c_str(), linkToInstall.c_str()), 0);
    struct Case
    {
        const char* name;
        std::string running;
        bool replaced;
    } cases[] = {
        {"copyElsewhere", elsewhere, false},
        {"ownThroughALink", linkToInstall + "/qgautoupdate", true},
        {"own", install.path() + "qgautoupdate", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeExecutable(install.path() + "quorvanegamesbrowser", "#!/bin/sh\necho 1\n");
        writeFile(install.path() + "qgver-client.cfg", "1");
        writeExecutable(install.path() + "qgautoupdate", kRunningUpdater);
        const size_t before = requestsFor("qgautoupdate-linux.gz");
        publish(program, kNewUpdater, false);
        ASSERT_EQ(run(c.running), UpdateOutcome::Updated) << printed;
        EXPECT_EQ(readFile(install.path() + "quorvanegamesbrowser"), program);
        EXPECT_EQ(readFile(install.path() + "qgautoupdate"),
                  c.replaced ? kNewUpdater : kRunningUpdater);
        EXPECT_EQ(requestsFor("qgautoupdate-linux.gz") > before, c.replaced);
        ASSERT_TRUE(tried.selfUpdate) << printed;
        const SelfUpdateOutcome& self = *tried.selfUpdate;
        EXPECT_EQ(self.result,
                  c.replaced ? SelfUpdateResult::Installed : SelfUpdateResult::NotOurs);
        EXPECT_EQ(self.failure.has_value(), !c.replaced) << printed;
        if (self.failure)
        {
            // Said with both places, for whoever looks.
            EXPECT_EQ(self.failure->kind, SelfUpdateFailure::Kind::RunsElsewhere);
            EXPECT_EQ(self.failure->detail, elsewhere);
            EXPECT_EQ(self.failure->file, install.path() + "qgautoupdate");
        }
    }
}

TEST_F(SelfUpdateTest, AnUpdaterThatIsALinkIsLeftAlone)
{
    const std::string shared = scratch.path() + "shared-qgautoupdate";
    writeExecutable(shared, kRunningUpdater);
    ASSERT_EQ(::unlink((install.path() + "qgautoupdate").c_str()), 0);
    ASSERT_EQ(::symlink(shared.c_str(), (install.path() + "qgautoupdate").c_str()), 0);
    writeExecutable(install.path() + "quorvanegamesbrowser", "#!/bin/sh\necho 1\n");
    publish("#!/bin/sh\necho 2\n", kNewUpdater, false);
    ASSERT_EQ(run(install.path() + "qgautoupdate"), UpdateOutcome::Updated) << printed;
    struct stat st
    {
    };
    ASSERT_EQ(::lstat((install.path() + "qgautoupdate").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(shared), kRunningUpdater);
    ASSERT_TRUE(tried.selfUpdate && tried.selfUpdate->failure) << printed;
    EXPECT_EQ(tried.selfUpdate->result, SelfUpdateResult::NotOurs);
    EXPECT_EQ(tried.selfUpdate->failure->kind, SelfUpdateFailure::Kind::IsALink);
    EXPECT_EQ(tried.selfUpdate->failure->file, install.path() + "qgautoupdate");
}

} // namespace
