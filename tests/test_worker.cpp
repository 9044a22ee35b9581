// The update procedure end to end against the loopback server: each outcome,
// the texts the user sees, and what is left in the install directory.

#include "app/downloadthread.h"
#include "install/keptpart.h"
#include "worker_support.h"
#include "base/version.h"
#include "install/localfile.h"
#include "signing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <condition_variable>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace qgtest;

namespace
{

const char kVersionPath[] = "/quorvanegames/selfauto/qgver.cfg";
const char kPackagePath[] = "/quorvanegames/selfauto/qglatest-linux.gz";
const char kSignaturePath[] = "/quorvanegames/selfauto/qglatest-linux.gz.minisig";

const char kNoConnection[] =
    "No connection to The Quorvane available.\nCannot check for updates to QG.";
const char kCurrent[] = "You have latest QG version!";
const char kDownloading[] = "Downloading latest QG version...\nPlease wait!";
const char kExtracting[] = "Extracting latest QG version...\nPlease wait!";
const char kComplete[] = "Update complete!";
const char kFailure[] = "Update Failure!\nPlease try again or post to forums.";

const std::string kOldProgram = "#!/bin/sh\necho old\n";

class WorkerTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::chdir(install.path().c_str()), 0); }
    void TearDown() override
    {
        ASSERT_EQ(::chdir("/"), 0);
        if (getenv("QG_TEST_SHOW_OUTPUT"))
            std::printf("%s", printed.c_str());
    }

    DownloadThread::Options options(std::string serverUrl = "")
    {
        return testWorkerOptions(serverUrl.empty() ? server.baseUrl() : serverUrl,
                                 key.publicKeyBase64(), 1);
    }

    // Publishes a release: the version file, the package, and the package's
    // signature stating the version that the version file offers, and what
    // the package unpacks to unless exeSize says otherwise.
    void offer(const std::string& versionText, const std::string& package,
               std::optional<uint64_t> exeSize = std::nullopt)
    {
        server.serve(kVersionPath, versionText);
        server.serve(kPackagePath, package);
        std::optional<double> offered = ReadVersion(server.root() + kVersionPath);
        TestSignOptions sign;
        sign.trustedComment =
            "version=" + FormatVersion(offered.value_or(0)) +
            " file=qglatest-linux.gz size=" + std::to_string(package.size()) +
            " exe-size=" + std::to_string(exeSize.value_or(unpackedSize(package)));
        server.serve(kSignaturePath, makeTestSignature(package, key, sign));
    }

    // Runs the procedure on this thread, as the worker would.
    UpdateOutcome run(std::string serverUrl = "")
    {
        DownloadThread* worker = new DownloadThread(&channel, options(serverUrl));
        testing::internal::CaptureStdout();
        UpdateOutcome outcome = worker->runUpdate();
        printed = testing::internal::GetCapturedStdout();
        installDirSeen = worker->installDirectory();
        tried = worker->outcomes();
        delete worker; // never started, so not self-deleting
        return outcome;
    }

    void installOld(const char* version)
    {
        writeFile(install.path() + "quorvanegamesbrowser", kOldProgram);
        ::chmod((install.path() + "quorvanegamesbrowser").c_str(), 0755);
        if (version)
            writeFile(install.path() + "qgver-client.cfg", version);
    }

    std::string file(const char* name) { return readFile(install.path() + name); }
    bool exists(const char* name) { return fileExists(install.path() + name); }

    TempDir install;
    LoopbackServer server;
    TestSigningKey key = generateTestSigningKey();
    RecordingChannel channel;
    std::string printed;
    std::string installDirSeen;     // the last run's install directory
    DownloadThread::Outcomes tried; // by the last run()

    // The worker's first failure of the last run(), as kind, resource, status.
    void expectFailure(RunFailure::Kind kind, const std::string& file = "", long status = 0)
    {
        ASSERT_TRUE(tried.failure) << printed;
        EXPECT_EQ(tried.failure->kind, kind) << Describe(*tried.failure);
        EXPECT_EQ(tried.failure->file, file) << Describe(*tried.failure);
        EXPECT_EQ(tried.failure->status, status) << Describe(*tried.failure);
    }
};

using Texts = std::vector<std::string>;

// --- the outcomes --------------------------------------------------------

struct VersionCase
{
    const char* name;
    const char* client; // nullptr: no client file
    const char* server;
    bool current;
};

class VersionCheckTest : public WorkerTest, public testing::WithParamInterface<VersionCase>
{
};

TEST_P(VersionCheckTest, ComparesAsNumbers)
{
    const VersionCase& c = GetParam();
    installOld(c.client);
    offer(c.server, compress("new program"));

    UpdateOutcome outcome = run();
    if (c.current)
    {
        EXPECT_EQ(outcome, UpdateOutcome::Current);
        EXPECT_EQ(channel.texts, Texts{kCurrent});
        EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
        EXPECT_EQ(server.requests(), Texts{std::string("GET ") + kVersionPath});
    }
    else
    {
        EXPECT_EQ(outcome, UpdateOutcome::Updated) << printed;
        EXPECT_EQ(file("quorvanegamesbrowser"), "new program");
    }
    EXPECT_EQ(file("qgver-server.cfg"), c.server);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionCheckTest,
                         testing::Values(VersionCase{"equal", "1.5", "1.5\n", true},
                                         VersionCase{"dottedIsNotSemver", "1.9", "1.10\n", true},
                                         VersionCase{"serverOlder", "3", "2.9", true},
                                         VersionCase{"exponentForm", "20", "2e1 trailing words",
                                                     true},
                                         VersionCase{"serverNewer", "1.5", "1.6", false},
                                         VersionCase{"clientMissing", nullptr, "0.1", false},
                                         VersionCase{"clientNotANumber", "garbage", "0.1", false}),
                         [](const testing::TestParamInfo<VersionCase>& info)
                         { return info.param.name; });

TEST_F(WorkerTest, UpdateInstallsExecutableAndRecordsVersion)
{
    installOld("1.0");
    std::string program = pseudoRandomBytes(3 * 1024 * 1024);
    const std::string package = compress(program);
    offer("2.0\n", package);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(channel.texts, (Texts{kDownloading, kExtracting, kComplete}));
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(fileMode(install.path() + "quorvanegamesbrowser"), 0755u);
    EXPECT_EQ(file("qgver-client.cfg"), "2");
    // The package is gone and no temporary file is left behind.
    EXPECT_EQ(listDir(install.path()),
              (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    // Version file, package, signature: one transfer each, and one each for
    // the package and signature in the release directory this server, laid
    // out the old way, does not have.
    EXPECT_EQ(printed, "Proxy settings not detected.\nProxy settings not detected.\n"
                       "Proxy settings not detected.\n"
                       "No release directory 2/ on the server; using the fixed name "
                       "qglatest-linux.gz\n"
                       "Proxy settings not detected.\n"
                       "Update: whole package (" +
                           FormatSize(package.size()) + ")\nProxy settings not detected.\n");
}

TEST_F(WorkerTest, ZlibFormatPackageIsAccepted)
{
    installOld("1");
    offer("2", compress("zlib program", PackageFormat::Zlib));
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(file("quorvanegamesbrowser"), "zlib program");
}

TEST_F(WorkerTest, RecordedVersionReadsBackAsTheServersNumber)
{
    // Six significant digits would record 1.23457 and update on every run.
    installOld("1");
    offer("1.2345678", compress("new program"));
    ASSERT_EQ(run(), UpdateOutcome::Updated);
    EXPECT_EQ(file("qgver-client.cfg"), "1.2345678");

    channel.texts.clear();
    EXPECT_EQ(run(), UpdateOutcome::Current);
}

struct NoConnectionCase
{
    const char* name;
    const char* rules;
    bool refused;
};

class NoConnectionTest : public WorkerTest, public testing::WithParamInterface<NoConnectionCase>
{
};

TEST_P(NoConnectionTest, LeavesInstallAloneAndDownloadsNothing)
{
    const NoConnectionCase& c = GetParam();
    installOld("1");
    offer("2", compress("new program"));
    if (c.rules)
        server.setRules(c.rules);

    std::string url = c.refused ? "http://127.0.0.1:" + std::to_string(closedPort()) : "";
    EXPECT_EQ(run(url), UpdateOutcome::NoConnection) << printed;
    EXPECT_EQ(channel.texts, Texts{kNoConnection});
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    EXPECT_FALSE(exists("qglatest.gz"));
    for (const std::string& request : server.requests())
        EXPECT_EQ(request.find(kPackagePath), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NoConnectionTest,
    testing::Values(NoConnectionCase{"refused", nullptr, true},
                    NoConnectionCase{"silent",
                                     R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "silent"}})",
                                     false},
                    // An error page holds no version: the check could not be made.
                    NoConnectionCase{"errorPage",
                                     R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "status",
                              "code": 404, "body": "<html>Not Found</html>"}})",
                                     false}),
    [](const testing::TestParamInfo<NoConnectionCase>& info) { return info.param.name; });

// --- failed updates ------------------------------------------------------

struct FailureCase
{
    const char* name;
    const char* rules;
    std::string package;
    // Whether the download got to its end: the package is unpacked as it
    // arrives, and a stream that breaks stops the download.
    bool extracted;
    bool packageKept; // a refused package is removed, a broken one kept for inspection
    // With what the next run needs to resume it: a download cut short.
    bool resumable = false;
};

class UpdateFailureTest : public WorkerTest, public testing::WithParamInterface<FailureCase>
{
};

std::string truncatedPackage()
{
    std::string gz = compress(pseudoRandomBytes(200000));
    return gz.substr(0, gz.size() / 2);
}

