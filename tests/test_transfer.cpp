// Transfers and proxy settings against the loopback server.

#include "app/downloadthread.h"
#include "test_support.h"
#include "net/attemptend.h"
#include "net/bodysink.h"
#include "net/byteranges.h"
#include "net/proxy.h"
#include "net/transfer.h"
#include "net/transferengine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <sstream>
#include <utility>
#include <vector>

using namespace qgtest;

namespace
{

const char kVersionPath[] = "/quorvanegames/selfauto/qgver.cfg";

// The options of a transfer of url.
TransferOptions Fetching(const std::string& url, TransferOptions options = {})
{
    options.request.url = url;
    return options;
}

class TransferTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::chdir(dir.path().c_str()), 0); }
    void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }

    bool fetch(const std::string& url, const std::string& file, std::string* out = nullptr,
               bool versionFile = false)
    {
        TransferOptions options;
        options.limits.stallSeconds = 1;
        options.request.versionFileLines = versionFile;
        testing::internal::CaptureStdout();
        bool ok = GetStatusFile(dir.path() + file, dir.path(), Fetching(url, options));
        std::string printed = testing::internal::GetCapturedStdout();
        if (out)
            *out = printed;
        return ok;
    }

    TempDir dir;
    LoopbackServer server;
};

TEST_F(TransferTest, SavesBodyAndSaysNoProxyOncePerTransfer)
{
    server.serve(kVersionPath, "2.5\n");
    std::string out;
    ASSERT_TRUE(fetch(server.url(kVersionPath), "qgver-server.cfg", &out));
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "2.5\n");
    EXPECT_EQ(out, "Proxy settings not detected.\n");
}

TEST_F(TransferTest, HttpErrorStatusIsACompletedTransferWithItsBodySaved)
{
    server.setRules(R"({"/x": {"mode": "status", "code": 404, "body": "<html>gone</html>"}})");
    ASSERT_TRUE(fetch(server.url("/x"), "qgver-server.cfg"));
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "<html>gone</html>");
}

TEST_F(TransferTest, ErrorReplyBodyIsNeverShownToOnData)
{
    server.serve("/package", "the signed package");
    server.setRules(R"({"/x": {"mode": "status", "code": 500, "body_file": "/package"}})");
    TransferOptions options;
    options.limits.stallSeconds = 1;
    std::string shown;
    CallbackReceiver receiver;
    options.receiver = &receiver;
    receiver.data = [&shown](const char* data, size_t size)
    {
        shown.append(data, size);
        return true;
    };
    TransferReport report;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(GetStatusFile("", dir.path(), Fetching(server.url("/x"), options), &report));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.httpStatus, 500);
    EXPECT_EQ(shown, "");
}

// An error page that never ends is read no further than any real one needs:
// the transfer completes with its status, and the local file stays small.
// Where a kept part is resumed, the page goes nowhere at all.
TEST_F(TransferTest, EndlessErrorPageEndsTheTransferAtItsBound)
{
    server.serve("/pkg.gz", std::string(10000, 'k'));
    server.setRules(R"({"/x": {"mode": "endless", "code": 500, "limit": 67108864},
                        "/pkg.gz": {"mode": "endless", "code": 503, "limit": 67108864}})");
    TransferOptions options;
    options.limits.stallSeconds = 5;
    TransferReport report;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(),
                              Fetching(server.url("/x"), options), &report));
    EXPECT_EQ(report.httpStatus, 500);
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg").size(), kMaxErrorBodyBytes);

    writeFile(dir.path() + "qglatest.gz", std::string(5000, 'k'));
    options.request.keepBytes = 5000;
    options.request.range = "5000-";
    EXPECT_TRUE(GetStatusFile(dir.path() + "qglatest.gz", dir.path(),
                              Fetching(server.url("/pkg.gz"), options), &report));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.httpStatus, 503);
    EXPECT_EQ(readFile(dir.path() + "qglatest.gz"), std::string(5000, 'k'));
}

// The size bound is the content's. An error page of any declared length
// (a styled 404 of 60 KB is common) is a completed transfer with its status,
// of which the first 4 KiB are kept; content that says it is too large fails
// before a byte of it is written.
TEST_F(TransferTest, DeclaredLengthPastTheBoundFailsOnlyForContent)
{
    const std::string page = pseudoRandomBytes(60 * 1024, 3);
    server.serve("/page.html", page);
    server.serve("/large.gz", page);
    server.setRules(R"({"/missing": {"mode": "status", "code": 404, "body_file": "/page.html"}})");
    struct Case
    {
        const char* path;
        bool ok;
        long status;
        std::string kept;
    };
    for (const Case& c : {Case{"/missing", true, 404, page.substr(0, kMaxErrorBodyBytes)},
                          Case{"/large.gz", false, 200, ""}})
    {
        SCOPED_TRACE(c.path);
        TransferOptions options;
        options.limits.stallSeconds = 1;
        options.request.maxBytes = 32 * 1024;
        TransferReport report;
        testing::internal::CaptureStdout();
        const bool ok = GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(),
                                      Fetching(server.url(c.path), options), &report);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << out;
        EXPECT_EQ(report.httpStatus, c.status);
        EXPECT_EQ(report.tooLarge, !c.ok);
        EXPECT_TRUE(readFile(dir.path() + "qgver-server.cfg") == c.kept);
    }
}

