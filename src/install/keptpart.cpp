#include "install/keptpart.h"

#include "install/localfile.h"
#include "install/replacementfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <utility>

namespace
{

constexpr size_t kMaxStampLine = 512;

} // namespace

KeptPart::KeptPart(std::string dir, std::string name) : dir(std::move(dir)), name(std::move(name))
{
}

// The stamp's three lines, and the part's size; false when either is missing
// or the stamp is malformed.
bool KeptPart::readStamp(Stamp& out) const
{
    struct stat st
    {
    };
    if (::lstat(path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    std::string text;
    if (!ReadLocalFile(dir + stampName(), 4 * kMaxStampLine, text))
        return false;
    std::istringstream in(text);
    std::string stamped;
    if (!std::getline(in, stamped) || !std::getline(in, out.size) ||
        !std::getline(in, out.version) || stamped.size() > kMaxStampLine ||
        stamped.compare(0, 10, "validator=") != 0 || stamped.size() == 10)
        return false;
    out.validator = stamped.substr(10);
    out.partBytes = static_cast<uint64_t>(st.st_size);
    return true;
}

uint64_t KeptPart::resumable(const PartOwner& owner, std::string* validator) const
{
    Stamp stamp;
    if (owner.size == 0 || !readStamp(stamp) ||
        stamp.size != "size=" + std::to_string(owner.size) ||
        stamp.version != "version=" + owner.version || stamp.partBytes > owner.size)
        return 0;
    if (validator)
        *validator = stamp.validator;
    return stamp.partBytes;
}

bool KeptPart::mayResume(const std::string& version) const
{
    Stamp stamp;
    return readStamp(stamp) && stamp.version == "version=" + version;
}

bool KeptPart::whole(const std::string& version) const
{
    Stamp stamp;
    return readStamp(stamp) && stamp.version == "version=" + version &&
           stamp.size == "size=" + std::to_string(stamp.partBytes);
}

bool KeptPart::stamp(const PartOwner& owner, const std::string& validator) const
{
    if (validator.empty() || validator.size() > kMaxStampLine - 10 ||
        validator.find_first_of("\r\n") != std::string::npos)
    {
        forget();
        return false;
    }
    const std::string text = "validator=" + validator + "\nsize=" + std::to_string(owner.size) +
                             "\nversion=" + owner.version + "\n";
    ReplacementFile file(dir, stampName(), 0644);
    return file.write(text.data(), text.size()) && file.commit();
}

void KeptPart::remove() const
{
    std::remove(path().c_str());
    forget();
}

void KeptPart::forget() const
{
    std::remove((dir + stampName()).c_str());
}
