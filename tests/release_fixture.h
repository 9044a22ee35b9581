#pragma once

// TEST ONLY. What the tests of the worker's whole run against a release on
// the loopback server share: an install directory to run in, the server, the
// publisher's key, the release's files signed as publish-release signs them,
// the run itself, and the bytes the server sent.

#include "signing.h"
#include "test_support.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qgtest
{

// One line of the server's _ranges.log: a file reply, the range it answered
// and the body bytes it sent.
struct Served
{
    std::string path;
    std::string range;
    int status = 0;
    uint64_t bytes = 0;
};

class ReleaseTest : public testing::Test
{
public:
    explicit ReleaseTest(const std::vector<std::string>& serverArgs = {}) : server(serverArgs) {}

    void SetUp() override
    {
        ASSERT_EQ(::chdir(install.path().c_str()), 0);
        ASSERT_EQ(sodium_init() < 0, false);
    }
    void TearDown() override
    {
        ASSERT_EQ(::chdir("/"), 0);
        if (getenv("QG_TEST_SHOW_OUTPUT"))
            std::printf("%s", printed.c_str());
    }

    // program, installed as version 1.
    void installOld(const std::string& program)
    {
        writeFile(install.path() + "quorvanegamesbrowser", program);
        ::chmod((install.path() + "quorvanegamesbrowser").c_str(), 0755);
        writeFile(install.path() + "qgver-client.cfg", "1");
    }

    // The gzip package of program at path, with its signature for version;
    // words (" name=value"...) close its trusted comment. The package's size.
    uint64_t servePackage(const std::string& path, const std::string& program,
                          const std::string& version = "2", const std::string& words = "")
    {
        const std::string package = compress(program);
        server.serve(path, package);
        TestSignOptions sign;
        sign.trustedComment = "version=" + version +
                              " file=qglatest-linux.gz size=" + std::to_string(package.size()) +
                              " exe-size=" + std::to_string(program.size()) + words;
        server.serve(path + ".minisig", makeTestSignature(package, key, sign));
        return package.size();
    }

    // The signature, by `by`, of the first headerSize bytes of the chunked
    // form of program served at path, for version; words (" name=value"...)
    // close its trusted comment.
    void signChunked(const std::string& path, const std::string& program, uint64_t headerSize,
                     const std::string& version, const std::string& words, const TestSigningKey& by)
    {
        const std::string header = readFile(server.root() + path).substr(0, headerSize);
        TestSignOptions sign;
        sign.trustedComment = "version=" + version +
                              " file=qglatest-linux.zck size=" + std::to_string(headerSize) +
                              " exe-blake2b=" + blake2bHex(program) +
                              " exe-size=" + std::to_string(program.size()) + words;
        server.serve(path + ".minisig", makeTestSignature(header, by, sign));
    }

    // The worker's whole run, with the options adjust makes; what it printed
    // is in printed, and how it and its ways ended in tried.
    UpdateOutcome run()
    {
        DownloadThread::Options options =
            testWorkerOptions(server.baseUrl(), key.publicKeyBase64(), 2);
        // A drop that stands for one no retry would cure.
        if (!retries)
            options.transfer.limits.retryWaits.clear();
        if (adjust)
            adjust(options);
        DownloadThread worker(&channel, options);
        testing::internal::CaptureStdout();
        UpdateOutcome outcome = worker.runUpdate();
        printed = testing::internal::GetCapturedStdout();
        tried = worker.outcomes();
        return outcome;
    }

    // The file replies for path, in order.
    std::vector<Served> served(const std::string& path) const
    {
        std::vector<Served> out;
        std::istringstream lines(readFile(server.root() + "/_ranges.log"));
        Served s;
        while (lines >> s.path >> s.range >> s.status >> s.bytes)
            if (s.path == path)
                out.push_back(s);
        return out;
    }

    // Body bytes the server sent for path (the wire's load but for the
    // replies' header fields).
    uint64_t bytesServed(const std::string& path) const
    {
        uint64_t total = 0;
        for (const Served& s : served(path))
            total += s.bytes;
        return total;
    }

    TempDir install;
    TempDir scratch;
    LoopbackServer server;
    TestSigningKey key = generateTestSigningKey();
    RecordingChannel channel;
    bool retries = true;
    std::function<void(DownloadThread::Options&)> adjust;
    std::string printed;
    DownloadThread::Outcomes tried;
};

} // namespace qgtest