// The ends of an attempt that the loopback tests cannot bring about, read as
// the engine's table reads them: an excess the body callback refused keeps
// libcurl's own code for it (not "write error"), a trickle that libcurl's
// stall limit ends is too slow and not retried, and a reset on either side or
// a refused connection is a drop worth a retry.
TEST(AttemptEnd, ReadsTheEndsNoLoopbackServerBringsAbout)
{
    struct Case
    {
        const char* name;
        CURLcode code;
        bool AttemptFacts::*fact; // the one fact that holds, if any
        CURLcode reported;
        bool AttemptEnd::*flag; // the one flag set, if any
    };
    const Case cases[] = {
        {"excessRefused", CURLE_WRITE_ERROR, &AttemptFacts::tooLarge, CURLE_FILESIZE_EXCEEDED,
         nullptr},
        {"trickleEndedByLibcurl", CURLE_OPERATION_TIMEDOUT, &AttemptFacts::dataLately,
         CURLE_OPERATION_TIMEDOUT, &AttemptEnd::tooSlow},
        {"resetWhileReceiving", CURLE_RECV_ERROR, nullptr, CURLE_RECV_ERROR, &AttemptEnd::brokeOff},
        {"resetWhileSending", CURLE_SEND_ERROR, nullptr, CURLE_SEND_ERROR, &AttemptEnd::brokeOff},
        {"connectionRefused", CURLE_COULDNT_CONNECT, nullptr, CURLE_COULDNT_CONNECT,
         &AttemptEnd::brokeOff},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AttemptFacts facts;
        facts.code = c.code;
        if (c.fact)
            facts.*c.fact = true;
        AttemptEnd expected;
        expected.code = c.reported;
        if (c.flag)
            expected.*c.flag = true;
        const AttemptEnd got = JudgeAttempt(facts);
        EXPECT_EQ(got.code, expected.code);
        EXPECT_EQ(got.cancelled, expected.cancelled);
        EXPECT_EQ(got.tooSlow, expected.tooSlow);
        EXPECT_EQ(got.stalled, expected.stalled);
        EXPECT_EQ(got.brokeOff, expected.brokeOff);
    }
}

// The floor's memory: one sample a second at most, however often a fast
// transfer reports, and still the right verdict.
TEST(SpeedFloor, KeepsASampleASecondAndJudgesTheLastWindow)
{
    using namespace std::chrono;
    SpeedFloor floor(1000, seconds(10));
    const auto t0 = SpeedFloor::Clock::time_point();
    // 100 reports a second for 30 s at 2000 bytes a second: never too slow.
    for (int i = 0; i <= 3000; ++i)
        ASSERT_FALSE(floor.tooSlow(t0 + milliseconds(10 * i), 20 * static_cast<uint64_t>(i)));
    EXPECT_LE(floor.samplesHeld(), 12u);
    // Then 500 bytes a second: too slow once a whole window of it is behind.
    const uint64_t at30 = 60000;
    bool slow = false;
    int when = 0;
    for (int i = 1; i <= 1500 && !slow; ++i)
    {
        slow = floor.tooSlow(t0 + seconds(30) + milliseconds(10 * i),
                             at30 + 5 * static_cast<uint64_t>(i));
        when = i;
    }
    EXPECT_TRUE(slow);
    // Not before the window held more slow time than fast.
    EXPECT_GT(when, 500);
    EXPECT_LE(when, 1100);
    EXPECT_LE(floor.samplesHeld(), 12u);
}

// Going on with several ranges asked in one request: the ranges the caller
// has are left out, the one it has part of starts after that part, and the
// bound is what is left plus each part's multipart overhead.
TEST(AskForTheRest, SeveralRangesSkipWhatIsHereAndBoundTheMultipartReply)
{
    const std::vector<ByteRange> within{{100, 199}, {300, 349}, {500, 509}};
    Request request;
    ASSERT_TRUE(askForTheRest(request, 0, "", within, 512));
    EXPECT_EQ(request.range, "100-199,300-349,500-509");
    EXPECT_EQ(request.ifRange, "");
    EXPECT_EQ(request.maxBytes, 160u + 512u * 4);
    EXPECT_EQ(request.keepBytes, 0u);

    // All of the first range and 20 bytes of the second are here.
    ASSERT_TRUE(askForTheRest(request, 120, "\"v1\"", within, 512));
    EXPECT_EQ(request.range, "320-349,500-509");
    EXPECT_EQ(request.ifRange, "\"v1\"");
    EXPECT_EQ(request.maxBytes, 40u + 512u * 3);

    // Only the last byte is missing; one range, without overhead, is bounded
    // by its bytes alone.
    ASSERT_TRUE(askForTheRest(request, 159, "\"v1\"", within));
    EXPECT_EQ(request.range, "509-509");
    EXPECT_EQ(request.maxBytes, 1u);

    // Everything is here: nothing is asked for, and the request stays as it was.
    EXPECT_FALSE(askForTheRest(request, 160, "\"v2\"", within, 512));
    EXPECT_EQ(request.range, "509-509");
    EXPECT_EQ(request.ifRange, "\"v1\"");
}

