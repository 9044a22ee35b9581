/* The floor for unpacking a package: zlib's inflate straight from the file to
 * a new file, with buffers as large as the updater's. With --fsync it also
 * flushes the result to disk, which the updater must do and the plain tools
 * do not.
 *
 * Usage: inflate_floor [--fsync] PACKAGE OUTPUT */
#include <zlib.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kBuffer = 256 * 1024 };

static int write_all(int fd, const unsigned char* p, size_t n)
{
    while (n > 0)
    {
        ssize_t w = write(fd, p, n);
        if (w < 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv)
{
    int sync_output = argc == 4 && strcmp(argv[1], "--fsync") == 0;
    if (argc != 3 + sync_output)
    {
        fprintf(stderr, "usage: %s [--fsync] PACKAGE OUTPUT\n", argv[0]);
        return 2;
    }
    int in = open(argv[1 + sync_output], O_RDONLY);
    int out = open(argv[2 + sync_output], O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (in < 0 || out < 0)
    {
        perror("open");
        return 2;
    }
    static unsigned char inbuf[kBuffer], outbuf[kBuffer];
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 32) != Z_OK) /* gzip or zlib header */
        return 2;
    int rc = Z_OK;
    while (rc != Z_STREAM_END)
    {
        ssize_t n = read(in, inbuf, sizeof inbuf);
        if (n <= 0)
            break;
        z.next_in = inbuf;
        z.avail_in = (uInt)n;
        do
        {
            z.next_out = outbuf;
            z.avail_out = sizeof outbuf;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            {
                fprintf(stderr, "inflate: %s\n", z.msg ? z.msg : "error");
                return 1;
            }
            if (write_all(out, outbuf, sizeof outbuf - z.avail_out) != 0)
            {
                perror("write");
                return 1;
            }
        } while (z.avail_out == 0 && rc != Z_STREAM_END);
    }
    inflateEnd(&z);
    if (sync_output && fsync(out) != 0)
    {
        perror("fsync");
        return 1;
    }
    if (close(out) != 0 || rc != Z_STREAM_END)
        return 1;
    return 0;
}
