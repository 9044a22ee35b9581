/* What checking a package's signature costs beyond the fixed work: one pass
 * of libsodium's BLAKE2b-512 over the file, as the updater makes it.
 *
 * Usage: hash_floor PACKAGE */
#include <sodium.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || sodium_init() < 0)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
    {
        perror("open");
        return 2;
    }
    static unsigned char buf[64 * 1024];
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_state state;
    crypto_generichash_init(&state, NULL, 0, sizeof hash);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        crypto_generichash_update(&state, buf, (unsigned long long)n);
    crypto_generichash_final(&state, hash, sizeof hash);
    close(fd);
    if (n < 0)
        return 1;
    for (size_t i = 0; i < 4; ++i)
        printf("%02x", hash[i]);
    printf("\n");
    return 0;
}