std::string badChecksumPackage()
{
    std::string gz = compress("new program");
    gz[gz.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    return gz;
}

TEST_P(UpdateFailureTest, OldProgramAndVersionSurvive)
{
    const FailureCase& c = GetParam();
    installOld("1");
    offer("2", c.package);
    if (c.rules)
        server.setRules(c.rules);

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    if (c.extracted)
        EXPECT_EQ(channel.texts, (Texts{kDownloading, kExtracting, kFailure}));
    else
        EXPECT_EQ(channel.texts, (Texts{kDownloading, kFailure}));
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(fileMode(install.path() + "quorvanegamesbrowser"), 0755u);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    // Nothing else is left behind.
    Texts left{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"};
    if (c.packageKept)
        left.insert(left.begin(), "qglatest.gz");
    if (c.resumable)
        left.insert(left.begin(), ".qglatest.gz.part");
    EXPECT_EQ(listDir(install.path()), left);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, UpdateFailureTest,
    testing::Values(
        FailureCase{"droppedMidPackage",
                    R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "drop"}})",
                    compress(pseudoRandomBytes(100000)), false, true, true},
        // Signed by the publisher, yet not a package: caught by the unpack as
        // soon as it arrives.
        FailureCase{"notCompressed", nullptr, "#!/bin/sh\necho evil\n", false, true},
        FailureCase{"truncated", nullptr, truncatedPackage(), true, true},
        FailureCase{"badChecksum", nullptr, badChecksumPackage(), false, true},
        // A signature cannot state an empty package.
        FailureCase{"emptyFile", nullptr, "", false, false},
        FailureCase{"unpacksToNothing", nullptr, compress(""), true, true},
        // gzip -d would give both members; installing only the first would
        // be a truncated program.
        FailureCase{"twoGzipMembers", nullptr, compress("new ") + compress("program"), false, true},
        // An error page is never the package, not even one that holds the
        // signed package itself: only the status can refuse it.
        FailureCase{"errorPageForPackage",
                    R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "status",
                         "code": 500, "body_file": "/quorvanegames/selfauto/qglatest-linux.gz"}})",
                    compress("new program"), false, false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Two layers keep an error page from being the package: the transfer shows
// only a 2xx reply's body to the unpacker, and the download refuses any
// other status. Each would hide the other's failure behind the same outcome,
// so each is pinned on its own: the transfer's in the transfer tests, this
// one by the reason it gives, for an error page holding the signed package.
TEST_F(WorkerTest, ErrorPageIsRefusedForItsStatusWhateverItHolds)
{
    installOld("1");
    offer("2", compress("new program"));
    server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "status",
                        "code": 500, "body_file": "/quorvanegames/selfauto/qglatest-linux.gz"}})");

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    expectFailure(RunFailure::Kind::Status, "qglatest-linux.gz", 500);
    EXPECT_EQ(printed.find("Package refused"), std::string::npos) << printed;
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
}

