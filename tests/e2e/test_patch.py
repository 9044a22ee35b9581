"""Patch updates end to end: the real updater against nginx serving what
scripts/publish-release wrote for two real builds of a small C program,
compiled here a few lines apart, so that code and addresses shift as they do
between releases. Only the patch and its signature cross the wire; without a
patch, with a program changed locally, or with a patch spoilt on the server,
the updater says so in one line and takes the chunked form or the package."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SECRET_KEY, Display, Install, Run, read_bytes
from nginx_support import web_root
from test_delta import Nginx, bytes_sent

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "quorvanegames/selfauto"

# The main program's two builds. Both write "started.log" as the tests' fake
# main program does; the second has a few more lines, which move everything
# the linker places after them.
SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned long checksum(const char *text)
{
    unsigned long sum = 5381;
    while (*text)
        sum = sum * 33 + (unsigned char)*text++;
    return sum;
}
#ifdef SECOND_BUILD
static int greet(const char *who)
{
    char line[64];
    snprintf(line, sizeof line, "hello, %s", who);
    return (int)(checksum(line) % 7);
}
#endif

int main(int argc, char **argv)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    FILE *log = fopen("started.log", "a");
    if (!log)
        return 1;
    fprintf(log, "version=%s started=%lld%09ld sum=%lu\n", VERSION, (long long)now.tv_sec,
            now.tv_nsec, checksum(argc > 1 ? argv[1] : "none"));
#ifdef SECOND_BUILD
    if (argc > 2)
        fprintf(log, "greeting=%d\n", greet(argv[2]));
#endif
    fclose(log);
    return 0;
}
"""


def build(work, version):
    """The program of that version: statically linked, so that it is as large
    as a real one and the C library moves with the code."""
    source = os.path.join(work, "main.c")
    with open(source, "w") as f:
        f.write(SOURCE)
    out = os.path.join(work, "main-v%d" % version)
    flags = ["-DVERSION=\"%d\"" % version] + (["-DSECOND_BUILD"] if version == 2 else [])
    subprocess.run(["cc", "-O2", "-static", "-o", out, source] + flags, check=True)
    return read_bytes(out)


class PatchEndToEnd(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qge2e-patchbuild.")
        cls.v1, cls.v2 = build(cls.work, 1), build(cls.work, 2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.www = web_root(self)
        for version, program in ((1, self.v1), (2, self.v2)):
            exe = os.path.join(self.work, "quorvanegamesbrowser")
            with open(exe, "wb") as f:
                f.write(program)
            subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", str(version),
                            "--out", self.www, exe], check=True, stdout=subprocess.DEVNULL)
        self.served = os.path.join(self.www, SELFAUTO, "2")
        self.install = Install(version=None, client_version="1")
        self.addCleanup(self.install.close)
        self.put_installed(self.v1)
        self.server = Nginx(self.www)
        self.addCleanup(self.server.close)

    def put_installed(self, program):
        with open(self.install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(program)
        os.chmod(self.install.file("quorvanegamesbrowser"), 0o755)

    def run_updater(self):
        run = Run(self.install, self.display)
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(60), 0)
        return "\n".join(run.texts())

    def assert_installed_v2(self):
        self.assertEqual(hashlib.sha256(self.install.read("quorvanegamesbrowser")).hexdigest(),
                         hashlib.sha256(self.v2).hexdigest())
        self.assertEqual(self.install.read("qgver-client.cfg").decode(), "2")
        started = self.install.started()
        self.assertTrue(started, "the new program was not started")
        self.assertEqual(started[-1].get("version"), "2")

    def package_size(self):
        return os.path.getsize(os.path.join(self.served, "qglatest-linux.gz"))

    def test_only_the_patch_crosses_the_wire(self):
        out = self.run_updater()
        self.assert_installed_v2()
        self.assertNotIn("No patch update", out)
        log = self.server.log()
        patch = os.path.getsize(os.path.join(self.served, "from-1.zst"))
        self.assertEqual(bytes_sent(log, "from-1.zst"), patch, log)
        self.assertEqual(bytes_sent(log, "qglatest-linux.gz"), 0, log)
        self.assertEqual(bytes_sent(log, "qglatest-linux.zck"), 0, log)
        fetched = sum(sent for uri, _, _, sent in log if not uri.endswith("qgver.cfg"))
        # A recompile a few lines apart: a small part of the package.
        self.assertLess(fetched, 0.35 * self.package_size(), log)
        note = "patch update: %d bytes fetched, package %d bytes (%.3f)" % (
            fetched, self.package_size(), fetched / self.package_size())
        print(note)
        # Nothing of the patch is left behind.
        self.assertEqual([n for n in self.install.names() if n.startswith(".") and "zck" not in n],
                         [])

    def test_unusable_patches_fall_back_with_one_line(self):
        patch_path = os.path.join(self.served, "from-1.zst")
        pristine = read_bytes(patch_path)

        def spoil():
            data = bytearray(pristine)
            data[len(data) // 2] ^= 0x40
            with open(patch_path, "wb") as f:
                f.write(data)

        def no_patch():
            os.remove(patch_path)
            os.remove(patch_path + ".minisig")

        cases = [
            ("program changed locally", lambda: self.put_installed(self.v1 + b"patched by hand"),
             "is not the one from-1.zst applies to"),
            ("patch spoilt on the server", spoil, "the patch"),
            ("no patch from the installed version", no_patch, "the server has no from-1.zst"),
        ]
        for name, arrange, said in cases:
            with self.subTest(name):
                self.install = Install(version=None, client_version="1")
                self.addCleanup(self.install.close)
                self.put_installed(self.v1)
                open(self.server.access_log, "w").close()
                arrange()
                out = self.run_updater()
                self.assert_installed_v2()
                lines = [line for line in out.splitlines() if "No patch update: " in line]
                self.assertEqual(len(lines), 1, out)
                self.assertIn(said, lines[0])
                log = self.server.log()
                # The chunked form or the package brought the program instead.
                self.assertGreater(bytes_sent(log, "qglatest-linux.zck") +
                                   bytes_sent(log, "qglatest-linux.gz"), 0, log)


if __name__ == "__main__":
    unittest.main()