// After a stall, a retry waits for the silence to end for its own shorter
// while; other drops keep the full stall limit.
TEST_F(TransferTest, RetryAfterAStallWaitsLess)
{
    server.serve("/pkg.gz", std::string(40000, 'x'));
    server.setRules(R"({"/pkg.gz": {"mode": "drop", "bytes": 10000, "hold": 30}})");
    TransferOptions options;
    options.limits.stallSeconds = 3;
    options.limits.retryStallSeconds = 1;
    options.limits.retryWaits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
    RetryState state;
    TransferReport report;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TransferWithRetries(dir.path() + "qglatest.gz", dir.path(),
                                     Fetching(server.url("/pkg.gz"), options), state, &report));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(report.stalled);
    EXPECT_EQ(server.requests().size(), 3u);
    // 3 s, then 1 s each; 9 s with the first limit for all of them.
    EXPECT_LT(took, std::chrono::milliseconds(6500)) << printed;
}

// Each failure is reported with libcurl's code, returns false, and leaves the
// local file truncated or holding only what arrived. The version file's line
// is the one its watchers know; any other transfer's names its file.
struct FailureCase
{
    const char* name;
    const char* rules;
    bool refused;
    int code;
    size_t keptBytes;
    const char* reason; // part of libcurl's error text
};

