/*
 * Assembles the build report from a default-constructed set of worker options, appending server,
 * CA and key lines in turn and starting no worker or transfer.
 */
#include "app/buildinfo.h"

#include "build_settings.h"
#include "app/downloadthread.h"
#include "trust/signature.h"

#include <cinttypes>
#include <cstdio>

#include <sodium.h>

std::string BuildInfo()
{
    DownloadThread::Options options;
    std::string text = std::string("qgautoupdate ") + QG_UPDATER_VERSION + "\n";
    text += "server " + options.serverUrl + "\n";

    const std::string& ca = options.transfer.limits.caPem;
    if (ca.empty())
    {
        text += "ca system store\n";
    }
    else
    {
        unsigned char digest[crypto_hash_sha256_BYTES];
        // The digest covers the PEM text byte for byte, so even a changed line ending gives
        // another value.
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(ca.data()), ca.size());
        char hex[2 * sizeof digest + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        text += std::string("ca sha256 ") + hex + "\n";
    }

    auto keys =
        options.requireSignature ? ParsePublicKeys(options.publicKey, nullptr) : std::nullopt;
    // Signatures not required, no parse result and an empty list all end in this same line.
    if (!keys || keys->empty())
        return text + "key none\n";
    for (const MinisignPublicKey& key : *keys)
    {
        // minisign reads the id as a little-endian number and prints it in
        // hex, as the public key file's comment shows it.
        uint64_t number = 0;
        // Runs from the last byte down, so the first ends up lowest: bytes 34 12 give 1234.
        for (size_t i = key.keyId.size(); i-- > 0;)
            number = (number << 8) | key.keyId[i];
        // Sixteen hex digits for the largest 64-bit number, plus the terminator.
        char id[17];
        std::snprintf(id, sizeof id, "%" PRIX64, number);
        text += std::string("key ") + id + "\n";
    }
    return text;
}
