#include "trust/refusedrelease.h"

#include "install/localfile.h"
#include "install/replacementfile.h"
#include "trust/signature.h"
#include "base/version.h"

#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

const char kRefusedReleaseFile[] = ".qgver-refused";

namespace
{

constexpr size_t kMaxFileBytes = 256;

// What names a list of trusted keys: a hash of the keys themselves, so that
// the same keys spelt with other blanks are the same list, and any other key
// in it makes another.
std::string keyListId(const std::string& publicKeys)
{
    std::vector<unsigned char> bytes;
    if (std::optional<std::vector<MinisignPublicKey>> keys = ParsePublicKeys(publicKeys, nullptr))
        for (const MinisignPublicKey& key : *keys)
        {
            bytes.insert(bytes.end(), key.keyId.begin(), key.keyId.end());
            bytes.insert(bytes.end(), key.key.begin(), key.key.end());
        }
    else
        bytes.assign(publicKeys.begin(), publicKeys.end());
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, bytes.data(), bytes.size(), nullptr, 0);
    std::string hex;
    char digits[3];
    for (unsigned char b : hash)
    {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return hex;
}

// The file's one line.
std::string entry(double version, const std::string& publicKeys)
{
    return "version=" + FormatVersion(version) + " keys=" + keyListId(publicKeys) + "\n";
}

} // namespace

bool IsRefusedRelease(const std::string& installDir, double version, const std::string& publicKeys)
{
    std::string text;
    return ReadLocalFile(installDir + kRefusedReleaseFile, kMaxFileBytes, text) &&
           text == entry(version, publicKeys);
}

bool RememberRefusedRelease(const std::string& installDir, double version,
                            const std::string& publicKeys, std::string* why)
{
    const std::string text = entry(version, publicKeys);
    // Checked whenever it is read: a crash that loses it costs one more
    // refusal, not a wrong one.
    ReplacementFile file(installDir, kRefusedReleaseFile, 0644);
    if (file.write(text.data(), text.size()) && file.commit(ReplacementFile::Durability::Unsynced))
        return true;
    if (why)
        *why = file.error();
    return false;
}

void ForgetRefusedRelease(const std::string& installDir)
{
    ::unlink((installDir + kRefusedReleaseFile).c_str());
}
