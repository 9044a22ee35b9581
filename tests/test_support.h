#pragma once

// Shared fixtures for the headless tests: a scratch install directory, the
// loopback update server, and packages made on the fly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qgtest
{

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
mode_t fileMode(const std::string& path);
// Names in dir, without "." and "..", sorted.
std::vector<std::string> listDir(const std::string& dir);

enum class PackageFormat
{
    Gzip,
    Zlib
};
std::string compress(const std::string& data, PackageFormat format = PackageFormat::Gzip);
// How many bytes a package unpacks to, as far as it unpacks (1 at least):
// what its signature's exe-size= says for a genuine one.
uint64_t unpackedSize(const std::string& package);

// Bytes that do not compress much, so a package has a realistic size.
std::string pseudoRandomBytes(size_t size, unsigned seed = 1);

// Polls done every 10 ms; false if it is still not true after limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit);

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // With a trailing "/".
    const std::string& path() const { return dirPath; }

private:
    std::string dirPath;
};

// The loopback HTTP server fixture (tests/fixtures/update_server.py), serving a
// directory of its own. Started in the constructor, stopped by its PID.
class LoopbackServer
{
public:
    // extraArgs go to the server script, e.g. {"--tls-cert", c, "--tls-key", k}.
    explicit LoopbackServer(const std::vector<std::string>& extraArgs = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return serverPort; }
    std::string baseUrl() const; // http://127.0.0.1:port
    std::string url(const std::string& path) const { return baseUrl() + path; }

    // Serves data at path ("/quorvanegames/selfauto/qgver.cfg").
    void serve(const std::string& path, const std::string& data);
    // Replaces all rules with the given JSON object text.
    void setRules(const std::string& json);
    // The request log: one "GET /path" (or "PROXY GET /path") line a request.
    std::vector<std::string> requests() const;

    const std::string& root() const { return docRoot.path(); }

private:
    TempDir docRoot;
    pid_t pid = -1;
    int serverPort = 0;
};

// Chunks program into chunkedPath as publish-release does (zck -u -h sha256),
// with scratchDir (ending in "/") for its working files; the size of the
// chunked file's header, which its signature covers, or 0 on failure.
uint64_t makeChunkedForm(const std::string& program, const std::string& chunkedPath,
                         const std::string& scratchDir);

// A minisign key pair as a publisher makes one (minisign -G -W: no
// password), dir + "key.pub" and dir + "key.sec"; its public key line, empty
// if minisign failed.
std::string makePublisherKey(const std::string& dir);

// The real publish-release, run as a publisher runs it with the key
// makePublisherKey left in dir: version of executable into out, with more
// options. Its exit status; what it printed is appended to logPath.
int publishRelease(const std::string& dir, const std::string& out, int version,
                   const std::string& executable, const std::vector<std::string>& more,
                   const std::string& logPath);

// A loopback port with nothing listening on it.
int closedPort();

// Runs a program (looked up in PATH) with no input and its output appended to
// logPath (discarded when empty); its exit status, -1 if it did not exit.
int runCommand(const std::vector<std::string>& argv, const std::string& logPath = "");

} // namespace qgtest
