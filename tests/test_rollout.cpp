// Staged rollouts: releases published with the real publish-release over ten
// days from a fixed start, and installs whose clock and number each test
// sets. What an install takes, what it asks for while its turn has not come,
// and what it keeps.

#include "app/downloadthread.h"
#include "app/rollout.h"
#include "trust/signature.h"
#include "signing.h"
#include "test_support.h"
#include "base/version.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace qgtest;

namespace
{

const std::string kDir = "/quorvanegames/selfauto/";
const char kCurrent[] = "You have latest QG version!";
const char kDownloading[] = "Downloading latest QG version...\nPlease wait!";
const char kComplete[] = "Update complete!";
const char kFailure[] = "Update Failure!\nPlease try again or post to forums.";

constexpr int64_t kStart = 1700000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

using Texts = std::vector<std::string>;

// Large enough that a patch and chunks are worth trying; release 2 is an edit
// of release 1, as real builds are.
std::string program(int version)
{
    std::string p = pseudoRandomBytes(600 * 1000, 31);
    if (version == 2)
        p.insert(300 * 1000, pseudoRandomBytes(20 * 1000, 32));
    return p;
}

// --- the signed words ----------------------------------------------------

struct WordsCase
{
    const char* comment;
    bool schedule;  // a schedule comes out
    bool malformed; // refused, with a reason
    int64_t start;
    int64_t duration;
};

TEST(RolloutWords, OneStartAndOneDurationWithinAYear)
{
    const std::string base = "version=2 file=qglatest-linux.gz size=10 exe-size=20 ";
    const WordsCase cases[] = {
        {"timestamp=1", false, false, 0, 0},
        {"rollout-start=1700000000 rollout-duration=864000", true, false, 1700000000, 864000},
        {"rollout-duration=864000 timestamp=5 rollout-start=0", true, false, 0, 864000},
        {"rollout-start=1 rollout-duration=31536000", true, false, 1, 31536000},
        // A year and a second, and none at all.
        {"rollout-start=1 rollout-duration=31536001", false, true, 0, 0},
        {"rollout-start=1 rollout-duration=0", false, true, 0, 0},
        // One word alone, a word twice, not digits.
        {"rollout-start=1700000000", false, true, 0, 0},
        {"rollout-duration=864000", false, true, 0, 0},
        {"rollout-start=1 rollout-start=2 rollout-duration=60", false, true, 0, 0},
        {"rollout-start=-5 rollout-duration=60", false, true, 0, 0},
        {"rollout-start=1 rollout-duration=10d", false, true, 0, 0},
        {"rollout-start= rollout-duration=60", false, true, 0, 0},
        {"rollout-start=1 rollout-duration=99999999999999999999", false, true, 0, 0},
    };
    for (const WordsCase& c : cases)
    {
        SCOPED_TRACE(c.comment);
        std::string why = "unset";
        std::optional<RolloutSchedule> schedule = SignedRolloutOf(base + c.comment, &why);
        EXPECT_EQ(schedule.has_value(), c.schedule);
        EXPECT_EQ(!why.empty(), c.malformed) << why;
        if (schedule)
        {
            EXPECT_EQ(schedule->start, c.start);
            EXPECT_EQ(schedule->duration, c.duration);
        }
    }
}

TEST(RolloutWords, KeptSignatureChecksAsTheFetchedOneDid)
{
    TestSigningKey key = generateTestSigningKey();
    TestSignOptions sign;
    sign.trustedComment = "version=2 file=qglatest-linux.gz size=4 exe-size=4 "
                          "rollout-start=10 rollout-duration=60";
    const std::string text = makeTestSignature("data", key, sign);
    std::string why;
    std::optional<ReleaseSignature> release =
        CheckReleaseSignatureText(text, key.publicKeyBase64(), 2, "qglatest-linux.gz", &why);
    ASSERT_TRUE(release) << why;
    const std::string kept = release->fileText();
    std::optional<ReleaseSignature> again =
        CheckReleaseSignatureText(kept, key.publicKeyBase64(), 2, "qglatest-linux.gz", &why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->trustedComment(), sign.trustedComment);
    EXPECT_EQ(CheckSignedComment(kept, key.publicKeyBase64(), 2, &why), sign.trustedComment);
    // For another version, by another key, or with its words changed: nothing.
    EXPECT_FALSE(CheckSignedComment(kept, key.publicKeyBase64(), 3, &why));
    EXPECT_FALSE(CheckSignedComment(kept, generateTestSigningKey().publicKeyBase64(), 2, &why));
    std::string edited = kept;
    edited.replace(edited.find("duration=60"), 11, "duration=1");
    EXPECT_FALSE(CheckSignedComment(edited, key.publicKeyBase64(), 2, &why));
}

TEST(RolloutWords, WaitIsSaidInItsLargestFittingUnit)
{
    EXPECT_EQ(DescribeWait(3 * kDay + 5 * kHour), "about 3 days");
    EXPECT_EQ(DescribeWait(36 * kHour), "about 2 days");
    EXPECT_EQ(DescribeWait(35 * kHour), "about 35 hours");
    EXPECT_EQ(DescribeWait(90 * 60), "about 2 hours");
    EXPECT_EQ(DescribeWait(89 * 60), "about 89 minutes");
    EXPECT_EQ(DescribeWait(89), "about a minute");
    EXPECT_EQ(DescribeWait(-5), "about a minute");
}

// --- installs against published releases ---------------------------------

class RolloutTest : public testing::Test
{
public:
    // Release 1, then release 2 over ten days from kStart, with the real
    // tool; and the same two without a rollout. Shared by every case.
    static void SetUpTestSuite()
    {
        published = new TempDir;
        const std::string& root = published->path();
        publicKey = makePublisherKey(root);
        ASSERT_FALSE(publicKey.empty());
        for (int v : {1, 2})
            writeFile(root + "program" + std::to_string(v), program(v));
        // Release 1 once, for both trees.
        auto publish = [&](const char* tree, int v, const std::vector<std::string>& more)
        {
            return publishRelease(root, root + tree, v, root + "program" + std::to_string(v), more,
                                  root + "publish.log");
        };
        ASSERT_EQ(publish("plain", 1, {}), 0) << readFile(root + "publish.log");
        ASSERT_EQ(runCommand({"cp", "-a", root + "plain", root + "rollout"}), 0);
        ASSERT_EQ(publish("plain", 2, {}), 0) << readFile(root + "publish.log");
        ASSERT_EQ(
            publish("rollout", 2, {"--rollout", "10d", "--rollout-start", std::to_string(kStart)}),
            0)
            << readFile(root + "publish.log");
    }
    static void TearDownTestSuite()
    {
        delete published;
        published = nullptr;
    }

protected:
    void SetUp() override
    {
        serve("rollout");
        installRelease1(program(1));
    }
    void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }

    // The server offers a published tree as publish-release left it.
    void serve(const std::string& tree)
    {
        const std::string target = server.root() + kDir;
        ASSERT_EQ(runCommand({"rm", "-rf", target}), 0);
        ASSERT_EQ(runCommand({"mkdir", "-p", server.root() + "quorvanegames"}), 0);
        ASSERT_EQ(runCommand({"cp", "-a", published->path() + tree + kDir, target}), 0);
    }
    void withdraw(const std::string& path)
    {
        ASSERT_EQ(std::remove((server.root() + kDir + path).c_str()), 0);
    }

    void installRelease1(const std::string& exe)
    {
        dir.reset(new TempDir);
        writeFile(dir->path() + "quorvanegamesbrowser", exe);
        ::chmod((dir->path() + "quorvanegamesbrowser").c_str(), 0755);
        writeFile(dir->path() + "qgver-client.cfg", "1");
        ASSERT_EQ(::chdir(dir->path().c_str()), 0);
    }

    // One run at now, kStart + offset; the install's number, if it has none
    // yet, is `number`. The requests it made, past the version file.
    UpdateOutcome run(int64_t offset, double number)
    {
        std::remove((server.root() + "_requests.log").c_str());
        DownloadThread::Options o = testWorkerOptions(server.baseUrl(), trusted, 2);
        o.clock = [offset] { return kStart + offset; };
        o.rolloutDraw = [this, number]
        {
            ++draws;
            return number;
        };
        channel = std::make_unique<RecordingChannel>();
        DownloadThread worker(channel.get(), o);
        testing::internal::CaptureStdout();
        UpdateOutcome outcome = worker.runUpdate();
        printed = testing::internal::GetCapturedStdout();
        asked.clear();
        for (const std::string& line : server.requests())
            if (line != "GET " + kDir + "qgver.cfg")
                asked.push_back("GET " + line.substr(line.find(kDir) + kDir.size()));
        // Requests side by side reach the log in either order.
        std::sort(asked.begin(), asked.end());
        return outcome;
    }

