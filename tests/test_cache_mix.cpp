// What a user behind a cache sees across a release: the server laid out by
// publish-release itself, and every file that changes with a release served
// either as published or as a cache's copy of the previous release.

#include "app/downloadthread.h"
#include "signing.h"
#include "test_support.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

using namespace qgtest;

namespace
{

const std::string kDir = "/quorvanegames/selfauto/";
// The files that carry a release under fixed names.
const char* const kFixed[] = {"qglatest-linux.gz", "qglatest-linux.gz.minisig",
                              "qglatest-linux.zck", "qglatest-linux.zck.minisig"};

// Release 1 is installed (or nothing is); release 2 is what differs from it as
// a new build does. Big enough for the delta path.
std::string program(int version)
{
    std::string p = pseudoRandomBytes(600 * 1000, 21);
    if (version == 2)
        p.insert(300 * 1000, pseudoRandomBytes(20 * 1000, 22));
    return p;
}

const char* outcomeName(UpdateOutcome outcome)
{
    switch (outcome)
    {
    case UpdateOutcome::NoConnection:
        return "no connection";
    case UpdateOutcome::NotWritable:
        return "not writable";
    case UpdateOutcome::Current:
        return "current";
    case UpdateOutcome::NotDue:
        return "not due";
    case UpdateOutcome::Updated:
        return "updated";
    case UpdateOutcome::Failed:
        return "FAILED";
    case UpdateOutcome::Stopped:
        return "stopped";
    }
    return "?";
}

class CacheMixTest : public testing::Test
{
public:
    // Releases 1 and 2, published one after the other into one tree with the
    // real tool and a real minisign key, shared by every case.
    static void SetUpTestSuite()
    {
        published = new TempDir;
        const std::string& root = published->path();
        publicKey = makePublisherKey(root);
        ASSERT_FALSE(publicKey.empty());
        for (int v : {1, 2})
        {
            const std::string exe = root + "program" + std::to_string(v);
            writeFile(exe, program(v));
            ASSERT_EQ(publishRelease(root, root + "www", v, exe, {}, root + "publish.log"), 0)
                << readFile(root + "publish.log");
        }
    }
    static void TearDownTestSuite()
    {
        delete published;
        published = nullptr;
    }

protected:
    void SetUp() override { ASSERT_EQ(::chdir("/"), 0); }

    static std::string publishedFile(const std::string& path)
    {
        return readFile(published->path() + "www" + kDir + path);
    }

    // Serves qgver.cfg naming version, the fixed names from the releases
    // given (1 or 2, one per kFixed entry), and, with directories, both
    // release directories as publish-release left them.
    void serveMix(int version, const int (&fixedFrom)[4], bool directories)
    {
        for (const char* log : {"_requests.log", "_ranges.log", "_rules.json"})
            std::remove((server.root() + log).c_str());
        server.serve(kDir + "qgver.cfg", std::to_string(version) + "\n");
        for (int i = 0; i < 4; ++i)
            server.serve(kDir + kFixed[i],
                         publishedFile(std::to_string(fixedFrom[i]) + "/" + kFixed[i]));
        for (const char* release : {"1/", "2/"})
            for (const char* name : kFixed)
            {
                const std::string path = server.root() + kDir + release + name;
                if (directories)
                    server.serve(kDir + release + name, publishedFile(std::string(release) + name));
                else
                    std::remove(path.c_str());
            }
    }

    // A scratch install directory holding release 1, or nothing.
    void install(bool withRelease1)
    {
        dir.reset(new TempDir);
        if (withRelease1)
        {
            writeFile(dir->path() + "quorvanegamesbrowser", program(1));
            ::chmod((dir->path() + "quorvanegamesbrowser").c_str(), 0755);
            writeFile(dir->path() + "qgver-client.cfg", "1");
        }
        ASSERT_EQ(::chdir(dir->path().c_str()), 0);
    }

    UpdateOutcome run()
    {
        RecordingChannel channel;
        DownloadThread worker(&channel, testWorkerOptions(server.baseUrl(), publicKey, 2));
        testing::internal::CaptureStdout();
        UpdateOutcome outcome = worker.runUpdate();
        printed = testing::internal::GetCapturedStdout();
        return outcome;
    }

    // Body bytes the server sent, all files together.
    uint64_t bytesServed() const
    {
        std::istringstream lines(readFile(server.root() + "_ranges.log"));
        std::string path, range;
        int status = 0;
        uint64_t bytes = 0, total = 0;
        while (lines >> path >> range >> status >> bytes)
            total += bytes;
        return total;
    }

    std::string installed(const char* name) const { return readFile(dir->path() + name); }