class TransferFailureTest : public TransferTest, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(TransferFailureTest, ReportsCodeAndKeepsOnlyWhatArrived)
{
    const FailureCase& c = GetParam();
    server.serve("/pkg.gz", std::string(4000, 'x'));
    if (c.rules)
        server.setRules(c.rules);
    std::string url = c.refused ? "http://127.0.0.1:" + std::to_string(closedPort()) + "/pkg.gz"
                                : server.url("/pkg.gz");
    for (bool versionFile : {true, false})
    {
        SCOPED_TRACE(versionFile ? "as the version file" : "as another file");
        writeFile(dir.path() + "qglatest.gz", "old content that must be truncated");
        std::string out;
        EXPECT_FALSE(fetch(url, "qglatest.gz", &out, versionFile));
        const std::string codeLine = std::string("ERROR:  ") +
                                     (versionFile ? "GetMasterConfigFile" : "pkg.gz") +
                                     " Error code: " + std::to_string(c.code) + "\n";
        ASSERT_EQ(out.find(codeLine), out.find("ERROR:  ")) << out;
        // Then the URL and libcurl's own words for what happened, not just a number.
        const std::string why = out.substr(out.find(codeLine) + codeLine.size());
        EXPECT_EQ(why.rfind("ERROR:  " + url + ": ", 0), 0u) << out;
        EXPECT_NE(why.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(readFile(dir.path() + "qglatest.gz"), std::string(c.keptBytes, 'x'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFailureTest,
    testing::Values(FailureCase{"refused", nullptr, true, 7, 0, "Failed to connect"},
                    FailureCase{"dropped", R"({"/pkg.gz": {"mode": "drop", "bytes": 1000}})", false,
                                18, 1000, "transfer closed"},
                    // Without a stall limit this would wait for the server forever.
                    FailureCase{"silent", R"({"/pkg.gz": {"mode": "silent", "hold": 30}})", false,
                                28, 0, "nothing arrived for 1 s"},
                    // Redirects are followed, but not for ever.
                    FailureCase{"redirectLoop",
                                R"({"/pkg.gz": {"mode": "redirect", "location": "/pkg.gz"}})",
                                false, 47, 0, "Maximum (5) redirects followed"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(TransferTest, SlowButMovingDownloadIsNotCutOff)
{
    // Longer in total than the stall limit, but data keeps coming.
    std::string body(6000, 'y');
    server.serve("/slow.gz", body);
    server.setRules(R"({"/slow.gz": {"mode": "slow", "rate": 3000}})");
    ASSERT_TRUE(fetch(server.url("/slow.gz"), "qglatest.gz"));
    EXPECT_EQ(readFile(dir.path() + "qglatest.gz"), body);
}

// A kept beginning of the file and a Range request for the rest: appended to
// when the server sends exactly the rest, replaced by a whole file, refused
// when the reply would leave a hole or an overlap.
struct KeepCase
{
    const char* name;
    const char* rules;
    const char* range;
    bool ok;
    const char* file; // afterwards
    int status;
};

class TransferKeepTest : public TransferTest, public testing::WithParamInterface<KeepCase>
{
};

TEST_P(TransferKeepTest, AppendsOnlyTheRestOfTheSameFile)
{
    const KeepCase& c = GetParam();
    server.serve("/pkg.gz", "0123456789");
    writeFile(dir.path() + "qglatest.gz", "0123");
    if (c.rules)
        server.setRules(c.rules);
    TransferOptions options;
    options.limits.stallSeconds = 1;
    options.request.keepBytes = 4;
    options.request.range = c.range;
    options.request.maxBytes = 10;
    TransferReport report;
    testing::internal::CaptureStdout();
    bool ok = GetStatusFile(dir.path() + "qglatest.gz", dir.path(),
                            Fetching(server.url("/pkg.gz"), options), &report);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << out;
    EXPECT_EQ(report.httpStatus, c.status);
    EXPECT_EQ(readFile(dir.path() + "qglatest.gz"), c.file);
    // The fixture's bare status replies carry no file headers.
    if (ok && c.status != 503)
    {
        EXPECT_GT(report.lastModified, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TransferKeepTest,
    testing::Values(KeepCase{"rest", nullptr, "4-", true, "0123456789", 206},
                    KeepCase{"wholeFile", R"({"/pkg.gz": {"ranges": "ignore"}})", "4-", true,
                             "0123456789", 200},
                    KeepCase{"overlap", nullptr, "2-", false, "0123", 206},
                    // A refusal says nothing about the kept part.
                    KeepCase{"unsatisfiable", nullptr, "40-", true, "0123", 416},
                    KeepCase{"unavailable",
                             R"({"/pkg.gz": {"mode": "status", "code": 503,
                                                      "body": "busy"}})",
                             "4-", true, "0123", 503}),
    [](const testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

// A caller that keeps the part itself (no local file) still has the whole
// part bounded: the rest of a 12-byte file after 4 kept is 8 bytes, within 10
// alone, but 12 with what is kept.
TEST_F(TransferTest, KeptBytesCountTowardsTheBoundWithoutALocalFile)
{
    server.serve("/pkg.gz", "0123456789AB");
    TransferOptions options;
    options.limits.stallSeconds = 1;
    options.request.keepBytes = 4;
    options.request.range = "4-";
    options.request.maxBytes = 10;
    std::string seen;
    CallbackReceiver receiver;
    options.receiver = &receiver;
    receiver.data = [&](const char* data, size_t size)
    {
        seen.append(data, size);
        return true;
    };
    TransferReport report;
    testing::internal::CaptureStdout();
    const bool ok =
        GetStatusFile("", dir.path(), Fetching(server.url("/pkg.gz"), options), &report);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok) << out;
    EXPECT_EQ(report.httpStatus, 206);
    EXPECT_TRUE(report.tooLarge) << out;
    EXPECT_EQ(seen, "");
}

TEST_F(TransferTest, UncreatableLocalFileFailsWithoutTransfer)
{
    server.serve(kVersionPath, "1\n");
    std::string out;
    EXPECT_FALSE(fetch(server.url(kVersionPath), "no-such-dir/qgver-server.cfg", &out));
    EXPECT_NE(out.find("ERROR:  Couldn't create"), std::string::npos) << out;
    EXPECT_TRUE(server.requests().empty());
}

// --- proxy.cfg -------------------------------------------------------------

struct ProxyCase
{
    const char* name;
    const char* text;
    bool valid;
    const char* proxy = nullptr;
    long port = 0;
    bool socks5 = false;
    bool tunnel = false;
};

class ProxyParseTest : public testing::TestWithParam<ProxyCase>
{
};

TEST_P(ProxyParseTest, ReadsAllFourFieldsOrNothing)
{
    const ProxyCase& c = GetParam();
    std::istringstream in(c.text);
    std::string why;
    std::optional<ProxySettings> s = ParseProxyConfig(in, &why);
    ASSERT_EQ(s.has_value(), c.valid) << why;
    if (!c.valid)
    {
        EXPECT_FALSE(why.empty());
        return;
    }
    EXPECT_EQ(s->proxy, c.proxy);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->socks5, c.socks5);
    EXPECT_EQ(s->tunnel, c.tunnel);
}

const std::string kLongLine = std::string(400, 'h') + "\n8080 0 0\n";
const std::string kLongestProxy(399, 'h');
const std::string kLongestLine = kLongestProxy + "\n8080 0 0\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ProxyParseTest,
    testing::Values(
        ProxyCase{"http", "proxy.example\n3128\n0\n0\n", true, "proxy.example", 3128, false, false},
        ProxyCase{"socks5", "10.0.0.1\n1080 1 0", true, "10.0.0.1", 1080, true, false},
        ProxyCase{"tunnel", "proxy.example\n8080 0 1\n", true, "proxy.example", 8080, false, true},
        ProxyCase{"carriageReturnKept", "proxy.example\r\n8080 0 0\r\n", true, "proxy.example\r",
                  8080, false, false},
        ProxyCase{"longestLine", kLongestLine.c_str(), true, kLongestProxy.c_str(), 8080, false,
                  false},
        ProxyCase{"empty", "", false},
        // getline reads an empty first line happily; only its own check refuses it.
        ProxyCase{"emptyProxyLine", "\n8080 0 0\n", false},
        ProxyCase{"lineTooLong", kLongLine.c_str(), false},
        ProxyCase{"portMissing", "proxy.example\n", false},
        ProxyCase{"portNotNumber", "proxy.example\nhttp 0 0\n", false},
        ProxyCase{"portOutOfRange", "proxy.example\n70000 0 0\n", false},
        ProxyCase{"socksFlagTwo", "proxy.example\n8080 2 0\n", false},
        ProxyCase{"tunnelFlagMissing", "proxy.example\n8080 1\n", false},
        ProxyCase{"tunnelFlagWord", "proxy.example\n8080 1 yes\n", false}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST_F(TransferTest, ProxyFromFileCarriesTheTransfer)
{
    // The target address has no server; only the proxy can answer.
    server.serve(kVersionPath, "3\n");
    writeFile(dir.path() + "proxy.cfg", "127.0.0.1\n" + std::to_string(server.port()) + " 0 0\n");
    // The install directory is reached by its path: the process's current
    // directory, which the window's thread shares, is not the transfers' to
    // use or to change.
    TempDir elsewhere;
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(".", &before), 0);
    std::string out;
    std::string target = "http://127.0.0.2:" + std::to_string(closedPort()) + kVersionPath;
    ASSERT_TRUE(fetch(target, "qgver-server.cfg", &out)) << out;
    EXPECT_EQ(out, "Proxy settings detected.\n");
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "3\n");
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"PROXY GET " + std::string(kVersionPath)});
    struct stat after
    {
    };
    ASSERT_EQ(::stat(".", &after), 0);
    EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino)
        << "the transfer changed the current directory";
}

// A proxy.cfg that cannot be understood whole applies nothing, and the
// transfer fails rather than go around the proxy the user set up. Applying
// only the host would send the request to the proxy's default port; taking
// an oversized file for no file at all would connect directly.
TEST_F(TransferTest, MalformedProxyFileAppliesNothingAndFails)
{
    server.serve(kVersionPath, "3\n");
    const std::string settings = "127.0.0.1\n" + std::to_string(server.port()) + " 0 0\n";
    struct Case
    {
        const char* name;
        std::string text;
    };
    for (const Case& c : {Case{"portNotNumber", "127.0.0.1\nnot-a-port 0 0\n"},
                          Case{"largerThan64KiB", settings + std::string(65 * 1024, ' ') + "\n"}})
    {
        SCOPED_TRACE(c.name);
        writeFile(dir.path() + "proxy.cfg", c.text);
        std::string out;
        EXPECT_FALSE(fetch(server.url(kVersionPath), "qgver-server.cfg", &out));
        EXPECT_NE(out.find("proxy.cfg"), std::string::npos) << out;
        EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "");
        EXPECT_TRUE(server.requests().empty());
    }
}

// --- https -------------------------------------------------------------------

// A certificate for 127.0.0.1 in dir ("cert.pem", "key.pem"): right name and
// address, only not signed by anyone the system trusts.
bool makeLoopbackCertificate(const TempDir& dir)
{
    return runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", dir.path() + "key.pem", "-out", dir.path() + "cert.pem"}) == 0;
}

TEST(HttpsTransfer, UntrustedCertificateIsRefusedBeforeAnyRequest)
{
    TempDir keys;
    const std::string cert = keys.path() + "cert.pem", key = keys.path() + "key.pem";
    ASSERT_TRUE(makeLoopbackCertificate(keys));
    LoopbackServer server({"--tls-cert", cert, "--tls-key", key});
    server.serve(kVersionPath, "2\n");
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + kVersionPath;
    // The server itself is fine for a client that trusts its certificate.
    ASSERT_EQ(runCommand({"curl", "-sf", "--cacert", cert, "-o", "/dev/null", url}), 0);
    const size_t requestsBefore = server.requests().size();

    TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(), Fetching(url)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR:  qgver.cfg Error code: 60"), std::string::npos) << out;
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "");
    EXPECT_EQ(server.requests().size(), requestsBefore);

