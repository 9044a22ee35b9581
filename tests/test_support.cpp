/*
 * Gives the tests files, packages, child processes and a loopback server to work with. Everything
 * passes through plain files: serve and setRules write into the server's root directory, requests
 * reads a log there, and the key, chunking and release helpers run outside tools through
 * runCommand and read back what those left. Directory arguments are joined to names by plain
 * concatenation, so they must end in "/", as TempDir::path does. A release needs makePublisherKey
 * to have run first on the same directory.
 */
#include "test_support.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/zstream.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qgtest
{

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file; use
    // fileExists to tell them apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // A failed open ends here too, as the insertion then fails. Missing parent directories are not
    // created, which is why serve makes them first.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t fileMode(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644. A failed stat gives 0, which a file with no permissions at all gives as well.
    return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The iterator's order is unspecified; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string compress(const std::string& data, PackageFormat format)
{
    wxMemoryOutputStream memory;
    {
        wxZlibOutputStream zip(memory, -1,
                               format == PackageFormat::Gzip ? wxZLIB_GZIP : wxZLIB_ZLIB);
        zip.Write(data.data(), data.size());
        // Closing writes the last compressed block and the checksum into memory, so it has to come
        // before the size is taken below.
        zip.Close();
    }
    std::string out(memory.GetSize(), '\0');
    memory.CopyTo(out.data(), out.size());
    return out;
}

uint64_t unpackedSize(const std::string& package)
{
    wxMemoryInputStream memory(package.data(), package.size());
    // Detects the gzip or zlib header by itself, so both formats of compress can be measured.
    wxZlibInputStream zip(memory, wxZLIB_AUTO);
    wxLogNull quiet; // a corrupt package's errors are expected here
    char buffer[64 * 1024];
    uint64_t size = 0;
    // A read of nothing ends the loop, at the end of the data or at an error, so bytes unpacked
    // before a corrupt spot still count. 100000 bytes come as 65536 and then 34464.
    while (zip.Read(buffer, sizeof buffer).LastRead() > 0)
        size += zip.LastRead();
    // A signed size is never 0: what a publisher would state for a package
    // that unpacks to nothing.
    return std::max<uint64_t>(size, 1);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // zero, and once more after the last sleep.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string pseudoRandomBytes(size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so the same size and seed give the same bytes
    // in each run.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() % 64); // compressible, but not trivially
    return out;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qgtest.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dirPath = pattern + "/";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // A test may have taken write permission from the directory, and its entries could then not be
    // deleted. Errors are ignored because a destructor must not throw.
    std::filesystem::permissions(dirPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dirPath, ignored);
}

LoopbackServer::LoopbackServer(const std::vector<std::string>& extraArgs)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // The test's own working directory may be a scratch directory already gone.
    posix_spawn_file_actions_addchdir_np(&actions, docRoot.path().c_str());
    std::vector<std::string> args = {"python3",      QG_TEST_SERVER_SCRIPT, "--root",
                                     docRoot.path(), "--lifetime",          "600"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete by now and stay
    // unchanged until the spawn.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0)
    {
        ::close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c;
    // Blocks until the script has printed its first line. The parent's write end is closed by
    // then, so a script that dies early ends the loop with end of file instead of hanging it.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    // "PORT 40123" sets serverPort to 40123. On anything else the child is killed and reaped here,
    // since the destructor does not run for an object whose constructor threw.
    if (std::sscanf(line.c_str(), "PORT %d", &serverPort) != 1)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("update server did not start: " + line);
    }
}

LoopbackServer::~LoopbackServer()
{
    // kill with -1 would signal every process the user may signal. Waiting for the exit means the
    // server is gone before docRoot, destroyed after this body, removes its directory.
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string LoopbackServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(serverPort);
}

void LoopbackServer::serve(const std::string& path, const std::string& data)
{
    // The leading "/" must go, because joining an absolute path would replace the root: "/a/b.cfg"
    // becomes "a/b.cfg" under it.
    std::filesystem::path file = std::filesystem::path(root()) / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    writeFile(file.string(), data);
}

void LoopbackServer::setRules(const std::string& json)
{
    writeFile(root() + "_rules.json", json);
}

std::vector<std::string> LoopbackServer::requests() const
{
    std::vector<std::string> lines;
    // With no log file yet the list is empty, which reads as no requests.
    std::ifstream in(root() + "_requests.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int closedPort()
{
    // Bind, note the port, close: nothing listens there any more.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left 0 in addr, so the kernel picked a free one at bind; getsockname fetches
    // it.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

} // namespace qgtest

namespace qgtest
{

uint64_t makeChunkedForm(const std::string& program, const std::string& chunkedPath,
                         const std::string& scratchDir)
{
    const std::string exe = scratchDir + "program";
    const std::string info = scratchDir + "header.txt";
    writeFile(exe, program);
    std::remove(chunkedPath.c_str());
    // runCommand appends, so an old header file would be found first below and give the size of an
    // earlier program.
    std::remove(info.c_str());
    if (runCommand({"zck", "-u", "-h", "sha256", "-o", chunkedPath, exe}) != 0 ||
        runCommand({"zck_read_header", chunkedPath}, info) != 0)
        return 0;
    std::istringstream lines(readFile(info));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Header size: ", 0) == 0)
            return std::stoull(line.substr(13));
    return 0;
}

std::string makePublisherKey(const std::string& dir)
{
    if (runCommand({"minisign", "-G", "-W", "-p", dir + "key.pub", "-s", dir + "key.sec"}) != 0)
        return "";
    std::istringstream pub(readFile(dir + "key.pub"));
    std::string line;
    std::getline(pub, line); // the untrusted comment
    std::getline(pub, line);
    return line;
}

int publishRelease(const std::string& dir, const std::string& out, int version,
                   const std::string& executable, const std::vector<std::string>& more,
                   const std::string& logPath)
{
    std::vector<std::string> argv{QG_PUBLISH_RELEASE,
                                  "--key",
                                  dir + "key.sec",
                                  "--version",
                                  std::to_string(version),
                                  "--out",
                                  out};
    argv.insert(argv.end(), more.begin(), more.end());
    // The executable goes last, after the caller's additional options.
    argv.push_back(executable);
    return runCommand(argv, logPath);
}

int runCommand(const std::vector<std::string>& command, const std::string& logPath)
{
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* log = logPath.empty() ? "/dev/null" : logPath.c_str();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log, O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Must follow the opening of stdout, which it copies, so that both streams go to the same log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Death by a signal gives -1, so a crash cannot pass for the success status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qgtest