// The signature is a few hundred bytes; a server sending more is cut off at
// the limit, not read to its end and refused afterwards.
TEST_F(WorkerTest, SignatureTransferStopsAtItsLimit)
{
    installOld("1");
    offer("2", compress("new program"));
    const uint64_t huge = 64 * 1024 * 1024;
    server.serve(kSignaturePath, std::string(huge, 'x'));

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_NE(printed.find("larger than 32768 bytes"), std::string::npos) << printed;
    // What the server got out before the updater hung up: the limit and what
    // the sockets' buffers took in the meantime, far from the whole file. The
    // server says so once it has noticed.
    std::optional<uint64_t> signatureSent;
    for (int i = 0; i < 200 && !signatureSent; ++i)
    {
        std::istringstream lines(readFile(server.root() + "_replies.log"));
        std::string path, ifRange;
        int status = 0;
        uint64_t sent = 0;
        while (lines >> path >> ifRange >> status >> sent)
            if (path == kSignaturePath)
                signatureSent = sent;
        if (!signatureSent)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(signatureSent.has_value());
    EXPECT_LT(*signatureSent, huge / 4);
    EXPECT_FALSE(exists("qglatest.gz.minisig"));
}

TEST_F(WorkerTest, WriteErrorOnNewExecutableIsAFailedUpdate)
{
    // A file size limit makes writes fail the way a full disk does.
    installOld("1");
    std::string program = std::string(2 * 1024 * 1024, 'z');
    offer("2", compress(program));

    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    UpdateOutcome outcome = run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(outcome, UpdateOutcome::Failed) << printed;
    EXPECT_EQ(channel.texts.back(), kFailure);
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    EXPECT_EQ(listDir(install.path()), (Texts{"qglatest.gz", "qgver-client.cfg", "qgver-server.cfg",
                                              "quorvanegamesbrowser"}));
}

// The package is the publisher's, within its signed size, but unpacks to
// another size than the program's signed one. Bigger: stopped before the
// excess is written (a small package can inflate to gigabytes; the
// end-to-end test measures the disk). Smaller: refused at the end.
struct ExeSizeCase
{
    const char* name;
    uint64_t (*signedExeSize)(uint64_t unpacked);
    const char* printed;
    enum Kept
    {
        Part,  // cut off early
        Whole, // the bound was only found broken at the end
        Either // the very end: whichever callback saw it
    } kept;
};

class ExeSizeTest : public WorkerTest, public testing::WithParamInterface<ExeSizeCase>
{
};

TEST_P(ExeSizeTest, UnpackMustMakeExactlyTheSignedProgramSize)
{
    const ExeSizeCase& c = GetParam();
    installOld("1");
    const std::string package = compress(pseudoRandomBytes(2 * 1000 * 1000, 4));
    offer("2", package, c.signedExeSize(unpackedSize(package)));

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(channel.texts.back(), kFailure);
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    // Kept as any failed unpack's package is; the oversized one was cut off
    // as soon as its output passed the bound.
    ASSERT_TRUE(exists("qglatest.gz"));
    if (c.kept == ExeSizeCase::Whole)
    {
        EXPECT_EQ(file("qglatest.gz").size(), package.size());
    }
    else if (c.kept == ExeSizeCase::Part)
    {
        EXPECT_LT(file("qglatest.gz").size(), package.size() / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, ExeSizeTest,
    testing::Values(ExeSizeCase{"inflatesPastTheSignedSize",
                                [](uint64_t unpacked) { return unpacked / 8; },
                                "unpacks to more than the signed", ExeSizeCase::Part},
                    ExeSizeCase{"oneByteMore", [](uint64_t unpacked) { return unpacked - 1; },
                                "unpacks to more than the signed", ExeSizeCase::Either},
                    ExeSizeCase{"oneByteShort", [](uint64_t unpacked) { return unpacked + 1; },
                                "bytes, not the signed", ExeSizeCase::Whole}),
    [](const testing::TestParamInfo<ExeSizeCase>& info) { return info.param.name; });

// The new program is in place, but the version file cannot be replaced (a
// directory stands in its place): later runs would download it again and
// again, so this run is no success.
TEST_F(WorkerTest, VersionThatCannotBeRecordedIsAFailure)
{
    installOld(nullptr);
    ASSERT_EQ(::mkdir((install.path() + "qgver-client.cfg").c_str(), 0755), 0);
    writeFile(install.path() + "qgver-client.cfg/keep", "");
    offer("2", compress("new program"));

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_EQ(channel.texts, (Texts{kDownloading, kExtracting, kFailure}));
    expectFailure(RunFailure::Kind::VersionNotRecorded);
    EXPECT_EQ(file("quorvanegamesbrowser"), "new program");
    EXPECT_EQ(listDir(install.path()),
              (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

// --- a stop request (the window asked to close) ---------------------------

class StopRequestTest;

struct StopCase
{
    const char* name;
    // Holds the run up at one stage; the stop is asked for once reached().
    std::function<void(StopRequestTest&)> holdUp;
    std::function<bool(StopRequestTest&)> reached;
    Texts texts;      // what the run published
    bool packageKept; // qglatest.gz left, partial, for the next run
};

class StopRequestTest : public WorkerTest, public testing::WithParamInterface<StopCase>
{
public:
    bool requested(const std::string& path)
    {
        const Texts requests = server.requests();
        return std::count(requests.begin(), requests.end(), "GET " + path) > 0;
    }
    void rule(const std::string& json) { server.setRules(json); }
    uint64_t partSize() { return exists("qglatest.gz") ? file("qglatest.gz").size() : 0; }
    // As another updater in the same directory would.
    void lockInstallDirectory()
    {
        lockedDir = ::open(install.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(lockedDir, LOCK_EX), 0);
    }
    const std::string package = compress(pseudoRandomBytes(1000 * 1000, 5));
    int lockedDir = -1;
};

TEST_P(StopRequestTest, EndsTheRunAtOnceAndKeepsWhatArrived)
{
    const StopCase& c = GetParam();
    installOld("1");
    offer("2", package);
    c.holdUp(*this);

    DownloadThread worker(&channel, options());
    UpdateOutcome outcome = UpdateOutcome::Failed;
    std::atomic<bool> ended{false};
    testing::internal::CaptureStdout();
    std::thread run(
        [&]
        {
            outcome = worker.runUpdate();
            ended = true;
        });
    const bool reached = waitUntil([&] { return c.reached(*this); }, std::chrono::seconds(20));
    worker.requestStop();
    // The server would hold the run up for a minute, the other updater for
    // ever; a stopped run ends within a fraction of a second (the end-to-end
    // tests time it exactly).
    const bool endedSoon = waitUntil([&] { return ended.load(); }, std::chrono::seconds(5));
    if (lockedDir >= 0)
        ::close(lockedDir);
    run.join();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reached) << printed;
    EXPECT_TRUE(endedSoon);

    EXPECT_EQ(outcome, UpdateOutcome::Stopped) << printed;
    EXPECT_EQ(channel.texts, c.texts);
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    EXPECT_EQ(exists("qglatest.gz"), c.packageKept);
    if (c.packageKept)
    {
        EXPECT_GT(file("qglatest.gz").size(), 0u);
        EXPECT_LT(file("qglatest.gz").size(), package.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StopRequestTest,
    testing::Values(StopCase{"checkingTheVersion",
                             [](StopRequestTest& t)
                             {
                                 t.rule(R"({"/quorvanegames/selfauto/qgver.cfg":
                                {"mode": "silent", "hold": 60}})");
                             },
                             [](StopRequestTest& t) { return t.requested(kVersionPath); }, Texts{},
                             false},
                    StopCase{"downloading",
                             [](StopRequestTest& t)
                             {
                                 t.rule(R"({"/quorvanegames/selfauto/qglatest-linux.gz":
                                {"mode": "slow", "rate": 20000}})");
                             },
                             [](StopRequestTest& t) { return t.partSize() > 20000; },
                             Texts{kDownloading}, true},
                    // Another updater holds the install directory for its whole download.
                    StopCase{"waitingForAnotherUpdater",
                             [](StopRequestTest& t) { t.lockInstallDirectory(); },
                             [](StopRequestTest&)
                             {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                 return true;
                             },
                             Texts{}, false}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(WorkerTest, RunningProgramIsReplacedWithoutTextFileBusy)
{
    // A real executable that stays up while the update replaces it.
    std::string running = install.path() + "quorvanegamesbrowser";
    writeFile(running, readFile("/bin/sleep"));
    ::chmod(running.c_str(), 0755);
    writeFile(install.path() + "qgver-client.cfg", "1");
    pid_t pid;
    char* argv[] = {const_cast<char*>("quorvanegamesbrowser"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, running.c_str(), nullptr, nullptr, argv, environ), 0);

    offer("2", compress("new program"));
    UpdateOutcome outcome = run();
    bool stillRunning = ::kill(pid, 0) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    EXPECT_EQ(outcome, UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(file("quorvanegamesbrowser"), "new program");
}

// --- a broken or hostile server -----------------------------------------

class HostileServerTest;

struct HostileCase
{
    const char* name;
    // Spoils a valid release of version 2 in its own way.
    std::function<void(HostileServerTest&, const std::string& package)> spoil;
    UpdateOutcome outcome;
    bool packageRequested;
    const char* printed; // part of the transfers' diagnostic lines
    // The version file's error status, which the worker gives as its reason.
    long versionStatus = 0;
};

class HostileServerTest : public WorkerTest, public testing::WithParamInterface<HostileCase>
{
public:
    // Signs the package with the release's words, the size as given.
    void offerSigned(const std::string& package, uint64_t signedSize)
    {
        TestSignOptions sign;
        sign.trustedComment =
            "version=2 file=qglatest-linux.gz size=" + std::to_string(signedSize) +
            " exe-size=" + std::to_string(unpackedSize(package));
        server.serve(kSignaturePath, makeTestSignature(package, key, sign));
    }
    void rule(const std::string& json) { server.setRules(json); }
    void serve(const std::string& path, const std::string& data) { server.serve(path, data); }
    std::string served(const std::string& path) { return readFile(server.root() + path); }
    void plantLink(const char* name)
    {
        ASSERT_EQ(::symlink(kLinkTarget, (install.path() + name).c_str()), 0);
    }
    static constexpr const char* kLinkTarget = "precious";
};

TEST_P(HostileServerTest, WastesNothingAndTrustsNothing)
{
    const HostileCase& c = GetParam();
    installOld("1");
    const std::string package = compress(pseudoRandomBytes(300000, 9));
    offer("2", package);
    writeFile(install.path() + kLinkTarget, "keep me");
    c.spoil(*this, package);

    DownloadThread::Options o = options();
    o.smallTransferSeconds = 2;
    DownloadThread worker(&channel, o);
    testing::internal::CaptureStdout();
    UpdateOutcome outcome = worker.runUpdate();
    printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(outcome, c.outcome) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    tried = worker.outcomes();
    if (c.versionStatus)
        expectFailure(RunFailure::Kind::Status, "qgver.cfg", c.versionStatus);
    const Texts requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("GET ") + kPackagePath),
              c.packageRequested ? 1 : 0)
        << printed;
    EXPECT_EQ(file(kLinkTarget), "keep me");
    if (c.outcome != UpdateOutcome::Updated)
    {
        EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);
        EXPECT_EQ(file("qgver-client.cfg"), "1");
        // Nothing bigger than the limits, and no refused package, stays.
        if (exists("qgver-server.cfg"))
        {
            EXPECT_LE(file("qgver-server.cfg").size(), 4096u);
        }
        if (exists("qglatest.gz"))
        {
            EXPECT_LT(file("qglatest.gz").size(), package.size());
        }
    }
}

const std::string kSelfauto = "/quorvanegames/selfauto/";

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileServerTest,
    testing::Values(
        // Error pages whose text starts with a number are not versions 404 and 503.
        // The control: the release as published installs.
        HostileCase{"validRelease", [](HostileServerTest&, const std::string&) {},
                    UpdateOutcome::Updated, true, "Proxy settings not detected."},
        HostileCase{"versionErrorStatus404",
                    [](HostileServerTest& h, const std::string&)
                    {
                        h.rule(
                            R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "status",
                                "code": 404, "body": "404 page not found"}})");
                    },
                    UpdateOutcome::NoConnection, false, "", 404},
        HostileCase{"versionErrorStatus503",
                    [](HostileServerTest& h, const std::string&)
                    {
                        h.rule(
                            R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "status",
                                "code": 503, "body": "503 Service Unavailable"}})");
                    },
                    UpdateOutcome::NoConnection, false, "", 503},
        HostileCase{"versionFileTooLarge",
                    [](HostileServerTest& h, const std::string&)
                    { h.serve(kVersionPath, "2" + std::string(1 << 20, ' ')); },
                    UpdateOutcome::NoConnection, false, "larger than 4096 bytes"},
        // Two bytes a second would never trip the stall limit.
        HostileCase{"versionFileTrickles",
                    [](HostileServerTest& h, const std::string&)
                    {
                        h.serve(kVersionPath, "2" + std::string(100, ' '));
                        h.rule(R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "slow",
                                   "rate": 2}})");
                    },
                    UpdateOutcome::NoConnection, false, "Error code: 28"},
        HostileCase{"signatureTooLarge",
                    [](HostileServerTest& h, const std::string&)
                    { h.serve(kSignaturePath, std::string(40 * 1024, 'x')); },
                    UpdateOutcome::Failed, false, "larger than 32768 bytes"},
        HostileCase{"packageLargerThanSigned",
                    [](HostileServerTest& h, const std::string& package)
                    { h.offerSigned(package, package.size() / 2); },
                    UpdateOutcome::Failed, true, "larger than"},
        HostileCase{"packageSmallerThanSigned",
                    [](HostileServerTest& h, const std::string& package)
                    { h.offerSigned(package, package.size() + 1); },
                    UpdateOutcome::Failed, true, "signed size is"},
        // Releases on a CDN or an object store arrive through redirects.
        HostileCase{"everythingRedirected",
                    [](HostileServerTest& h, const std::string&)
                    {
                        for (const char* name :
                             {"qgver.cfg", "qglatest-linux.gz", "qglatest-linux.gz.minisig"})
                            h.serve(std::string("/cdn/") + name, h.served(kSelfauto + name));
                        h.rule(R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "redirect",
                                     "location": "/cdn/qgver.cfg"},
                                   "/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "redirect",
                                     "location": "/cdn/qglatest-linux.gz"},
                                   "/quorvanegames/selfauto/qglatest-linux.gz.minisig": {
                                     "mode": "redirect", "location": "/cdn/qglatest-linux.gz.minisig"}})");
                    },
                    UpdateOutcome::Updated, true, "Proxy settings not detected."},
        HostileCase{"redirectLoop",
                    [](HostileServerTest& h, const std::string&)
                    {
                        h.rule(
                            R"({"/quorvanegames/selfauto/qgver.cfg": {"mode": "redirect",
                                "location": "/quorvanegames/selfauto/qgver.cfg"}})");
                    },
                    UpdateOutcome::NoConnection, false,
                    "ERROR:  GetMasterConfigFile Error code: 47"},
        // Only the version file's failure has that line: another names its file.
        HostileCase{"packageRedirectLoop",
                    [](HostileServerTest& h, const std::string&)
                    {
                        h.rule(R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode":
                                     "redirect", "location": "/loop"},
                                   "/loop": {"mode": "redirect", "location": "/loop"}})");
                    },
                    UpdateOutcome::Failed, true, "ERROR:  qglatest-linux.gz Error code: 47"},
        // A link planted in the install directory must not be written through.
        HostileCase{"linkAsServerVersionFile",
                    [](HostileServerTest& h, const std::string&)
                    { h.plantLink("qgver-server.cfg"); },
                    UpdateOutcome::NoConnection, false, "Couldn't create"},
        HostileCase{"linkAsPackageFile",
                    [](HostileServerTest& h, const std::string&) { h.plantLink("qglatest.gz"); },
                    UpdateOutcome::Failed, false, "Couldn't create"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// --- signatures ----------------------------------------------------------

enum class Forgery
{
    Legacy,
    Missing,
    OtherKey,
    TamperedPackage,
    TamperedComment,
    WrongVersion,
    Garbage,
};

struct SignatureCase
{
    const char* name;
    Forgery forgery;
    // How the signature was taken: accepted for a package it does not vouch for.
    FetchedSignature::Kind signature;
    // Part of the words of the check that refused it.
    const char* reason;
};

class SignatureTest : public WorkerTest, public testing::WithParamInterface<SignatureCase>
{
};

TEST_P(SignatureTest, RefusedPackageIsNeitherInstalledNorKept)
{
    const SignatureCase& c = GetParam();
    installOld("1");
    const std::string package = compress("signed program");
    offer("2", package); // a valid release, then spoilt below
    TestSignOptions sign;
    sign.trustedComment =
        "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
        " exe-size=" + std::to_string(unpackedSize(package));
    std::string signature;
    switch (c.forgery)
    {
    case Forgery::Legacy:
        sign.form = TestSignatureForm::Legacy;
        signature = makeTestSignature(package, key, sign);
        break;
    case Forgery::Missing:
        server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.gz.minisig":
                            {"mode": "status", "code": 404, "body": "<html>404</html>"}})");
        break;
    case Forgery::OtherKey:
        signature = makeTestSignature(package, generateTestSigningKey(), sign);
        break;
    case Forgery::TamperedPackage:
        signature = makeTestSignature(compress("the program that was signed"), key, sign);
        break;
    case Forgery::TamperedComment:
        signature = makeTestSignature(package, key, sign);
        signature.replace(signature.find("version=2"), 9, "version=3");
        server.serve(kVersionPath, "3");
        break;
    case Forgery::WrongVersion:
        // A genuine old release replayed under a newer version number.
        sign.trustedComment =
            "version=1.5 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
            " exe-size=" + std::to_string(unpackedSize(package));
        signature = makeTestSignature(package, key, sign);
        break;
    case Forgery::Garbage:
        signature = "untrusted comment: hello\nnot base64 at all\n";
        break;
    }
    if (!signature.empty())
        server.serve(kSignaturePath, signature);

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    EXPECT_EQ(channel.texts, (Texts{kDownloading, kFailure}));
    EXPECT_EQ(tried.packageSignature, c.signature) << printed;
    if (c.signature != FetchedSignature::Kind::Accepted)
    {
        // The first the worker said itself: for a missing one, the status.
        expectFailure(
            c.signature == FetchedSignature::Kind::Status ? RunFailure::Kind::Status
                                                          : RunFailure::Kind::PackageRefused,
            c.signature == FetchedSignature::Kind::Status ? "qglatest-linux.gz.minisig" : "",
            c.signature == FetchedSignature::Kind::Status ? 404 : 0);
    }
    else
    {
        EXPECT_NE(printed.find("ERROR:  Package refused: "), std::string::npos) << printed;
    }
    // The signature is checked first; a package only its hash could refuse
    // is the one case that must be downloaded.
    const Texts requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("GET ") + kPackagePath),
              c.forgery == Forgery::TamperedPackage ? 1 : 0);
    EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
    EXPECT_EQ(file("quorvanegamesbrowser"), kOldProgram);
    EXPECT_EQ(file("qgver-client.cfg"), "1");
    // Only another key's signature is remembered: the others may be a
    // cache's or a publisher's passing fault.
    Texts left{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"};
    if (c.forgery == Forgery::OtherKey)
        left.insert(left.begin(), ".qgver-refused");
    EXPECT_EQ(listDir(install.path()), left);
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, SignatureTest,
    testing::Values(
        SignatureCase{"legacy", Forgery::Legacy, FetchedSignature::Kind::Refused, "legacy"},
        SignatureCase{"missing", Forgery::Missing, FetchedSignature::Kind::Status, ""},
        SignatureCase{"otherKey", Forgery::OtherKey, FetchedSignature::Kind::AnotherKey, ""},
        SignatureCase{"tamperedPackage", Forgery::TamperedPackage, FetchedSignature::Kind::Accepted,
                      "does not match"},
        SignatureCase{"tamperedComment", Forgery::TamperedComment, FetchedSignature::Kind::Refused,
                      "tampered"},
        SignatureCase{"wrongVersion", Forgery::WrongVersion, FetchedSignature::Kind::Refused,
                      "1.5"},
        SignatureCase{"garbage", Forgery::Garbage, FetchedSignature::Kind::Refused, "malformed"}),
    [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

TEST_F(WorkerTest, SignatureFileIsRemovedAfterAnAcceptedPackage)
{
    installOld("1");
    offer("2", compress("signed program"));
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_FALSE(exists("qglatest.gz.minisig"));
    // The release directory's package and signature are asked for side by
    // side; only then the fixed names, one after the other.
    Texts requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    std::sort(requests.begin() + 1, requests.begin() + 3);
    EXPECT_EQ(requests,
              (Texts{std::string("GET ") + kVersionPath,
                     "GET /quorvanegames/selfauto/2/qglatest-linux.gz",
                     "GET /quorvanegames/selfauto/2/qglatest-linux.gz.minisig",
                     std::string("GET ") + kSignaturePath, std::string("GET ") + kPackagePath}));
}

// --- the package and its signature side by side ------------------------

struct BesideCase
{
    const char* name;
    size_t programBytes;
    // Spoils the release's signature or package, or leaves them alone.
    enum class Spoil
    {
        None,
        OtherKey,
        TamperedPackage,
        LargerThanSigned,
        NoSignature,
    } spoil;
    UpdateOutcome outcome;
    // How the signature was taken, where the worker took it itself.
    std::optional<FetchedSignature::Kind> signature = std::nullopt;
    // Part of the lines of a package the receiver refused.
    const char* printed = "";
};

class SignatureBesideTest : public WorkerTest, public testing::WithParamInterface<BesideCase>
{
};

// With release directories the package is asked for as soon as the version is
// known and its signature beside it, so their round trips overlap; but what
// the signature does not vouch for is never installed nor kept for resuming.
TEST_P(SignatureBesideTest, OverlapsTheRoundTripsButTrustsOnlyTheSignature)
{
    const BesideCase& c = GetParam();
    using Spoil = BesideCase::Spoil;
    installOld("1");
    const std::string program = pseudoRandomBytes(c.programBytes, 5);
    std::string package = compress(program);
    const std::string dir = "/quorvanegames/selfauto/2/";
    server.serve(kVersionPath, "2\n");
    uint64_t signedSize = package.size();
    std::string signedPackage = package;
    // Another program's package, of the size signed: it unpacks, but its hash
    // is not the signed one.
    if (c.spoil == Spoil::TamperedPackage)
    {
        package = compress(pseudoRandomBytes(c.programBytes, 6));
        signedSize = package.size();
    }
    if (c.spoil == Spoil::LargerThanSigned)
        package += std::string(200000, 'x');
    server.serve(dir + "qglatest-linux.gz", package);
    TestSignOptions sign;
    sign.trustedComment = "version=2 file=qglatest-linux.gz size=" + std::to_string(signedSize) +
                          " exe-size=" + std::to_string(program.size());
    const TestSigningKey signer = c.spoil == Spoil::OtherKey ? generateTestSigningKey() : key;
    if (c.spoil != Spoil::NoSignature)
        server.serve(dir + "qglatest-linux.gz.minisig",
                     makeTestSignature(signedPackage, signer, sign));
    // The signature comes late: the package has long started by then.
    server.setRules(R"({"/quorvanegames/selfauto/2/qglatest-linux.gz.minisig": {"delay": 0.5}})");

    ASSERT_EQ(run(), c.outcome) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(tried.packageSignature, c.signature) << printed;
    Texts requests = server.requests();
    ASSERT_GE(requests.size(), 3u) << printed;
    std::sort(requests.begin() + 1, requests.begin() + 3);
    EXPECT_EQ(Texts(requests.begin(), requests.begin() + 3),
              (Texts{std::string("GET ") + kVersionPath, "GET " + dir + "qglatest-linux.gz",
                     "GET " + dir + "qglatest-linux.gz.minisig"}));
    if (c.spoil == Spoil::None)
    {
        EXPECT_TRUE(file("quorvanegamesbrowser") == program);
        EXPECT_EQ(file("qgver-client.cfg"), "2");
        EXPECT_EQ(requests.size(), 3u);
        // The package's reply was under way before the signature's ended.
        const std::string replies = readFile(server.root() + "_replies.log");
        EXPECT_LT(replies.find(dir + "qglatest-linux.gz "),
                  replies.find(dir + "qglatest-linux.gz.minisig "))
            << replies;
    }
    else
    {
        EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);
        EXPECT_EQ(file("qgver-client.cfg"), "1");
    }
    // Nothing unvouched for is kept to be resumed; a release of another key
    // is remembered as refused.
    Texts left{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"};
    if (c.spoil == BesideCase::Spoil::OtherKey)
        left.insert(left.begin(), ".qgver-refused");
    EXPECT_EQ(listDir(install.path()), left);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SignatureBesideTest,
    testing::Values(BesideCase{"small", 300000, BesideCase::Spoil::None, UpdateOutcome::Updated},
                    // More than is held back in memory before the signature has arrived.
                    BesideCase{"large", 3000000, BesideCase::Spoil::None, UpdateOutcome::Updated},
                    BesideCase{"otherKey", 300000, BesideCase::Spoil::OtherKey,
                               UpdateOutcome::Failed, FetchedSignature::Kind::AnotherKey},
                    BesideCase{"tamperedPackage", 3000000, BesideCase::Spoil::TamperedPackage,
                               UpdateOutcome::Failed, std::nullopt, "Package refused"},
                    BesideCase{"largerThanSigned", 3000000, BesideCase::Spoil::LargerThanSigned,
                               UpdateOutcome::Failed, std::nullopt, "larger than"},
                    BesideCase{"noSignature", 300000, BesideCase::Spoil::NoSignature,
                               UpdateOutcome::Failed, FetchedSignature::Kind::Status}),
    [](const testing::TestParamInfo<BesideCase>& info) { return info.param.name; });

// The peak of this process's resident memory since the last reset, and the
// resident memory now, in bytes; nothing where the kernel cannot reset the
// peak.
std::optional<uint64_t> residentBytes(const char* field)
{
    std::istringstream status(readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(std::strlen(field))) * 1024;
    return std::nullopt;
}

bool resetPeakMemory()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0)
        ::close(fd);
    return done;
}