    // The worker takes the no-connection path and downloads nothing.
    struct Recorder : StatusChannel
    {
        std::vector<std::string> texts;
        void requestStatusUpdate(std::string text) override { texts.push_back(text); }
        void requestProgressUpdate(ProgressReport) override {}
        void workerFinished(unsigned long) override {}
    } recorder;
    DownloadThread::Options options;
    options.serverUrl = "https://127.0.0.1:" + std::to_string(server.port());
    options.noConnectionPause = std::chrono::milliseconds(0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::unique_ptr<DownloadThread> worker(new DownloadThread(&recorder, options));
    testing::internal::CaptureStdout();
    UpdateOutcome outcome = worker->runUpdate();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome, UpdateOutcome::NoConnection);
    EXPECT_EQ(recorder.texts, std::vector<std::string>{"No connection to The Quorvane available.\n"
                                                       "Cannot check for updates to QG."});
    EXPECT_EQ(server.requests().size(), requestsBefore);
    ASSERT_EQ(::chdir("/"), 0);
}

// A deployer's server with a certificate from a CA of their own: an updater
// built with that CA trusts it, and trusts nothing else in its place.
TEST(HttpsTransfer, BuiltInPrivateCaIsTrustedInsteadOfTheSystemStore)
{
    TempDir keys, other, dir;
    ASSERT_TRUE(makeLoopbackCertificate(keys));
    ASSERT_TRUE(makeLoopbackCertificate(other));
    LoopbackServer server(
        {"--tls-cert", keys.path() + "cert.pem", "--tls-key", keys.path() + "key.pem"});
    server.serve(kVersionPath, "2\n");
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + kVersionPath;

    struct Case
    {
        const char* name;
        std::string ca;
        bool reached;
    };
    for (const Case& c : {Case{"theServersCa", readFile(keys.path() + "cert.pem"), true},
                          Case{"anotherCa", readFile(other.path() + "cert.pem"), false}})
    {
        SCOPED_TRACE(c.name);
        TransferOptions options;
        options.limits = DownloadThread::builtInLimits();
        options.limits.caPem = c.ca;
        TransferReport report;
        testing::internal::CaptureStdout();
        const bool ok = GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(),
                                      Fetching(url, options), &report);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.reached) << out;
        EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), c.reached ? "2\n" : "");
        if (!c.reached)
        {
            EXPECT_NE(out.find("Error code: 60"), std::string::npos) << out;
        }
    }
}

