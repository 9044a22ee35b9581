/*
 * Builds chunk lookup keys and computes SHA-256 through a reusable libcrypto context, holding back
 * any error until finish() turns it into zeros.
 */
#include "ways/chunk.h"

#include <openssl/evp.h>

std::string ChunkKey(const Digest& plain, uint64_t size)
{
    // The digest is 32 raw bytes, zeros included, so the decimal size always starts at byte 32.
    return std::string(plain.begin(), plain.end()) + std::to_string(size);
}

Sha256::Sha256() : context(EVP_MD_CTX_new())
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context);
}

void Sha256::reset()
{
    failed = !context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
}

void Sha256::update(const void* data, size_t size)
{
    if (!failed && EVP_DigestUpdate(context, data, size) != 1)
        failed = true;
}

Digest Sha256::finish()
{
    Digest d{};
    unsigned length = 0;
    if (failed || EVP_DigestFinal_ex(context, d.data(), &length) != 1 || length != d.size())
        d.fill(0);
    // The context is finalised: until reset(), update() does nothing and another finish() returns
    // zeros.
    failed = true;
    return d;
}

Digest Sha256Of(const void* data, size_t size)
{
    Sha256 h;
    h.update(data, size);
    return h.finish();
}
