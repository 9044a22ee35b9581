#pragma once

// The part of a download that an interrupted run leaves for the next one, and
// a small hidden file beside it that says what it is: the release it belongs
// to, and the server's validator for the content it begins, the If-Range of
// the request that resumes it.

#include <cstdint>
#include <string>

// What a part belongs to: a release's signed size and version.
struct PartOwner
{
    uint64_t size = 0;
    std::string version;
};

class KeptPart
{
public:
    // dir ends with "/"; the part is dir + name, its stamp "." + name + ".part".
    KeptPart(std::string dir, std::string name);

    std::string path() const { return dir + name; }

    // The bytes of the part that may be resumed for owner, and their
    // validator; 0 when there is no part, no stamp, or they are another's.
    // All of owner's bytes when the part is complete: nothing is left to ask
    // for, only to check.
    uint64_t resumable(const PartOwner& owner, std::string* validator) const;

    // Whether there is a part stamped for version, which only the release's
    // signed size can then accept or refuse.
    bool mayResume(const std::string& version) const;
    // Whether the part stamped for version is as long as the size stamped
    // with it: the whole package, once its signature agrees.
    bool whole(const std::string& version) const;

    // Records, atomically, that the part now begins owner's content named by
    // validator; without a validator the part cannot be resumed and the stamp
    // goes. False when it could not be written.
    bool stamp(const PartOwner& owner, const std::string& validator) const;

    // The part and its stamp.
    void remove() const;
    // The stamp alone: a part whose content is bad is kept for inspection,
    // but never resumed.
    void forget() const;

private:
    struct Stamp
    {
        std::string validator;
        std::string size;    // "size=N"
        std::string version; // "version=V"
        uint64_t partBytes = 0;
    };
    bool readStamp(Stamp& out) const;
    std::string stampName() const { return "." + name + ".part"; }

    std::string dir;
    std::string name;
};