TEST(HttpsTransfer, RedirectFromHttpsToPlainHttpIsNotFollowed)
{
    TempDir keys, dir;
    const std::string cert = keys.path() + "cert.pem", key = keys.path() + "key.pem";
    ASSERT_TRUE(makeLoopbackCertificate(keys));
    LoopbackServer server({"--tls-cert", cert, "--tls-key", key});

    // Trusted, it redirects to https and is followed; a redirect from https
    // to plain http, where anyone on the way could answer, is not.
    LoopbackServer plain;
    plain.serve("/v.cfg", "9\n");
    server.serve("/moved.cfg", "3\n");
    server.setRules(R"({"/to-https": {"mode": "redirect", "location": "/moved.cfg"},
                        "/to-http": {"mode": "redirect", "location": ")" +
                    plain.url("/v.cfg") + R"("}})");
    TransferOptions trusting;
    trusting.limits.caFile = cert;
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(),
                              Fetching(base + "/to-https", trusting)));
    EXPECT_EQ(readFile(dir.path() + "qgver-server.cfg"), "3\n");
    EXPECT_FALSE(GetStatusFile(dir.path() + "qgver-server.cfg", dir.path(),
                               Fetching(base + "/to-http", trusting)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR:  to-http Error code: 1\n"), std::string::npos) << out;
    EXPECT_TRUE(plain.requests().empty());
}

} // namespace

// A close request must not wait for a silent server's stall limit, and a
// transfer asked for after it must not reach the server at all.
TEST_F(TransferTest, CancelledTransferStopsWithoutAnErrorAndLaterOnesAreNotSent)
{
    server.setRules(R"({"/slow.gz": {"mode": "silent", "hold": 30}})");
    Cancellation cancellation;
    TransferOptions options;
    options.cancellation = &cancellation;
    TransferReport report;
    std::thread canceller(
        [&]
        {
            EXPECT_TRUE(cancellation.pause(std::chrono::milliseconds(300)));
            cancellation.cancel();
        });
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool ok = GetStatusFile(dir.path() + "qglatest.gz", dir.path(),
                            Fetching(server.url("/slow.gz"), options), &report);
    auto took = std::chrono::steady_clock::now() - start;
    std::string printed = testing::internal::GetCapturedStdout();
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(report.cancelled);
    EXPECT_LT(took, std::chrono::seconds(10)); // the stall limit is 30 s
    EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;

    EXPECT_FALSE(cancellation.pause(std::chrono::seconds(30)));
    size_t asked = server.requests().size();
    EXPECT_FALSE(GetStatusFile(dir.path() + "again.gz", dir.path(),
                               Fetching(server.url("/slow.gz"), options), &report));
    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_FALSE(fileExists(dir.path() + "again.gz"));
}