// A package that keeps arriving while its signature is late is held in memory
// only up to a MiB; then the download waits for the signature, so a late
// signature never puts the whole package in memory.
TEST_F(WorkerTest, LateSignatureKeepsAtMostAMebibyteOfThePackageInMemory)
{
    installOld("1");
    const std::string program = pseudoRandomBytes(24 * 1000 * 1000, 7);
    const std::string package = compress(program);
    const std::string dir = "/quorvanegames/selfauto/2/";
    server.serve(kVersionPath, "2\n");
    server.serve(dir + "qglatest-linux.gz", package);
    TestSignOptions sign;
    sign.trustedComment =
        "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
        " exe-size=" + std::to_string(program.size());
    server.serve(dir + "qglatest-linux.gz.minisig", makeTestSignature(package, key, sign));
    // Long enough for the whole package to cross the loopback many times over.
    server.setRules(R"({"/quorvanegames/selfauto/2/qglatest-linux.gz.minisig": {"delay": 3}})");

    const std::optional<uint64_t> before = residentBytes("VmRSS:");
    if (!before || !resetPeakMemory())
        GTEST_SKIP() << "the kernel cannot reset this process's peak memory";
    DownloadThread::Options o = options();
    o.transfer.limits.stallSeconds = 10; // the signature's server is silent until then
    DownloadThread worker(&channel, o);
    testing::internal::CaptureStdout();
    const UpdateOutcome outcome = worker.runUpdate();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome, UpdateOutcome::Updated) << printed;
    const std::optional<uint64_t> peak = residentBytes("VmHWM:");
    ASSERT_TRUE(peak);
    // What the run needs besides the held MiB (buffers, the hasher's blocks)
    // is a few MiB; the package is 24 MB.
    EXPECT_LT(*peak - std::min(*peak, *before), uint64_t(8) << 20)
        << "peak memory grew by " << (*peak - std::min(*peak, *before))
        << " bytes for a package of " << package.size();
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
}

