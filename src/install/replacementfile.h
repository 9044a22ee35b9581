#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// A new version of a file in a directory, written beside the old one and put in
// its place in one step. Until commit() succeeds the old file is untouched, and
// an abandoned replacement leaves nothing behind: it is an unnamed O_TMPFILE
// file where the file system supports that, otherwise a hidden temporary that is
// removed again. A crash or power cut therefore leaves either the complete old
// or the complete new file, never a partial one, and replacing a running
// executable works because its inode is never written to.
class ReplacementFile
{
public:
    // Where the data waits until commit().
    enum class Staging
    {
        Unnamed,        // O_TMPFILE, or a hidden temporary where it is not supported
        NamedTemporary, // always the hidden temporary, as on file systems without O_TMPFILE
    };

    // dir must end with "/".
    ReplacementFile(const std::string& dir, const std::string& name, mode_t mode,
                    Staging staging = Staging::Unnamed);
    ~ReplacementFile();

    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool isOpen() const { return fd >= 0; }

    // What commit() asks of the disk.
    enum class Durability
    {
        Synced, // the data flushed before the rename, the directory after it
        // Neither: for a file that is checked whenever it is read, which a
        // crash may leave stale, empty or missing.
        Unsynced,
    };

    // Appends data; false on a write error (disk full, I/O error).
    bool write(const void* data, size_t size);

    // Writes data at offset, for a file put together out of order. Several
    // threads may write parts that do not overlap at once, but not mix this
    // with write().
    bool writeAt(uint64_t offset, const void* data, size_t size);

    // Gives the data size bytes, their room on the disk taken now, and maps
    // them for writing in place: for output that must stay addressable while
    // it is made, without a copy of it in memory. Nothing, with error() saying
    // why, when there is no room. The mapping is this object's: commit()
    // unmaps it first, and so does the destructor.
    void* mapForWriting(uint64_t size);
    // Says that the mapped data is complete up to end: its writeback starts
    // now, a few MiB at a time, so that commit() has little left to flush.
    void mappedUpTo(uint64_t end);

    // Reads back size bytes written at offset; false on an error or where
    // nothing was written yet.
    bool readAt(uint64_t offset, void* data, size_t size) const;

    // Looks at the complete data under its temporary name (a full path),
    // closed and with its final mode, before it takes the target's name; false,
    // with *why set, keeps the target as it was and removes the data. An
    // executable can prove that it runs this way: nothing holds it open for
    // writing any more.
    using Check = std::function<bool(const std::string& path, std::string* why)>;

    // Renames the data over the target, durably unless told otherwise, once
    // check (if any) has passed. After a false result the target is as it was
    // before.
    bool commit(Durability durability = Durability::Synced, const Check& check = {});

    // Why the last step failed, for a diagnostic line.
    const std::string& error() const { return lastError; }
    // The step failed because the file system is full (or the quota is used).
    bool outOfSpace() const { return noSpace; }

    // Removes the named temporaries of replacements of dir + name whose
    // process is gone: what a crash between naming the data and renaming it
    // (or a crash on a file system without O_TMPFILE) left behind.
    static void removeStale(const std::string& dir, const std::string& name);

private:
    bool fail(const std::string& what);
    void discard();
    void startWriteback(uint64_t from, uint64_t bytes);

    std::string dir;
    std::string name;
    mode_t mode;
    std::string tempName; // empty while the data has no name of its own
    int dirFd = -1;
    int fd = -1;
    bool committed = false;
    // Guards the two below and lastError while writeAt() runs on several threads.
    std::mutex mutex;
    uint64_t written = 0;
    uint64_t writebackStarted = 0;
    std::string lastError;
    bool noSpace = false;
    void* mapped = nullptr;
    uint64_t mappedSize = 0;
};
