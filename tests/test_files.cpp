// Version files, the replace-in-one-step file writer, and the unpacker's bound
// on what it writes.

#include "install/localfile.h"
#include "install/replacementfile.h"
#include "install/unpack.h"
#include "base/version.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qgtest;

namespace
{

struct ReadCase
{
    const char* text;
    std::optional<double> value;
};

TEST(VersionFile, ReadsTheLeadingNumberOnly)
{
    TempDir dir;
    const ReadCase cases[] = {
        {"3", 3.0},
        {"  \n 1.25\n", 1.25},
        {"2e1", 20.0},
        {"1.10", 1.1},
        {"4.5beta", 4.5},
        {"-1", -1.0},
        {"", std::nullopt},
        {"v2", std::nullopt},
        {"<html>404</html>", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const ReadCase& c : cases)
    {
        writeFile(dir.path() + "v", c.text);
        EXPECT_EQ(ReadVersion(dir.path() + "v"), c.value) << "text: " << c.text;
    }
    EXPECT_EQ(ReadVersion(dir.path() + "missing"), std::nullopt);
}

TEST(VersionFile, WrittenNumberReadsBackExactly)
{
    TempDir dir;
    const double values[] = {1.5, 2.0, 1.2345678, 0.1 + 0.2, 123456789.125, 1e-7, 1e21, 20};
    for (double v : values)
    {
        std::string text = FormatVersion(v);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        writeFile(dir.path() + "v", text);
        EXPECT_EQ(ReadVersion(dir.path() + "v"), v) << text;
    }
    EXPECT_EQ(FormatVersion(2.0), "2");
    EXPECT_EQ(FormatVersion(1.5), "1.5");
}

// Both ways of staging the data: unnamed where the file system allows, and the
// hidden temporary that file systems without O_TMPFILE fall back to.
class ReplacementFileTest : public testing::TestWithParam<ReplacementFile::Staging>
{
protected:
    ReplacementFile::Staging staging() const { return GetParam(); }
    TempDir dir;
};

// Sets a umask for the lifetime of the object.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }

private:
    mode_t previous;
};

TEST_P(ReplacementFileTest, CommitReplacesTargetWithRequestedModeWhateverTheUmask)
{
    writeFile(dir.path() + "target", "old");
    {
        // A user with a strict umask must still get an executable program.
        ScopedUmask strict(077);
        ReplacementFile f(dir.path(), "target", 0755, staging());
        ASSERT_TRUE(f.isOpen()) << f.error();
        ASSERT_TRUE(f.write("new", 3));
        EXPECT_EQ(readFile(dir.path() + "target"), "old"); // untouched until commit
        ASSERT_TRUE(f.commit()) << f.error();
    }
    EXPECT_EQ(readFile(dir.path() + "target"), "new");
    EXPECT_EQ(fileMode(dir.path() + "target"), 0755u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

TEST_P(ReplacementFileTest, AbandonedReplacementLeavesNothingBehind)
{
    writeFile(dir.path() + "target", "old");
    {
        ReplacementFile f(dir.path(), "target", 0644, staging());
        ASSERT_TRUE(f.isOpen()) << f.error();
        ASSERT_TRUE(f.write("partial", 7));
    }
    EXPECT_EQ(readFile(dir.path() + "target"), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

TEST_P(ReplacementFileTest, FailedCommitLeavesTheTargetAndNothingElse)
{
    // A directory in the target's place: the data cannot be renamed over it.
    ASSERT_EQ(::mkdir((dir.path() + "target").c_str(), 0755), 0);
    writeFile(dir.path() + "target/keep", "kept");
    {
        ReplacementFile f(dir.path(), "target", 0755, staging());
        ASSERT_TRUE(f.isOpen()) << f.error();
        ASSERT_TRUE(f.write("new", 3));
        EXPECT_FALSE(f.commit());
        EXPECT_FALSE(f.error().empty());
    }
    EXPECT_EQ(readFile(dir.path() + "target/keep"), "kept");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

// The delta path writes the new program's parts where they belong, from two
// threads at once, and reads it back to hash it; the kept index is committed
// without a flush.
TEST_P(ReplacementFileTest, PartsWrittenOutOfOrderFromTwoThreadsMakeTheWhole)
{
    writeFile(dir.path() + "target", "old");
    const std::string whole = pseudoRandomBytes(3 * 1000 * 1000, 5);
    const size_t part = 10007;
    {
        ReplacementFile f(dir.path(), "target", 0644, staging());
        ASSERT_TRUE(f.isOpen()) << f.error();
        // One thread the even parts from the end, the other the odd ones
        // from the start.
        auto writeParts = [&](size_t first, bool backwards, bool* ok)
        {
            const size_t parts = (whole.size() + part - 1) / part;
            for (size_t k = 0; k < parts; ++k)
            {
                const size_t i = backwards ? parts - 1 - k : k;
                const size_t at = i * part;
                if (i % 2 == first)
                    *ok =
                        f.writeAt(at, whole.data() + at, std::min(part, whole.size() - at)) && *ok;
            }
        };
        bool evenOk = true, oddOk = true;
        std::thread even(writeParts, 0, true, &evenOk);
        writeParts(1, false, &oddOk);
        even.join();
        ASSERT_TRUE(evenOk && oddOk) << f.error();
        std::string back(part, '\0');
        ASSERT_TRUE(f.readAt(5 * part + 3, back.data(), part));
        EXPECT_TRUE(back == whole.substr(5 * part + 3, part));
        EXPECT_FALSE(f.readAt(whole.size() - 10, back.data(), 20)); // beyond what was written
        EXPECT_EQ(readFile(dir.path() + "target"), "old");
        ASSERT_TRUE(f.commit(ReplacementFile::Durability::Unsynced)) << f.error();
    }
    EXPECT_TRUE(readFile(dir.path() + "target") == whole);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

INSTANTIATE_TEST_SUITE_P(
    Staging, ReplacementFileTest,
    testing::Values(ReplacementFile::Staging::Unnamed, ReplacementFile::Staging::NamedTemporary),
    [](const testing::TestParamInfo<ReplacementFile::Staging>& info)
    { return info.param == ReplacementFile::Staging::Unnamed ? "Unnamed" : "NamedTemporary"; });

// Where /proc is not mounted an unnamed file could not be given its name at
// commit. Needs a mount namespace of its own, so root, as CI has.
TEST(ReplacementFile, CommitsWhereProcIsNotMounted)
{
    TempDir dir;
    writeFile(dir.path() + "target", "old");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        ReplacementFile f(dir.path(), "target", 0755);
        bool ok = f.isOpen() && f.write("new", 3) && f.commit();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(dir.path() + "target"), "new");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
}

TEST(ReplacementFile, MissingDirectoryIsReportedNotCreated)
{
    TempDir dir;
    ReplacementFile f(dir.path() + "nope/", "target", 0644);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.write("x", 1));
    EXPECT_FALSE(f.commit());
    EXPECT_NE(f.error().find("nope"), std::string::npos);
}

TEST(ReplacementFile, StaleTemporariesOfDeadWritersAreRemoved)
{
    TempDir dir;
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string ofDead = ".target." + std::to_string(dead) + ".0.1f.tmp";
    const std::string ofLiving = ".target." + std::to_string(::getpid()) + ".0.1f.tmp";
    for (const std::string& name :
         {ofDead, ofLiving, std::string("target"), std::string(".target.notes"),
          ".other." + std::to_string(dead) + ".0.1f.tmp"})
        writeFile(dir.path() + name, "x");

    ReplacementFile::removeStale(dir.path(), "target");
    // Only what a writer that is gone left behind of this very file.
    std::vector<std::string> kept = {".other." + std::to_string(dead) + ".0.1f.tmp",
                                     ".target.notes", ofLiving, "target"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listDir(dir.path()), kept);
}

// What can stand where one of the updater's files belongs. Only a regular
// file is opened, and never after a wait; its descriptor blocks as usual, so
// a reader never sees EAGAIN.
struct LocalFileCase
{
    const char* name;
    std::function<void(const std::string& path)> make;
    int flags;
    bool opens;
    friend void PrintTo(const LocalFileCase& c, std::ostream* os) { *os << c.name; }
};

class LocalFileTest : public testing::TestWithParam<LocalFileCase>
{
};

TEST_P(LocalFileTest, OpensOnlyARegularFileAndNeverWaits)
{
    const LocalFileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "proxy.cfg";
    c.make(path);
    testing::internal::CaptureStdout();
    // A pipe nobody writes to: a waiting open would never come back.
    int fd = OpenLocalFile(path, c.flags, 0644);
    const int err = errno;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.opens)
    {
        ASSERT_GE(fd, 0) << std::strerror(err);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(printed, "");
        ::close(fd);
    }
    else
    {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(err, ENXIO) << std::strerror(err);
        EXPECT_EQ(printed, "WARNING:  " + path + " is not a regular file; it is not used\n");
    }
}

void makePipe(const std::string& path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LocalFileTest,
    testing::Values(
        LocalFileCase{"regularForReading", [](const std::string& p) { writeFile(p, "x"); },
                      O_RDONLY, true},
        LocalFileCase{"createdForWriting", [](const std::string&) {}, O_WRONLY | O_CREAT, true},
        LocalFileCase{"pipeForReading", makePipe, O_RDONLY, false},
        LocalFileCase{"pipeForWriting", makePipe, O_WRONLY | O_CREAT | O_TRUNC, false},
        LocalFileCase{"pipeForBoth", makePipe, O_RDWR | O_CREAT, false},
        LocalFileCase{"directory",
                      [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
                      O_RDONLY, false},
        LocalFileCase{"socket",
                      [](const std::string& p)
                      {
                          int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                          sockaddr_un address{};
                          address.sun_family = AF_UNIX;
                          ASSERT_LT(p.size(), sizeof address.sun_path);
                          std::strcpy(address.sun_path, p.c_str());
                          ASSERT_EQ(
                              ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                          ::close(s);
                      },
                      O_RDONLY, false}),
    [](const testing::TestParamInfo<LocalFileCase>& info) { return info.param.name; });

TEST(ReadLocalFile, ReadsAllOfASmallFileAndRefusesALargerOne)
{
    TempDir dir;
    const std::string path = dir.path() + "qgver-client.cfg";
    const std::string text = pseudoRandomBytes(10000, 4);
    writeFile(path, text);
    std::string out;
    ASSERT_TRUE(ReadLocalFile(path, text.size(), out));
    EXPECT_TRUE(out == text);
    EXPECT_FALSE(ReadLocalFile(path, text.size() - 1, out));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(ReadLocalFile(dir.path() + "missing", 100, out));
    EXPECT_EQ(errno, ENOENT);
}

// The size of the largest file this process has open in dir (the unpacked
// program while it has no name yet).
uint64_t largestOpenFileIn(const std::string& dir)
{
    uint64_t largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat st
        {
        };
        if (!error && target.rfind(dir, 0) == 0 && ::stat(entry.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            largest = std::max<uint64_t>(largest, static_cast<uint64_t>(st.st_size));
    }
    return largest;
}

// A package that unpacks to more than its signed size is refused as the excess
// arrives, before a byte of it reaches the disk, however small the excess: the
// download stops there, and a small package cannot fill the disk.
TEST(PackageUnpacker, NeverWritesPastTheSignedSize)
{
    const std::string program = pseudoRandomBytes(2 * 1000 * 1000, 4);
    const std::string package = compress(program);
    for (uint64_t signedSize : {uint64_t(program.size() / 8), uint64_t(program.size() - 1)})
    {
        SCOPED_TRACE("signed size " + std::to_string(signedSize));
        TempDir dir;
        PackageUnpacker unpacker(dir.path(), "program", 0755, signedSize);
        uint64_t written = 0;
        bool refused = false;
        for (size_t at = 0; at < package.size() && !refused; at += 16384)
        {
            refused =
                !unpacker.feed(package.data() + at, std::min<size_t>(16384, package.size() - at));
            written = std::max(written, largestOpenFileIn(dir.path()));
        }
        EXPECT_TRUE(refused) << "the whole package was taken";
        EXPECT_LE(written, signedSize);
        EXPECT_FALSE(unpacker.finish());
        EXPECT_FALSE(unpacker.commit());
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
    }
}

} // namespace