// --- a build without a key ---------------------------------------------

struct UnsignedCase
{
    const char* name;
    const char* installed;
    bool packageServed;
    UpdateOutcome outcome;
    std::vector<std::string> requests; // paths, in order
    const char* printed;               // all of standard output; {server} is its URL
    const char* rules = nullptr;
};

class UnsignedBuildTest : public WorkerTest, public testing::WithParamInterface<UnsignedCase>
{
};

// A build without a key speaks to a server holding just the version file and
// the package: exactly those two requests, in that order, and exactly the
// lines the transfers print, with nothing about release directories.
TEST_P(UnsignedBuildTest, AsksForTheTwoFilesAndSaysNothingElse)
{
    const UnsignedCase& c = GetParam();
    installOld(c.installed);
    server.serve(kVersionPath, "2");
    if (c.packageServed)
        server.serve(kPackagePath, compress("unsigned program"));
    if (c.rules)
        server.setRules(c.rules);
    DownloadThread::Options o = options();
    o.requireSignature = false;
    DownloadThread* worker = new DownloadThread(&channel, o);
    testing::internal::CaptureStdout();
    EXPECT_EQ(worker->runUpdate(), c.outcome);
    printed = testing::internal::GetCapturedStdout();
    delete worker;

    Texts asked;
    for (const std::string& path : c.requests)
        asked.push_back("GET " + path);
    EXPECT_EQ(server.requests(), asked);
    std::string expected = c.printed;
    for (size_t at; (at = expected.find("{server}")) != std::string::npos;)
        expected.replace(at, 8, server.baseUrl());
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(file("quorvanegamesbrowser"),
              c.outcome == UpdateOutcome::Updated ? "unsigned program" : kOldProgram);
}

INSTANTIATE_TEST_SUITE_P(
    Design, UnsignedBuildTest,
    testing::Values(
        UnsignedCase{"updates",
                     "1",
                     true,
                     UpdateOutcome::Updated,
                     {kVersionPath, kPackagePath},
                     "Proxy settings not detected.\nProxy settings not detected.\n"},
        UnsignedCase{"current",
                     "2",
                     true,
                     UpdateOutcome::Current,
                     {kVersionPath},
                     "Proxy settings not detected.\n"},
        // The user's log must say why the update failed.
        UnsignedCase{"packageMissing",
                     "1",
                     false,
                     UpdateOutcome::Failed,
                     {kVersionPath, kPackagePath},
                     "Proxy settings not detected.\nProxy settings not detected.\n"
                     "ERROR:  qglatest-linux.gz: the server answered HTTP status 404\n"},
        // Every transfer of such a build reports a failure with
        // the one line its users know, the package's too.
        UnsignedCase{"packageFails",
                     "1",
                     true,
                     UpdateOutcome::Failed,
                     {kVersionPath, kPackagePath, "/loop", "/loop", "/loop", "/loop", "/loop"},
                     "Proxy settings not detected.\nProxy settings not detected.\n"
                     "ERROR:  GetMasterConfigFile Error code: 47\n"
                     "ERROR:  {server}/quorvanegames/selfauto/qglatest-linux.gz: "
                     "Maximum (5) redirects followed\n",
                     R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode":
                                       "redirect", "location": "/loop"},
                                     "/loop": {"mode": "redirect", "location": "/loop"}})"}),
    [](const testing::TestParamInfo<UnsignedCase>& info) { return info.param.name; });

// --- a release directory that misbehaves --------------------------------

class ReleaseServerTest : public WorkerTest
{
protected:
    static constexpr const char* kReleasePackage = "/quorvanegames/selfauto/2/qglatest-linux.gz";

    // Release 2 as publish-release lays it out; the installed program is too
    // small for a delta, so the package is downloaded beside its signature.
    std::string publishRelease(size_t programBytes)
    {
        installOld("1");
        const std::string program = pseudoRandomBytes(programBytes, 21);
        const std::string package = compress(program);
        server.serve(kVersionPath, "2\n");
        server.serve(kReleasePackage, package);
        TestSignOptions sign;
        sign.trustedComment =
            "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
            " exe-size=" + std::to_string(program.size());
        server.serve(std::string(kReleasePackage) + ".minisig",
                     makeTestSignature(package, key, sign));
        return program;
    }

    size_t packageRequests()
    {
        const Texts all = server.requests();
        return static_cast<size_t>(
            std::count(all.begin(), all.end(), std::string("GET ") + kReleasePackage));
    }
};