// A run cancelled while it waits to retry a drop ends the wait at once and
// sends no retry; what arrived stays for the next run.
TEST_F(TransferTest, CancelledRetryWaitEndsAtOnceWithoutAnotherRequest)
{
    server.serve("/pkg.gz", std::string(4000, 'x'));
    server.setRules(R"({"/pkg.gz": {"mode": "drop", "bytes": 1000}})");
    Cancellation cancellation;
    TransferOptions options;
    options.limits.stallSeconds = 1;
    options.cancellation = &cancellation;
    options.limits.retryWaits = {std::chrono::seconds(20)};
    std::thread canceller(
        [&]
        {
            EXPECT_TRUE(cancellation.pause(std::chrono::milliseconds(500)));
            cancellation.cancel();
        });
    RetryState state;
    TransferReport report;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool ok = TransferWithRetries(dir.path() + "qglatest.gz", dir.path(),
                                  Fetching(server.url("/pkg.gz"), options), state, &report);
    auto took = std::chrono::steady_clock::now() - start;
    std::string printed = testing::internal::GetCapturedStdout();
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(report.cancelled);
    EXPECT_LT(took, std::chrono::seconds(5)) << printed;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(readFile(dir.path() + "qglatest.gz"), std::string(1000, 'x'));
}

// The transfers of a run share one engine: a request started once another
// has its connection runs beside it on a connection of its own (HTTP/1.1
// cannot share one) instead of queueing behind it, and the other keeps the
// connection already open.
TEST(EngineTransfer, ParallelRequestTakesItsOwnConnectionAndLeavesTheOpenOneAlone)
{
    TempDir dir;
    LoopbackServer server({"--keep-alive"});
    server.serve("/first", "1\n");
    server.serve("/side", "side\n");
    server.serve("/long", std::string(40000, 'x'));
    server.setRules(R"({"/long": {"mode": "slow", "rate": 40000}})");
    TransferEngine engine;
    TransferOptions options;
    options.engine = &engine;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(GetStatusFile("", dir.path(), Fetching(server.url("/first"), options)));

    bool started = false;
    bool sideOk = false;
    bool longDone = false;
    bool sideFinishedFirst = false;
    TransferOptions withSide = options;
    CallbackReceiver sideStarter;
    withSide.receiver = &sideStarter;
    sideStarter.sent = [&]
    {
        if (started)
            return;
        started = true;
        engine.start(dir.path() + "side", dir.path(), Fetching(server.url("/side"), options), false,
                     nullptr,
                     [&](bool ok, const TransferReport&)
                     {
                         sideOk = ok;
                         sideFinishedFirst = !longDone;
                     });
    };
    EXPECT_TRUE(
        GetStatusFile(dir.path() + "long", dir.path(), Fetching(server.url("/long"), withSide)));
    longDone = true;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    EXPECT_TRUE(sideOk);
    EXPECT_TRUE(sideFinishedFirst);
    EXPECT_EQ(readFile(dir.path() + "side"), "side\n");
    EXPECT_EQ(readFile(dir.path() + "long").size(), 40000u);
    // The first connection carried /first and /long; /side opened the second.
    std::string connections = readFile(server.root() + "_connections.log");
    EXPECT_EQ(std::count(connections.begin(), connections.end(), '\n'), 2) << connections;
}

// A transfer held by its caller pauses without losing or repeating a byte,
// the engine's other transfers go on meanwhile (the package waits for the
// signature that way), and a long hold is no silence of the server's.
TEST(EngineTransfer, HeldTransferPausesWhileOthersRunAndResumesWhole)
{
    TempDir dir;
    LoopbackServer server({"--keep-alive"});
    const std::string body = pseudoRandomBytes(256 * 1024, 7);
    server.serve("/held", body);
    server.serve("/other", "other\n");
    server.setRules(R"({"/other": {"delay": 2}})");
    TransferEngine engine;
    TransferOptions options;
    options.engine = &engine;
    bool otherDone = false;
    std::string taken;
    size_t takenBeforeOther = 0;
    TransferOptions held = options;
    held.limits.stallSeconds = 1;
    CallbackReceiver holder;
    held.receiver = &holder;
    holder.holds = [&](size_t incoming)
    { return !otherDone && taken.size() + incoming > 64 * 1024; };
    holder.data = [&](const char* data, size_t n)
    {
        taken.append(data, n);
        if (!otherDone)
            takenBeforeOther = taken.size();
        return true;
    };
    testing::internal::CaptureStdout();
    engine.start("", dir.path(), Fetching(server.url("/other"), options), false, nullptr,
                 [&](bool ok, const TransferReport&) { otherDone = ok; });
    TransferReport report;
    const bool ok = GetStatusFile("", dir.path(), Fetching(server.url("/held"), held), &report);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << printed;
    EXPECT_TRUE(otherDone) << printed;
    EXPECT_LE(takenBeforeOther, 64u * 1024);
    EXPECT_GT(takenBeforeOther, 0u);
    EXPECT_TRUE(taken == body) << "taken " << taken.size() << " of " << body.size();
}

