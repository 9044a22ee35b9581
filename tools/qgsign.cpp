// qgsign: signs files in minisign's format (prehashed, as "minisign -S"
// makes and "minisign -V" checks), all of them with one key decrypted once.
// scripts/publish-release signs every file of a release with it.

#include "secretkey.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

namespace
{

const char kUsage[] =
    "usage: qgsign --key SECRET_KEY_FILE [--password-file FILE] [--untrusted-comment TEXT]\n"
    "              FILE SIGNATURE TRUSTED_COMMENT [FILE SIGNATURE TRUSTED_COMMENT ...]\n"
    "\n"
    "Writes to each SIGNATURE the minisign signature of FILE (prehashed, the kind\n"
    "\"minisign -S\" makes) with TRUSTED_COMMENT, every one with the same key, whose\n"
    "password is asked once: on the terminal, or read from the first line of FILE\n"
    "given to --password-file (a descriptor such as /dev/fd/3 or /dev/stdin will do).\n"
    "Every file is read before any signature is written: when one cannot be, none\n"
    "is written.\n";

// The newline is not stored, so a password of exactly 1024 bytes passes and one of 1025 is
// refused. A \r before the newline counts towards the limit, as it is trimmed only after reading.
constexpr size_t kMaxPasswordBytes = 1024;

// One triple of operands. The hash stays zero until hashFile fills it, which main does for each
// job before it reads the key; signing then works from the stored hash and does not open the input
// again.
struct Job
{
    std::string file;
    std::string signature;
    std::string trustedComment;
    std::array<unsigned char, 64> hash{};
};

int fail(const std::string& why)
{
    std::fprintf(stderr, "qgsign: %s\n", why.c_str());
    return 1;
}

// Reads one line from fd into password, a byte at a time so that nothing past
// it is taken from a pipe and nothing of it sits in a buffer of stdio's.
// Returns its length, or -1 for a read error or a line too long.
ssize_t readPasswordLine(int fd, const LockedBytes& password)
{
    size_t length = 0;
    for (;;)
    {
        unsigned char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of input ends the line just as a newline does, so a password file needs no final
        // newline. With nothing before it the length is 0, which main refuses for a protected key.
        if (n == 0 || c == '\n')
            break;
        // Tested once another byte has arrived: with 1024 stored, a newline still ends the line
        // normally, while a further byte gives -1 rather than a password cut short.
        if (length == password.size())
            return -1;
        password.data()[length++] = c;
    }
    // As minisign reads it: a line from a file written elsewhere may end in \r.
    while (length > 0 && password.data()[length - 1] == '\r')
        --length;
    return static_cast<ssize_t>(length);
}

// Asks on the controlling terminal with echo off.
ssize_t askPassword(const std::string& keyPath, const LockedBytes& password, std::string* why)
{
    // /dev/tty instead of stdin and stdout, so the prompt still works when those are redirected.
    // The open fails when the process has no controlling terminal.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0)
    {
        *why = keyPath + " is protected by a password and there is no terminal to ask for it on;"
                         " pass it with --password-file";
        return -1;
    }
    // Echo off (and what was typed before discarded) before the prompt: a
    // password typed as soon as the prompt shows must not be flushed with it.
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore)
    {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password for " + keyPath + ": ";
    (void)!::write(tty, prompt.data(), prompt.size());
    ssize_t length = readPasswordLine(tty, password);
    // Restored after a failed read too, or the shell would be left without echo. TCSAFLUSH also
    // drops unread input, so the rest of an overlong line does not reach the shell as a command.
    // The newline written next stands in for the Enter that was not echoed.
    if (restore)
        ::tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!::write(tty, "\n", 1);
    ::close(tty);
    if (length < 0)
        *why = "cannot read the password from the terminal";
    return length;
}

// Hashes the file with unkeyed BLAKE2b in chunks of up to 1 MiB, so memory use does not grow with
// the file. The 64 byte output size is part of the algorithm: a shorter array would give a
// different digest, not the start of this one. On false, hash is left as it was.
bool hashFile(const std::string& path, std::array<unsigned char, 64>& hash)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    std::vector<unsigned char> buffer(1 << 20);
    for (;;)
    {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    crypto_generichash_final(&state, hash.data(), hash.size());
    return true;
}

// Creates path with mode 0644 less the umask, or replaces what it holds. A failure after the open
// unlinks it, so no half-written signature stays behind; O_TRUNC has emptied the file by then, so
// an earlier signature there is lost as well.
bool writeFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0)
    {
        // write may take fewer bytes than offered: with 300 left and 100 taken, p moves on by 100
        // and the next round offers the other 200.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0)
    {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// A comment is one line of the signature file.
bool oneLine(const std::string& text)
{
    // A line break would shift the lines that follow it in the signature file. The NUL needs its
    // own search because the set given to find_first_of is a C string, which ends at the first
    // NUL.
    return text.find_first_of("\r\n") == std::string::npos && text.find('\0') == std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    std::string keyPath, passwordFile, untrustedComment = "signature from qgsign";
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i onto it: for "--key k a b c",
        // i goes from 1 to 2 and the loop carries on at a. A value may itself start with a dash.
        // Returns false when no argument follows.
        auto value = [&](std::string& into)
        {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--key" || arg == "--password-file" || arg == "--untrusted-comment")
        {
            std::string& into = arg == "--key"             ? keyPath
                                : arg == "--password-file" ? passwordFile
                                                           : untrustedComment;
            if (!value(into))
                return fail(arg + " needs a value");
        }
        else if (arg == "-h" || arg == "--help")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        else if (arg == "--")
        {
            // Whatever follows -- is an operand, so file names that start with a dash can be
            // given.
            operands.insert(operands.end(), argv + i + 1, argv + argc);
            break;
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            std::fputs(kUsage, stderr);
            return fail("unknown option " + arg);
        }
        else
        {
            // A lone - also ends up here and is taken as an ordinary file name.
            operands.push_back(arg);
        }
    }
    if (keyPath.empty() || operands.empty() || operands.size() % 3 != 0)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!oneLine(untrustedComment) || untrustedComment.size() > kMaxUntrustedCommentBytes)
        return fail("the untrusted comment must be one line of at most " +
                    std::to_string(kMaxUntrustedCommentBytes) + " bytes");
    std::vector<Job> jobs;
    for (size_t i = 0; i < operands.size(); i += 3)
    {
        Job job{operands[i], operands[i + 1], operands[i + 2], {}};
        if (!oneLine(job.trustedComment) || job.trustedComment.size() > kMaxTrustedCommentBytes)
            return fail("the trusted comment for " + job.file + " must be one line of at most " +
                        std::to_string(kMaxTrustedCommentBytes) + " bytes");
        jobs.push_back(job);
    }

    if (sodium_init() < 0)
        return fail("libsodium failed to initialise");

    // Everything that can fail without the password fails before it is asked.
    for (Job& job : jobs)
    {
        if (!hashFile(job.file, job.hash))
            return fail("cannot read " + job.file + ": " + std::strerror(errno));
    }
    SecretKey key;
    KeyOutcome outcome = key.read(keyPath);
    if (outcome != KeyOutcome::Ready)
        return fail(describe(outcome, keyPath));

    {
        // Allocated for a key without a password too; length then stays 0 and unlock does not look
        // at the buffer.
        LockedBytes password(kMaxPasswordBytes);
        if (!password.data())
            return fail(describe(KeyOutcome::NoLockedMemory, keyPath));
        ssize_t length = 0;
        if (key.needsPassword())
        {
            std::string why;
            if (passwordFile.empty())
            {
                length = askPassword(keyPath, password, &why);
            }
            else
            {
                int fd = ::open(passwordFile.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    return fail("cannot read the password file " + passwordFile + ": " +
                                std::strerror(errno));
                length = readPasswordLine(fd, password);
                ::close(fd);
                if (length < 0)
                    why = "cannot read a password of at most " + std::to_string(kMaxPasswordBytes) +
                          " bytes from " + passwordFile;
            }
            if (length < 0)
                return fail(why);
            if (length == 0)
                return fail("no password given for " + keyPath);
        }
        outcome = key.unlock(password.data(), static_cast<size_t>(length));
        if (outcome != KeyOutcome::Ready)
            return fail(describe(outcome, keyPath));
    } // the password is wiped here

    for (const Job& job : jobs)
    {
        // The first failure ends the loop; signatures already written for earlier jobs stay in
        // place.
        if (!writeFile(job.signature,
                       key.signature(job.hash, untrustedComment, job.trustedComment)))
            return fail("cannot write " + job.signature + ": " + std::strerror(errno));
    }
    return 0;
}