// The largest the install directory's files ever got, in bytes, while run()
// went on.
class DirectoryWatch
{
public:
    explicit DirectoryWatch(std::string dir) : dir(std::move(dir)), thread([this] { watch(); }) {}
    ~DirectoryWatch()
    {
        stop = true;
        thread.join();
    }
    uint64_t largest() const { return peak; }

private:
    void watch()
    {
        while (!stop)
        {
            uint64_t total = 0;
            for (const std::string& name : listDir(dir))
            {
                struct stat st
                {
                };
                if (::lstat((dir + name).c_str(), &st) == 0)
                    total += static_cast<uint64_t>(st.st_size);
            }
            peak = std::max<uint64_t>(peak, total);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string dir;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> peak{0};
    std::thread thread;
};

// When a file in the install directory first began with the package's
// bytes, if one ever did while the watch went on.
class PackageOnDiskWatch
{
public:
    using Clock = std::chrono::steady_clock;
    PackageOnDiskWatch(std::string dir, std::string package)
        : dir(std::move(dir)), package(std::move(package)), thread([this] { watch(); })
    {
    }
    ~PackageOnDiskWatch()
    {
        stop = true;
        thread.join();
    }
    std::optional<Clock::time_point> first()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void watch()
    {
        std::vector<char> head(4096);
        while (!stop)
        {
            for (const std::string& name : listDir(dir))
            {
                std::ifstream in(dir + name, std::ios::binary);
                in.read(head.data(), static_cast<std::streamsize>(head.size()));
                const size_t got = static_cast<size_t>(in.gcount());
                if (got > 0 && package.compare(0, got, head.data(), got) == 0)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!seen)
                        seen = Clock::now();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string dir;
    std::string package;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<Clock::time_point> seen;
    std::thread thread;
};

// While the download waits for a late signature, what came of the package is
// held in memory only: no file of bytes nobody has vouched for appears in the
// install directory before the signature has come.
TEST_F(ReleaseServerTest, NothingOfThePackageIsOnDiskBeforeItsSignature)
{
    // More than is held before the signature, so the download waits for it.
    const std::string program = publishRelease(3000000);
    const std::string package = readFile(server.root() + kReleasePackage);
    server.setRules(std::string(R"({")") + kReleasePackage + R"(.minisig": {"delay": 3}})");
    DownloadThread::Options o = options();
    o.transfer.limits.stallSeconds = 10; // the signature's server is silent until then
    std::optional<PackageOnDiskWatch::Clock::time_point> first;
    const auto start = PackageOnDiskWatch::Clock::now();
    {
        PackageOnDiskWatch watch(install.path(), package);
        DownloadThread worker(&channel, o);
        testing::internal::CaptureStdout();
        const UpdateOutcome outcome = worker.runUpdate();
        printed = testing::internal::GetCapturedStdout();
        first = watch.first();
        ASSERT_EQ(outcome, UpdateOutcome::Updated) << printed;
    }
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(packageRequests(), 1u) << printed;
    // Its reply cannot have come sooner than 3 s after the run started.
    if (first)
    {
        EXPECT_GE(*first - start, std::chrono::seconds(3))
            << "package bytes on disk after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*first - start).count()
            << " ms";
    }
}

struct ErrorPageCase
{
    const char* name;
    int status;
    // A 404 could mean the release lives under the fixed names, which only
    // the signature can tell; any other refusal does not need it.
    bool waitsForTheSignature;
};

class EndlessErrorPageTest : public ReleaseServerTest,
                             public testing::WithParamInterface<ErrorPageCase>
{
};

TEST_P(EndlessErrorPageTest, NeitherFillsTheDiskNorHoldsTheMainProgram)
{
    const ErrorPageCase& c = GetParam();
    publishRelease(300000);
    const uint64_t before = DirectoryWatch(install.path()).largest();
    // Long enough for the late signature.
    DownloadThread::Options o = options();
    o.transfer.limits.stallSeconds = 5;
    server.setRules(std::string(R"({")") + kReleasePackage + R"(": {"mode": "endless", "code": )" +
                    std::to_string(c.status) + R"(, "limit": 67108864}, ")" + kReleasePackage +
                    R"(.minisig": {"delay": 2}})");
    const auto start = std::chrono::steady_clock::now();
    uint64_t largest = 0;
    {
        DirectoryWatch watch(install.path());
        DownloadThread worker(&channel, o);
        testing::internal::CaptureStdout();
        EXPECT_EQ(worker.runUpdate(), UpdateOutcome::Failed);
        printed = testing::internal::GetCapturedStdout();
        largest = watch.largest();
        tried = worker.outcomes();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(largest, before + 2 * 1024 * 1024);
    expectFailure(RunFailure::Kind::Status, "qglatest-linux.gz", c.status);
    EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);
    EXPECT_EQ(listDir(install.path()),
              (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    if (c.waitsForTheSignature)
        EXPECT_GE(took, std::chrono::seconds(2));
    else
        EXPECT_LT(took, std::chrono::milliseconds(1500));
}

INSTANTIATE_TEST_SUITE_P(Releases, EndlessErrorPageTest,
                         testing::Values(ErrorPageCase{"serverError", 500, false},
                                         ErrorPageCase{"notFound", 404, true}),
                         [](const testing::TestParamInfo<ErrorPageCase>& info)
                         { return info.param.name; });

// The version file answered with an error page that never ends: its status
// is the answer, given at once, and no more than 4 KiB of the page is kept.
// Read on to its end, the page would hold the window until the version
// file's time limit.
TEST_F(WorkerTest, EndlessErrorPageForTheVersionFileIsGivenUpAtOnce)
{
    installOld("1");
    offer("2", compress("new program"));
    for (int status : {500, 404})
    {
        SCOPED_TRACE(status);
        server.setRules(std::string(R"({")") + kVersionPath + R"(": {"mode": "endless", "code": )" +
                        std::to_string(status) + R"(, "limit": 1000000000000000}})");
        channel.texts.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(), UpdateOutcome::NoConnection) << printed;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
            << printed;
        expectFailure(RunFailure::Kind::Status, "qgver.cfg", status);
        EXPECT_LE(file("qgver-server.cfg").size(), kMaxErrorBodyBytes);
        EXPECT_EQ(channel.texts, Texts{kNoConnection});
        EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);
    }
}

// A server laid out before release directories whose 404 page is larger than
// any bound on the signature: the 404 is still what it says, and the fixed
// names are asked for and installed.
TEST_F(WorkerTest, LargeNotFoundPageStillLeadsToTheFixedNames)
{
    installOld("1");
    offer("2", compress("fixed-name program"));
    server.serve("/404.html", pseudoRandomBytes(60 * 1024, 4));
    const std::string notFound = R"({"mode": "status", "code": 404, "body_file": "/404.html"})";
    server.setRules(R"({"/quorvanegames/selfauto/2/qglatest-linux.gz": )" + notFound +
                    R"(, "/quorvanegames/selfauto/2/qglatest-linux.gz.minisig": )" + notFound +
                    "}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(file("quorvanegamesbrowser"), "fixed-name program");
    EXPECT_EQ(file("qgver-client.cfg"), "2");
    const Texts requests = server.requests();
    for (const char* path : {kSignaturePath, kPackagePath})
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("GET ") + path), 1)
            << path;
}

// A server that stops sending halfway and keeps the connection open: the
// first silence is waited out in full, the retries' for a shorter while.
TEST_F(ReleaseServerTest, SilentServerMidPackageIsGivenUpOnSoon)
{
    publishRelease(3000000);
    // Each request gets a little further before the silence, never to the end.
    server.setRules(std::string(R"({")") + kReleasePackage +
                    R"(": {"mode": "drop", "bytes": 200000, "hold": 30}})");
    DownloadThread::Options o = options();
    o.transfer.limits.stallSeconds = 3;
    o.transfer.limits.retryStallSeconds = 1;
    DownloadThread* worker = new DownloadThread(&channel, o);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(worker->runUpdate(), UpdateOutcome::Failed);
    const auto took = std::chrono::steady_clock::now() - start;
    printed = testing::internal::GetCapturedStdout();
    delete worker;
    // The first request and three retries, each of them silenced.
    EXPECT_EQ(packageRequests(), 4u) << printed;
    // 3 s, then 1 s for each retry; with the first limit for each it would
    // be 12 s.
    EXPECT_LT(took, std::chrono::seconds(9)) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);

    // As built: from the silence to the main program's start, however many
    // retries, well within a minute and a half.
    const DownloadThread::Options built;
    std::chrono::milliseconds worst =
        std::chrono::seconds(built.transfer.limits.stallSeconds) + built.failurePause;
    for (std::chrono::milliseconds wait : built.transfer.limits.retryWaits)
        worst += wait + std::chrono::seconds(built.transfer.limits.retryStallSeconds);
    EXPECT_LE(worst, std::chrono::seconds(90));
}

// The server answers the version file, then nothing more: silent on every
// request, or closing each connection unanswered. Whichever way the update
// goes, the first request that meets the broken link (after its retries) ends
// the run as a failure; no other way is tried over the same link, each
// waiting out its own limits.
struct LinkLostCase
{
    const char* name;
    // Large enough for a patch or a chunked delta, and the version a patch
    // would be made from recorded.
    bool largeProgram;
    bool versionKnown;
    bool silent; // otherwise every connection is closed unanswered
    // Requests after the version file, by path in the release's directory.
    std::map<std::string, size_t> asked;
    friend void PrintTo(const LinkLostCase& c, std::ostream* os) { *os << c.name; }
};

class LinkLostTest : public WorkerTest, public testing::WithParamInterface<LinkLostCase>
{
};

TEST_P(LinkLostTest, FirstRequestThatFailsEndsTheRun)
{
    const LinkLostCase& c = GetParam();
    const std::string program =
        c.largeProgram ? pseudoRandomBytes(200 * 1024, 3) : std::string(kOldProgram);
    writeFile(install.path() + "quorvanegamesbrowser", program);
    if (c.versionKnown)
        writeFile(install.path() + "qgver-client.cfg", "1");
    server.serve(kVersionPath, "2\n");
    server.setRules(std::string(R"({")") + kVersionPath +
                    R"(": {}, "*": {"mode": "silent", "hold": )" + (c.silent ? "30" : "0") + "}}");
    DownloadThread::Options o = options();
    o.transfer.limits.stallSeconds = 3;
    o.transfer.limits.retryStallSeconds = 1;
    DownloadThread worker(&channel, o);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(worker.runUpdate(), UpdateOutcome::Failed);
    const auto took = std::chrono::steady_clock::now() - start;
    printed = testing::internal::GetCapturedStdout();

    std::map<std::string, size_t> asked;
    const std::string release = "GET /quorvanegames/selfauto/2/";
    for (const std::string& line : server.requests())
        if (line != std::string("GET ") + kVersionPath)
            ++asked[line.compare(0, release.size(), release) == 0 ? line.substr(release.size())
                                                                  : line];
    EXPECT_EQ(asked, c.asked) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    std::lock_guard<std::mutex> lock(channel.mutex);
    ASSERT_FALSE(channel.texts.empty());
    EXPECT_EQ(channel.texts.back(), kFailure);
    // The limits of one request, however many ways there were to try: the
    // stall limit and three shorter ones, the waits between them, and time
    // to spare. Each way paying its own would take 12 s.
    std::chrono::milliseconds oneRequest = std::chrono::seconds(o.transfer.limits.stallSeconds + 2);
    for (std::chrono::milliseconds wait : o.transfer.limits.retryWaits)
        oneRequest += wait + std::chrono::seconds(o.transfer.limits.retryStallSeconds);
    EXPECT_LT(took, oneRequest) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkLostTest,
    testing::Values(
        // A signature has a total limit of its own: one that stays silent is
        // not asked for again, one that is dropped is.
        LinkLostCase{"patchSilent", true, true, true, {{"from-1.zst.minisig", 1}}},
        LinkLostCase{"patchDropped", true, true, false, {{"from-1.zst.minisig", 4}}},
        LinkLostCase{"deltaSilent", true, false, true, {{"qglatest-linux.zck.minisig", 1}}},
        LinkLostCase{"deltaDropped", true, false, false, {{"qglatest-linux.zck.minisig", 4}}},
        LinkLostCase{"packageSilent",
                     false,
                     true,
                     true,
                     {{"qglatest-linux.gz", 4}, {"qglatest-linux.gz.minisig", 1}}},
        LinkLostCase{"packageDropped",
                     false,
                     true,
                     false,
                     {{"qglatest-linux.gz", 4}, {"qglatest-linux.gz.minisig", 4}}}),
    [](const testing::TestParamInfo<LinkLostCase>& info) { return info.param.name; });

// As built, from a silence right after the version file to the main
// program's start: the failure's pause after the limits of the one request
// that met the silence, whichever it was, within a minute and a half. (Each
// way waiting out its own took 137 s.)
TEST(LinkLimits, SilenceAfterTheVersionFileIsGivenUpOnSoon)
{
    const DownloadThread::Options built;
    const TransferOptions& t = built.transfer;
    // A small file: dropped at once before each retry, then silent until its
    // stall or total limit, whichever comes first; no retry after that.
    std::chrono::milliseconds smallFile =
        std::chrono::seconds(std::min(t.limits.stallSeconds, built.smallTransferSeconds));
    // Any other request: the stall limit, then each retry's shorter one.
    std::chrono::milliseconds retried = std::chrono::seconds(t.limits.stallSeconds);
    for (std::chrono::milliseconds wait : t.limits.retryWaits)
    {
        smallFile += wait;
        retried += wait + std::chrono::seconds(t.limits.retryStallSeconds);
    }
    EXPECT_LE(built.failurePause + std::max(smallFile, retried), std::chrono::seconds(90));
}

struct CutCase
{
    const char* name;
    size_t programBytes;
    double signatureDelay; // seconds
};

class CutAfterLastByteTest : public ReleaseServerTest, public testing::WithParamInterface<CutCase>
{
};

// The connection breaks right after the package's last byte: everything is
// there, and asking for the bytes after the last one would only be refused.
TEST_P(CutAfterLastByteTest, InstallsWhatArrivedWithoutAskingAgain)
{
    const CutCase& c = GetParam();
    const std::string program = publishRelease(c.programBytes);
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.2f", c.signatureDelay);
    server.setRules(std::string(R"({")") + kReleasePackage +
                    R"(": {"mode": "drop", "bytes": 1000000000, "extra": 100, "times": 1}, ")" +
                    kReleasePackage + R"(.minisig": {"delay": )" + delay + "}}");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
    EXPECT_EQ(packageRequests(), 1u) << printed;
}