// A retry that only another transfer can say what to ask for waits, without
// its prepare being asked, while the engine runs that one; it keeps its place
// in the retries and continues from where it broke off. A close request
// still ends it at once.
TEST(EngineTransfer, HeldRequestWaitsForAnotherTransferThenResumes)
{
    TempDir dir;
    LoopbackServer server({"--keep-alive"});
    const std::string body = pseudoRandomBytes(200 * 1000, 8);
    server.serve("/held", body);
    server.serve("/other", "other\n");
    for (const bool closed : {false, true})
    {
        SCOPED_TRACE(closed ? "closed while held" : "let go");
        // Rules of their own for each case: the drop counts from a change.
        server.setRules(R"({"/held": {"mode": "drop", "bytes": )" +
                        std::to_string(closed ? 40000 : 50000) +
                        R"(, "times": 1}, "/other": {"delay": 1}})");
        TransferEngine engine;
        TransferOptions other;
        other.engine = &engine;
        bool otherDone = false;
        Cancellation cancellation;
        TransferOptions held = other;
        held.cancellation = &cancellation;
        held.limits.retryWaits = {std::chrono::milliseconds(10)};
        std::string taken;
        CallbackReceiver receiver;
        held.receiver = &receiver;
        receiver.holdsRequest = [&] { return !taken.empty() && !otherDone; };
        receiver.data = [&](const char* data, size_t n)
        {
            taken.append(data, n);
            return true;
        };
        // For each request: its attempt, and whether the other had ended.
        std::vector<std::pair<int, bool>> prepared;
        receiver.next = [&](TransferOptions& next, const RetryState& now)
        {
            prepared.emplace_back(now.attempt, otherDone);
            askForTheRest(next.request, taken.size(), now.validator);
            return true;
        };
        engine.start("", dir.path(), Fetching(server.url("/other"), other), false, nullptr,
                     [&](bool ok, const TransferReport&) { otherDone = ok; });
        RetryState state;
        std::optional<bool> ended;
        bool endedAfterTheOther = false;
        TransferReport report;
        engine.start("", dir.path(), Fetching(server.url("/held"), held), true, &state,
                     [&](bool ok, const TransferReport& last)
                     {
                         ended = ok;
                         endedAfterTheOther = otherDone;
                         report = last;
                     });
        std::thread closer;
        if (closed)
            closer = std::thread(
                [&cancellation]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    cancellation.cancel();
                });
        testing::internal::CaptureStdout();
        engine.drive([&] { return ended && otherDone; });
        const std::string printed = testing::internal::GetCapturedStdout();
        if (closer.joinable())
            closer.join();
        ASSERT_TRUE(ended) << printed;
        if (closed)
        {
            // Ended while the other still ran, without asking again.
            EXPECT_FALSE(*ended);
            EXPECT_TRUE(report.cancelled) << printed;
            EXPECT_FALSE(endedAfterTheOther) << printed;
            EXPECT_EQ(prepared, (std::vector<std::pair<int, bool>>{{0, false}}));
            continue;
        }
        EXPECT_TRUE(*ended) << printed;
        EXPECT_TRUE(taken == body) << "taken " << taken.size() << " of " << body.size();
        EXPECT_EQ(prepared, (std::vector<std::pair<int, bool>>{{0, false}, {1, true}}));
    }
}

// A close request must end a pause at once, from whatever thread it comes:
// the outcome's text may stand for ten seconds, and the user who closed the
// window wants the main program now.
TEST(Cancellation, PauseEndsWhenCancelledAndOtherwiseLastsItsTime)
{
    using namespace std::chrono;
    Cancellation quiet;
    auto started = steady_clock::now();
    EXPECT_TRUE(quiet.pause(milliseconds(200)));
    EXPECT_GE(steady_clock::now() - started, milliseconds(200));

    Cancellation closed;
    std::thread closer(
        [&closed]
        {
            std::this_thread::sleep_for(milliseconds(100));
            closed.cancel();
        });
    started = steady_clock::now();
    EXPECT_FALSE(closed.pause(seconds(20)));
    closer.join();
    EXPECT_LT(steady_clock::now() - started, seconds(5)) << "the pause ignored the request";

    // Asked before the pause began: it does not wait at all.
    started = steady_clock::now();
    EXPECT_FALSE(closed.pause(seconds(20)));
    EXPECT_LT(steady_clock::now() - started, seconds(5));
}