    std::string installed(const char* name) const { return readFile(dir->path() + name); }
    bool has(const char* name) const { return fileExists(dir->path() + name); }
    Texts texts() const { return channel->texts; }

    static TempDir* published;
    static std::string publicKey;
    LoopbackServer server;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<RecordingChannel> channel;
    std::string printed;
    Texts asked; // the last run's requests past qgver.cfg, below kDir, sorted
    int draws = 0;
    std::string trusted = publicKey;
};

TempDir* RolloutTest::published = nullptr;
std::string RolloutTest::publicKey;

// The rule at its edges: an install takes the release once the share of the
// ten days gone by reaches its number, and a clock before the start is not
// yet, whatever the number.
struct DueCase
{
    const char* name;
    int64_t offset; // from the start
    double number;
    bool due;
};

class DueTest : public RolloutTest, public testing::WithParamInterface<DueCase>
{
};

TEST_P(DueTest, TakesTheReleaseOnceTheShareGoneByReachesItsNumber)
{
    const DueCase& c = GetParam();
    const UpdateOutcome outcome = run(c.offset, c.number);
    if (c.due)
    {
        EXPECT_EQ(outcome, UpdateOutcome::Updated) << printed;
        EXPECT_TRUE(installed("quorvanegamesbrowser") == program(2));
        EXPECT_EQ(installed("qgver-client.cfg"), "2");
        EXPECT_EQ(texts().front(), kDownloading);
        EXPECT_EQ(texts().back(), kComplete);
        // Nothing of the rollout stays but the install's number.
        EXPECT_FALSE(has(kRolloutSignatureFile));
    }
    else
    {
        EXPECT_EQ(outcome, UpdateOutcome::NotDue) << printed;
        EXPECT_TRUE(installed("quorvanegamesbrowser") == program(1));
        EXPECT_EQ(installed("qgver-client.cfg"), "1");
        EXPECT_EQ(texts(), Texts{kCurrent});
        EXPECT_NE(printed.find("Version 2 is being rolled out; this install's turn comes in "),
                  std::string::npos)
            << printed;
        EXPECT_TRUE(has(kRolloutSignatureFile));
    }
    // Drawn once and kept, in the shortest text that reads back exactly.
    EXPECT_EQ(draws, c.offset >= 10 * kDay ? 0 : 1);
    if (draws)
    {
        EXPECT_EQ(ParseRolloutNumber(installed(kRolloutNumberFile)), c.number);
    }
}

INSTANTIATE_TEST_SUITE_P(Schedule, DueTest,
                         testing::Values(DueCase{"beforeTheStartEvenForZero", -kHour, 0.0, false},
                                         DueCase{"atTheStartForZero", 0, 0.0, true},
                                         DueCase{"atTheStartForAnyOther", 0, 0.001, false},
                                         DueCase{"halfWayBelowItsNumber", 5 * kDay, 0.49, true},
                                         DueCase{"halfWayExactlyItsNumber", 5 * kDay, 0.5, true},
                                         DueCase{"halfWayAboveItsNumber", 5 * kDay, 0.51, false},
                                         DueCase{"aSecondBeforeTheEnd", 10 * kDay - 1, 0.9999999,
                                                 false},
                                         DueCase{"atTheEnd", 10 * kDay, 0.9999999, true},
                                         DueCase{"longAfterTheEnd", 400 * kDay, 0.9999999, true}),
                         [](const testing::TestParamInfo<DueCase>& info)
                         { return info.param.name; });