INSTANTIATE_TEST_SUITE_P(Releases, CutAfterLastByteTest,
                         testing::Values(
                             // All of it arrives before the signature does.
                             CutCase{"beforeTheSignature", 300000, 0.5},
                             // Past the bytes held before the signature, which settles on the way.
                             CutCase{"afterTheSignature", 3000000, 0.0}),
                         [](const testing::TestParamInfo<CutCase>& info)
                         { return info.param.name; });

// The package breaks off while its signature is still on the way: what came
// is held, and the retry waits for the signature, which alone says how much
// more there is to ask for; it then asks for the rest after the bytes held,
// which reach the part only now.
TEST_F(ReleaseServerTest, PackageCutBeforeItsSignatureIsResumedOnceTheSignatureCame)
{
    const std::string program = publishRelease(300000);
    const std::string signature = std::string(kReleasePackage) + ".minisig";
    server.setRules(std::string(R"({")") + kReleasePackage +
                    R"(": {"mode": "drop", "bytes": 100000, "times": 1}, ")" + signature +
                    R"(": {"delay": 0.5}})");
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);

    // The replies in the order they ended: the retry's only after the
    // signature's, though the rest is small enough to have come long before.
    std::istringstream lines(readFile(server.root() + "_replies.log"));
    Texts ended;
    std::string path, ifRange, status, sent;
    while (lines >> path >> ifRange >> status >> sent)
        if (path.rfind("/quorvanegames/selfauto/2/", 0) == 0)
            ended.push_back(path + " " + status + " " + sent);
    const size_t size = readFile(server.root() + kReleasePackage).size();
    const size_t signatureSize = readFile(server.root() + signature).size();
    EXPECT_EQ(ended,
              (Texts{std::string(kReleasePackage) + " 200 100000",
                     signature + " 200 " + std::to_string(signatureSize),
                     std::string(kReleasePackage) + " 206 " + std::to_string(size - 100000)}))
        << printed;
    // One retry, for the rest only.
    const std::string ranges = readFile(server.root() + "_ranges.log");
    EXPECT_NE(ranges.find(std::string(kReleasePackage) + " bytes=100000- 206"), std::string::npos)
        << ranges;
    EXPECT_EQ(packageRequests(), 2u) << printed;
    EXPECT_EQ(listDir(install.path()),
              (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
}

// A close request while a large kept part is unpacked ends the unpacking
// there: the user is waiting for the main program.
TEST_F(WorkerTest, CloseRequestStopsUnpackingTheKeptPart)
{
    installOld("1");
    const std::string package =
        compress(pseudoRandomBytes(24 * 1024 * 1024, 22), PackageFormat::Gzip);
    offer("2", package);
    const uint64_t keptBytes = package.size() - 1000;
    writeFile(install.path() + "qglatest.gz", package.substr(0, keptBytes));
    ASSERT_TRUE(KeptPart(install.path(), "qglatest.gz").stamp({package.size(), "2"}, "\"kept\""));

    DownloadThread* worker = new DownloadThread(&channel, options());
    // Once the kept part is open for reading, the close request comes; how
    // far it was read by the time it is closed says whether that stopped it.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> readTo{0};
    std::atomic<bool> seen{false};
    std::thread closer(
        [&]
        {
            const std::string part = install.path() + "qglatest.gz";
            while (!done)
            {
                for (const std::string& fd : listDir("/proc/self/fd"))
                {
                    char target[4096];
                    ssize_t n =
                        ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
                    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != part)
                        continue;
                    std::istringstream info(readFile("/proc/self/fdinfo/" + fd));
                    std::string key;
                    uint64_t pos = 0;
                    if (!(info >> key >> pos) || key != "pos:")
                        continue;
                    if (!seen.exchange(true))
                        worker->requestStop();
                    readTo = std::max<uint64_t>(readTo, pos);
                }
            }
        });
    testing::internal::CaptureStdout();
    EXPECT_EQ(worker->runUpdate(), UpdateOutcome::Stopped);
    printed = testing::internal::GetCapturedStdout();
    done = true;
    closer.join();
    delete worker;
    ASSERT_TRUE(seen) << printed;
    EXPECT_LT(readTo, keptBytes / 2) << printed;
    // What was kept stays for the next run.
    EXPECT_EQ(file("qglatest.gz").size(), keptBytes);
    EXPECT_TRUE(file("quorvanegamesbrowser") == kOldProgram);
}

// --- progress ------------------------------------------------------------

TEST_F(WorkerTest, SlowDownloadShowsGrowingProgressThenABlankStrip)
{
    installOld("1");
    std::string package = compress(pseudoRandomBytes(4 * 1000 * 1000, 7));
    offer("2", package);
    const double rate = static_cast<double>(package.size()) / 2.5; // about 2.5 s
    server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "slow", "rate": )" +
                    std::to_string(static_cast<long>(rate)) + "}}");

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The download's reports come first and end with a blank strip.
    auto blank = std::find(channel.progress.begin(), channel.progress.end(), "");
    ASSERT_NE(blank, channel.progress.end());
    std::vector<std::string> download(channel.progress.begin(), blank);
    const std::string ofTotal = " MB of " + FormatProgress(package.size(), 0);
    // The strip says which version is coming before how much of it has.
    const std::string lead = "Version 2 \u00b7 ";
    double previous = -1;
    size_t moving = 0;
    for (const std::string& text : download)
    {
        ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
        ASSERT_NE(text.find(ofTotal), std::string::npos) << text;
        double done = std::stod(text.substr(lead.size()));
        EXPECT_GE(done, previous) << text;
        moving += done > previous;
        previous = done;
    }
    EXPECT_GE(moving, 3u);
    // Throttled: a few a second, however often libcurl calls back, and the end.
    EXPECT_LE(download.size(), static_cast<size_t>(seconds * 4) + 3);
    // The full bar is always shown, however soon after the last report it comes.
    EXPECT_EQ(download.back().rfind(lead + FormatProgress(package.size(), package.size()), 0), 0u)
        << download.back();
    EXPECT_EQ(channel.progress.back(), "");
}

TEST(ProgressText, ShowsMegabytesAndTheTotalWhenKnown)
{
    EXPECT_EQ(FormatProgress(12400000, 48000000), "12.4 MB of 48.0 MB");
    EXPECT_EQ(FormatProgress(0, 1000000), "0.0 MB of 1.0 MB");
    EXPECT_EQ(FormatProgress(3050000, 0), "3.0 MB");
    // Small downloads in kilobytes, both numbers in one unit.
    EXPECT_EQ(FormatProgress(150400, 199452), "150 KB of 199 KB");
    EXPECT_EQ(FormatProgress(0, 999999), "0 KB of 1000 KB");
    EXPECT_EQ(FormatProgress(17900, 0), "18 KB");
    // Large ones in whole megabytes.
    EXPECT_EQ(FormatProgress(148400000, 480000000), "148 MB of 480 MB");
    EXPECT_EQ(FormatProgress(99000000, 99940000), "99.0 MB of 99.9 MB");
    // A size alone keeps three figures.
    EXPECT_EQ(FormatSize(20700), "20.7 KB");
    EXPECT_EQ(FormatSize(777000), "777 KB");
    EXPECT_EQ(FormatSize(4190000), "4.2 MB");
    EXPECT_EQ(FormatSize(148400000), "148 MB");
}

// A transfer at a steady rate, sampled every quarter second as the worker
// does: what the strip says at the last sample.
struct SteadyCase
{
    const char* name;
    uint64_t bytesPerSecond;
    uint64_t total;
    int samples; // a quarter of a second apart, the first at 0
    const char* shown;
    const char* lead = "";
};

class ProgressMeterSteady : public testing::TestWithParam<SteadyCase>
{
};

