/*
 * Decides whether a partly downloaded file can be continued, using a small stamp file beside it
 * that records the validator, full size and version it belongs to. Part and stamp count only
 * together: without either one, resumable() answers 0.
 */
#include "keptpart.h"

#include "replacementfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <utility>

namespace
{

constexpr size_t kMaxStampLine = 512;

} // namespace

KeptPart::KeptPart(std::string dir, std::string name) : dir(std::move(dir)), name(std::move(name))
{
}

uint64_t KeptPart::resumable(const PartOwner& owner, std::string* validator) const
{
    struct stat st
    {
    };
    // lstat() does not follow links, so a symbolic link under this name is not taken for a part.
    if (owner.size == 0 || ::lstat(path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    std::ifstream in(dir + stampName());
    std::string stamped, size, version;
    if (!std::getline(in, stamped) || !std::getline(in, size) || !std::getline(in, version) ||
        stamped.size() > kMaxStampLine || stamped.compare(0, 10, "validator=") != 0 ||
        stamped.size() == 10 || size != "size=" + std::to_string(owner.size) ||
        version != "version=" + owner.version)
        return 0;
    const uint64_t bytes = static_cast<uint64_t>(st.st_size);
    // A part already as long as the whole leaves nothing to ask for, so it is not resumed.
    if (bytes >= owner.size)
        return 0;
    if (validator)
        *validator = stamped.substr(10);
    return bytes;
}

bool KeptPart::stamp(const PartOwner& owner, const std::string& validator) const
{
    if (validator.empty() || validator.size() > kMaxStampLine - 10 ||
        validator.find_first_of("\r\n") != std::string::npos)
    {
        // An older stamp must not go on vouching for a part whose new validator cannot be stored
        // on one line.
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