    static TempDir* published;
    static std::string publicKey;
    LoopbackServer server;
    std::unique_ptr<TempDir> dir;
    std::string printed;
};

TempDir* CacheMixTest::published = nullptr;
std::string CacheMixTest::publicKey;

// Release 2 has just been published. The cache in front of the server holds
// any mix of release 1's fixed-name files, and qgver.cfg old or new; the
// release directories are never rewritten, so whatever it holds of those is
// right. Every mix ends with the user on a whole release, at worst the
// previous one for as long as the cache keeps the old qgver.cfg; none fails.
TEST_F(CacheMixTest, VersionedLayoutEveryMixEndsUpdatedOrCurrent)
{
    std::ostringstream table;
    table << "install   qgver.cfg  fixed names (gz gz.sig zck zck.sig)  outcome   bytes    pause\n";
    for (bool withRelease1 : {true, false})
        for (int offered : {1, 2})
            for (int mix = 0; mix < 16; ++mix)
            {
                int fixedFrom[4];
                std::string names;
                for (int i = 0; i < 4; ++i)
                {
                    fixedFrom[i] = (mix >> i) & 1 ? 1 : 2;
                    names += fixedFrom[i] == 1 ? " stale" : " fresh";
                }
                SCOPED_TRACE(std::string(withRelease1 ? "release 1 installed" : "fresh install") +
                             ", qgver.cfg offers " + std::to_string(offered) +
                             ", fixed names:" + names);
                serveMix(offered, fixedFrom, true);
                install(withRelease1);
                UpdateOutcome outcome = run();

                const bool current = withRelease1 && offered == 1;
                EXPECT_EQ(outcome, current ? UpdateOutcome::Current : UpdateOutcome::Updated)
                    << printed;
                EXPECT_TRUE(installed("quorvanegamesbrowser") == program(offered));
                EXPECT_EQ(installed("qgver-client.cfg"), std::to_string(offered));
                // Nothing under a fixed name but the version file was asked for.
                for (const std::string& line : server.requests())
                    EXPECT_TRUE(line == "GET " + kDir + "qgver.cfg" ||
                                line.rfind("GET " + kDir + std::to_string(offered) + "/", 0) == 0)
                        << line;
                char row[160];
                std::snprintf(row, sizeof row, "%-9s %-10s %-36s %-9s %-8llu %s\n",
                              withRelease1 ? "v1" : "none", offered == 1 ? "stale" : "fresh",
                              names.c_str(), outcomeName(outcome),
                              static_cast<unsigned long long>(bytesServed()),
                              outcome == UpdateOutcome::Failed ? "10 s" : "0 s");
                table << row;
            }
    if (getenv("QG_TEST_SHOW_OUTPUT"))
        std::printf("%s", table.str().c_str());
}

// Only a 404 says the server has no release directories: a release directory
// that fails otherwise is not traded for fixed names that may belong to
// another release.
TEST_F(CacheMixTest, ReleaseDirectoryErrorOtherThan404IsNoReasonForFixedNames)
{
    const int fresh[4] = {2, 2, 2, 2};
    serveMix(2, fresh, true);
    server.setRules("{\"" + kDir +
                    "2/qglatest-linux.gz.minisig\": {\"mode\": \"status\", "
                    "\"code\": 503}}");
    install(false);

    EXPECT_EQ(run(), UpdateOutcome::Failed) << printed;
    for (const std::string& line : server.requests())
        EXPECT_NE(line, "GET " + kDir + "qglatest-linux.gz.minisig");
    EXPECT_FALSE(fileExists(dir->path() + "quorvanegamesbrowser"));
}

// A server laid out the old way, fixed names only, behind a cache that holds
// release 1's files until asked to revalidate: the version file and, once it
// is seen to name the old version, the signature and what it signs are asked
// for past the cache.
struct OldLayoutCase
{
    const char* name;
    bool withRelease1;
    bool staleVersionFile;
    bool staleFiles; // all four fixed names, as a cache that took them together
};

class OldLayoutTest : public CacheMixTest, public testing::WithParamInterface<OldLayoutCase>
{
};

TEST_P(OldLayoutTest, RevalidatingCacheGivesTheNewRelease)
{
    const OldLayoutCase& c = GetParam();
    const int fresh[4] = {2, 2, 2, 2};
    serveMix(2, fresh, false);
    // The cache's copies of release 1, served in place of the real files.
    std::string rules = "{";
    auto stale = [&](const std::string& name, const std::string& data)
    {
        server.serve(kDir + "stale/" + name, data);
        if (rules.size() > 1)
            rules += ",";
        rules += "\"" + kDir + name + "\": {\"stale\": \"" + kDir + "stale/" + name + "\"}";
    };
    if (c.staleVersionFile)
        stale("qgver.cfg", "1\n");
    if (c.staleFiles)
        for (const char* name : kFixed)
            stale(name, publishedFile(std::string("1/") + name));
    server.setRules(rules + "}");
    install(c.withRelease1);

    ASSERT_EQ(run(), UpdateOutcome::Updated) << printed;
    EXPECT_TRUE(installed("quorvanegamesbrowser") == program(2));
    EXPECT_EQ(installed("qgver-client.cfg"), "2");
}

INSTANTIATE_TEST_SUITE_P(Cache, OldLayoutTest,
                         testing::Values(OldLayoutCase{"StaleVersionFile", true, true, false},
                                         OldLayoutCase{"StaleFilesDelta", true, false, true},
                                         OldLayoutCase{"StaleFilesFreshInstall", false, false,
                                                       true},
                                         OldLayoutCase{"StaleEverything", true, true, true}),
                         [](const testing::TestParamInfo<OldLayoutCase>& info)
                         { return info.param.name; });

} // namespace