TEST_P(ProgressMeterSteady, ShowsRateAndTimeLeftOnlyOnceASecondIsBehindThem)
{
    const SteadyCase& c = GetParam();
    ProgressMeter meter(c.lead);
    const auto start = ProgressMeter::Clock::time_point() + std::chrono::hours(1);
    ProgressReport report;
    for (int i = 0; i < c.samples; ++i)
        report = meter.update(c.bytesPerSecond * i / 4, c.total,
                              start + std::chrono::milliseconds(250 * i));
    EXPECT_EQ(report.text, c.shown);
    EXPECT_EQ(report.done, c.bytesPerSecond * (c.samples - 1) / 4);
    EXPECT_EQ(report.total, c.total);
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressMeterSteady,
    testing::Values(SteadyCase{"firstSample", 2000000, 10000000, 1, "0.0 MB of 10.0 MB"},
                    SteadyCase{"underASecond", 2000000, 10000000, 4, "1.5 MB of 10.0 MB"},
                    SteadyCase{"atOneSecond", 2000000, 10000000, 5,
                               "2.0 MB of 10.0 MB \u00b7 2.0 MB/s \u00b7 4 s left"},
                    SteadyCase{"later", 2000000, 10000000, 9,
                               "4.0 MB of 10.0 MB \u00b7 2.0 MB/s \u00b7 3 s left"},
                    SteadyCase{"slowLink", 400000, 48000000, 9,
                               "0.8 MB of 48.0 MB \u00b7 400 KB/s \u00b7 2 min left"},
                    SteadyCase{"veryLong", 4000, 48000000, 9,
                               "0.0 MB of 48.0 MB \u00b7 4 KB/s \u00b7 3 h 20 min left"},
                    SteadyCase{"unknownTotal", 1000000, 0, 9, "2.0 MB \u00b7 1.0 MB/s"},
                    SteadyCase{"fastAndLarge", 12000000, 480000000, 9,
                               "24 MB of 480 MB \u00b7 12 MB/s \u00b7 38 s left"},
                    SteadyCase{"finished", 2000000, 4000000, 9, "4.0 MB of 4.0 MB \u00b7 2.0 MB/s"},
                    SteadyCase{
                        "withVersion", 112000, 777000, 13,
                        "Version 2.0 \u00b7 336 KB of 777 KB \u00b7 112 KB/s \u00b7 4 s left",
                        "Version 2.0"}),
    [](const testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

// Parses the rate out of a strip's text, in bytes per second; 0 for none.
double shownRate(const std::string& text)
{
    const size_t dot = text.find("\u00b7 ");
    if (dot == std::string::npos)
        return 0;
    const std::string rate = text.substr(dot + 3);
    return std::stod(rate) * (rate.find("MB/s") != std::string::npos ? 1e6 : 1e3);
}

TEST(ProgressMeter, OneBurstDoesNotMakeTheRateJump)
{
    ProgressMeter meter;
    const auto start = ProgressMeter::Clock::time_point() + std::chrono::hours(1);
    const auto at = [&](int quarter) { return start + std::chrono::milliseconds(250 * quarter); };
    uint64_t done = 0;
    int q = 0;
    for (; q <= 12; ++q, done += 250000) // 1 MB/s for three seconds
        meter.update(done, 100000000, at(q));
    // A quarter second at 10 MB/s: the strip should not promise a tenth of
    // the time left.
    const std::string burst = meter.update(done + 2500000, 100000000, at(q)).text;
    EXPECT_GT(shownRate(burst), 1.2e6) << burst;
    EXPECT_LT(shownRate(burst), 4e6) << burst;
    // A real change of speed shows within a few seconds.
    done += 2500000;
    std::string later;
    for (int i = 1; i <= 40; ++i) // ten seconds at 4 MB/s
        later = meter.update(done += 1000000, 100000000, at(q + i)).text;
    EXPECT_NEAR(shownRate(later), 4e6, 0.3e6) << later;
}

TEST(ProgressMeter, StartingOverForgetsTheRate)
{
    ProgressMeter meter;
    const auto start = ProgressMeter::Clock::time_point() + std::chrono::hours(1);
    for (int q = 0; q <= 8; ++q)
        meter.update(500000 * q, 8000000, start + std::chrono::milliseconds(250 * q));
    // The server sent the whole file again: the count restarts from zero.
    const ProgressReport again =
        meter.update(100000, 8000000, start + std::chrono::milliseconds(250 * 9));
    EXPECT_EQ(again.text, "0.1 MB of 8.0 MB");
}

TEST_F(WorkerTest, SecondUpdaterInTheSameDirectoryWaitsAndFindsItCurrent)
{
    installOld("1");
    const std::string program = pseudoRandomBytes(1000 * 1000, 3);
    std::string package = compress(program);
    offer("2", package);
    // Slow enough that the two runs overlap.
    server.setRules(R"({"/quorvanegames/selfauto/qglatest-linux.gz": {"mode": "slow", "rate": )" +
                    std::to_string(package.size()) + "}}");

    // Either may take the lock first: one updates, the other waits for it
    // and then finds the version current.
    RecordingChannel other;
    UpdateOutcome first, second;
    std::thread a(
        [&]
        {
            std::unique_ptr<DownloadThread> w(new DownloadThread(&channel, options()));
            first = w->runUpdate();
        });
    std::thread b(
        [&]
        {
            std::unique_ptr<DownloadThread> w(new DownloadThread(&other, options()));
            second = w->runUpdate();
        });
    a.join();
    b.join();

    std::vector<UpdateOutcome> outcomes{first, second};
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes,
              (std::vector<UpdateOutcome>{UpdateOutcome::Current, UpdateOutcome::Updated}));
    const Texts requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("GET ") + kPackagePath), 1);
    EXPECT_TRUE(file("quorvanegamesbrowser") == program);
}

// --- the install directory -----------------------------------------------

// A run killed while it wrote one of its files leaves a hidden temporary of
// it, named by the run's pid. The next run removes those of every file it
// writes, and leaves a living updater's alone.
TEST_F(WorkerTest, KilledRunsTemporariesGoAtStartUp)
{
    installOld("2");
    offer("2", compress(pseudoRandomBytes(1000, 3)));
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string living =
        "..quorvanegamesbrowser.zck." + std::to_string(::getpid()) + ".0.1f.tmp";
    writeFile(install.path() + living, "x");
    for (const char* of : {"quorvanegamesbrowser", "qgver-client.cfg", ".qglatest.gz.part",
                           ".quorvanegamesbrowser.zck", ".quorvanegamesbrowser.zck.minisig"})
        writeFile(install.path() + "." + of + "." + std::to_string(dead) + ".0.1f.tmp", "x");

    ASSERT_EQ(run(), UpdateOutcome::Current) << printed;
    std::vector<std::string> left = listDir(install.path());
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string& name)
                              { return name.find(".tmp") == std::string::npos; }),
               left.end());
    EXPECT_EQ(left, std::vector<std::string>{living});
}

TEST_F(WorkerTest, InstallDirectoryBeyondFiveHundredCharactersWorks)
{
    std::string deep = install.path();
    while (deep.size() < 700)
    {
        deep += std::string(60, 'd') + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    offer("2", compress("deep program"));

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(installDirSeen, deep);
    EXPECT_EQ(readFile(deep + "quorvanegamesbrowser"), "deep program");
    EXPECT_EQ(readFile(deep + "qgver-client.cfg"), "2");
}

TEST_F(WorkerTest, UnreadableWorkingDirectoryFailsWithoutTouchingAnything)
{
    std::string gone = install.path() + "removed/";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    server.serve(kVersionPath, "2");

    EXPECT_EQ(run(), UpdateOutcome::Failed);
    EXPECT_EQ(channel.texts, Texts{kFailure});
    EXPECT_TRUE(server.requests().empty());
    expectFailure(RunFailure::Kind::InstallDirUnreadable);
}

// --- the thread ----------------------------------------------------------

TEST_F(WorkerTest, ThreadReportsFinishedAfterItsLastTextAndPauses)
{
    installOld("1");
    DownloadThread::Options o = options("http://127.0.0.1:" + std::to_string(closedPort()));
    o.noConnectionPause = std::chrono::milliseconds(1500);
    auto started = std::chrono::steady_clock::now();
    DownloadThread* worker = new DownloadThread(&channel, o);
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(channel.waitFinished(std::chrono::seconds(20)));
    auto elapsed = std::chrono::steady_clock::now() - started;
    worker->Wait();
    delete worker;

    std::lock_guard<std::mutex> lock(channel.mutex);
    EXPECT_EQ(channel.texts, Texts{kNoConnection});
    EXPECT_EQ(channel.textsWhenFinished, 1u);
    EXPECT_NE(channel.finishedId, 0u);
    // The text must stay on screen for the pause before the hand-over.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

// The outcome's text stands for its pause, but a close request ends the pause
// at once: the user gets the main program within a second, not after 8 or
// 10 s.
class OutcomePauseTest : public WorkerTest, public testing::WithParamInterface<bool>
{
};

TEST_P(OutcomePauseTest, EndsAtACloseRequest)
{
    const bool failed = GetParam();
    installOld("1");
    DownloadThread::Options o =
        options(failed ? "" : "http://127.0.0.1:" + std::to_string(closedPort()));
    // Version 2 offered, but neither its package nor its signature: a failure.
    server.serve(kVersionPath, "2");
    o.noConnectionPause = std::chrono::seconds(60);
    o.failurePause = std::chrono::seconds(60);
    DownloadThread* worker = new DownloadThread(&channel, o);
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    testing::internal::CaptureStdout();
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    const char* outcome = failed ? kFailure : kNoConnection;
    const bool shown = waitUntil(
        [&]
        {
            std::lock_guard<std::mutex> lock(channel.mutex);
            return !channel.texts.empty() && channel.texts.back() == outcome;
        },
        std::chrono::seconds(30));
    // Well into the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    worker->requestStop();
    const bool finished = channel.waitFinished(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - asked;
    if (finished)
        worker->Wait();
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shown) << printed;
    ASSERT_TRUE(finished) << "the pause did not end at the close request";
    delete worker;
    EXPECT_LT(took, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomePauseTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info)
                         { return info.param ? "updateFailure" : "noConnection"; });

} // namespace