// A run whose turn has not come asks for the first signature of whichever
// way it would have taken, and stops there; every later run for that
// version decides on the kept signature, asking for nothing but qgver.cfg.
struct NotDueCase
{
    const char* name;
    // What the server lacks, and whether the installed program is too small
    // for anything but the whole package.
    std::vector<std::string> withdrawn;
    bool small;
    Texts firstRun;
};

class NotDueTest : public RolloutTest, public testing::WithParamInterface<NotDueCase>
{
};

TEST_P(NotDueTest, AsksForOneWaysSignatureOnceThenNothing)
{
    const NotDueCase& c = GetParam();
    for (const std::string& path : c.withdrawn)
        withdraw(path);
    if (c.small)
        installRelease1("#!/bin/sh\necho old\n");
    const std::string before = installed("quorvanegamesbrowser");

    ASSERT_EQ(run(2 * kDay, 0.7), UpdateOutcome::NotDue) << printed;
    EXPECT_EQ(asked, c.firstRun) << printed;
    for (int later = 0; later < 2; ++later)
    {
        ASSERT_EQ(run(3 * kDay, 0.7), UpdateOutcome::NotDue) << printed;
        EXPECT_EQ(asked, Texts{}) << printed;
        EXPECT_EQ(texts(), Texts{kCurrent});
    }
    // Nothing of the release is kept but its signature; the install's
    // number was drawn once.
    EXPECT_TRUE(installed("quorvanegamesbrowser") == before);
    EXPECT_EQ(listDir(dir->path()),
              (Texts{".qgrollout.minisig", "qgrollout.cfg", "qgver-client.cfg", "qgver-server.cfg",
                     "quorvanegamesbrowser"}));
    EXPECT_EQ(draws, 1);

    // Its turn comes: the kept signature says so, and the release is installed.
    ASSERT_EQ(run(8 * kDay, 0.1), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(installed("quorvanegamesbrowser") == program(2));
    EXPECT_FALSE(has(kRolloutSignatureFile));
    EXPECT_EQ(draws, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NotDueTest,
    testing::Values(NotDueCase{"patch", {}, false, {"GET 2/from-1.zst.minisig"}},
                    // The patch's absence costs its request.
                    NotDueCase{"chunkedForm",
                               {"2/from-1.zst", "2/from-1.zst.minisig"},
                               false,
                               {"GET 2/from-1.zst.minisig", "GET 2/qglatest-linux.zck.minisig"}},
                    // The package is asked for beside its signature, and
                    // dropped as soon as the signature has said.
                    NotDueCase{"wholePackage",
                               {},
                               true,
                               {"GET 2/qglatest-linux.gz", "GET 2/qglatest-linux.gz.minisig"}}),
    [](const testing::TestParamInfo<NotDueCase>& info) { return info.param.name; });

// A kept signature that does not check (edited, or another version's) is not
// trusted: the run asks the server again.
TEST_F(RolloutTest, KeptSignatureThatDoesNotCheckIsAskedForAgain)
{
    ASSERT_EQ(run(2 * kDay, 0.7), UpdateOutcome::NotDue) << printed;
    std::string kept = installed(kRolloutSignatureFile);
    const size_t at = kept.find("rollout-duration=");
    ASSERT_NE(at, std::string::npos);
    kept.replace(at, 17 + 6, "rollout-duration=60");
    writeFile(dir->path() + kRolloutSignatureFile, kept);

    ASSERT_EQ(run(2 * kDay, 0.7), UpdateOutcome::NotDue) << printed;
    EXPECT_EQ(asked, Texts{"GET 2/from-1.zst.minisig"});
}

// The number is the install's, for every run: one that was not due stays not
// due at the same moment, and the number is never drawn again.
TEST_F(RolloutTest, InstallKeepsItsAnswerBetweenRuns)
{
    ASSERT_EQ(run(5 * kDay, 0.8), UpdateOutcome::NotDue) << printed;
    const std::string number = installed(kRolloutNumberFile);
    for (int i = 0; i < 3; ++i)
    {
        // A draw now would say due, so it must not happen.
        ASSERT_EQ(run(5 * kDay, 0.1), UpdateOutcome::NotDue) << printed;
        EXPECT_EQ(installed(kRolloutNumberFile), number);
    }
    EXPECT_EQ(draws, 1);
    // A number file that holds no number in [0, 1) is drawn again.
    writeFile(dir->path() + kRolloutNumberFile, "1.5");
    ASSERT_EQ(run(5 * kDay, 0.1), UpdateOutcome::Updated) << printed;
    EXPECT_EQ(draws, 2);
    EXPECT_EQ(installed(kRolloutNumberFile), "0.1");
}

// Without --rollout every install takes the release at its next start, as
// before: no number is drawn, no file of the rollout's is made.
TEST_F(RolloutTest, ReleaseWithoutARolloutReachesEveryInstallAtOnce)
{
    serve("plain");
    ASSERT_EQ(run(-400 * kDay, 0.9999), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(installed("quorvanegamesbrowser") == program(2));
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(listDir(dir->path()),
              (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    EXPECT_EQ(asked, Texts({"GET 2/from-1.zst", "GET 2/from-1.zst.minisig"}));
}

// The publisher halts the rollout by putting qgver.cfg back: installs not yet
// updated see nothing new and ask for nothing more; those that took the
// release keep it.
TEST_F(RolloutTest, HaltByPuttingTheVersionFileBack)
{
    ASSERT_EQ(run(5 * kDay, 0.9), UpdateOutcome::NotDue) << printed;
    std::unique_ptr<TempDir> waiting = std::move(dir);
    installRelease1(program(1));
    ASSERT_EQ(run(5 * kDay, 0.1), UpdateOutcome::Updated) << printed;
    std::unique_ptr<TempDir> took = std::move(dir);

    server.serve(kDir + "qgver.cfg", "1\n");
    for (std::unique_ptr<TempDir>* install : {&waiting, &took})
    {
        dir = std::move(*install);
        ASSERT_EQ(::chdir(dir->path().c_str()), 0);
        ASSERT_EQ(run(9 * kDay, 0.5), UpdateOutcome::Current) << printed;
        EXPECT_EQ(asked, Texts{});
        EXPECT_EQ(texts(), Texts{kCurrent});
        EXPECT_TRUE(installed("quorvanegamesbrowser") == program(install == &waiting ? 1 : 2));
    }
}

// A schedule no publisher's tool writes is refused like any other bad word
// of a signature: the release is not installed, and the run says so.
TEST_F(RolloutTest, MalformedOrOverlongScheduleIsRefused)
{
    const char* schedules[] = {"rollout-start=1700000000 rollout-duration=31536001",
                               "rollout-start=1700000000 rollout-duration=0",
                               "rollout-start=1700000000",
                               "rollout-start=1700000000 rollout-duration=10d"};
    TestSigningKey key = generateTestSigningKey();
    trusted = key.publicKeyBase64();
    const std::string package = compress("new program");
    for (const char* schedule : schedules)
    {
        SCOPED_TRACE(schedule);
        installRelease1("#!/bin/sh\necho old\n");
        server.serve(kDir + "2/qglatest-linux.gz", package);
        TestSignOptions sign;
        sign.trustedComment =
            "version=2 file=qglatest-linux.gz size=" + std::to_string(package.size()) +
            " exe-size=11 " + schedule;
        server.serve(kDir + "2/qglatest-linux.gz.minisig", makeTestSignature(package, key, sign));

        EXPECT_EQ(run(5 * kDay, 0.0), UpdateOutcome::Failed) << printed;
        EXPECT_EQ(texts(), (Texts{kDownloading, kFailure}));
        EXPECT_NE(printed.find("ERROR:  Version 2 refused: rollout schedule is malformed"),
                  std::string::npos)
            << printed;
        EXPECT_EQ(installed("quorvanegamesbrowser"), "#!/bin/sh\necho old\n");
        EXPECT_EQ(listDir(dir->path()),
                  (Texts{"qgver-client.cfg", "qgver-server.cfg", "quorvanegamesbrowser"}));
    }
}

} // namespace
