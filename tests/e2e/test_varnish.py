"""A delta update through Varnish (Debian's varnishd, started by the test on
the updater's port in front of nginx on another loopback port). Varnish
answers a request for several ranges with 416 and a single range with 206:
the updater must take that as "one range at a time", not as a refusal of the
chunked form, and fetch the chunks it lacks one after another on its
kept-alive connection."""

import hashlib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import PORT, SECRET_KEY, Display, Install, Run
from nginx_support import web_root
from test_delta import PUBLISH, SELFAUTO, Nginx, program
from varnish_support import Varnish


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def payloads():
    """The bulk of version 1 and of version 2: 2 MB, then the same with one
    small change and 50 KB inserted in the middle; the chunks version 2 lacks
    come to under a tenth of its package, where the origin alone serves them."""
    rng = random.Random(7)
    old = bytearray(rng.getrandbits(8) for _ in range(2_000_000))
    new = bytearray(old)
    new[700_000:700_300] = bytes(b ^ 0x5A for b in new[700_000:700_300])
    middle = len(new) // 2
    new[middle:middle] = bytes(rng.getrandbits(8) for _ in range(50_000))
    return bytes(old), bytes(new)


def fetched(entries):
    """Body bytes of the chunked form and the package, the update's load."""
    return sum(sent for url, _, _, sent, *_ in entries
               if url.endswith(("/qglatest-linux.zck", "/qglatest-linux.gz")))


class VarnishInFront(unittest.TestCase):

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.www = web_root(self)
        old, new = payloads()
        self.v1, self.v2 = program(1, old), program(2, new)
        work = tempfile.mkdtemp(prefix="qge2e-build.")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "quorvanegamesbrowser")
        with open(exe, "wb") as f:
            f.write(self.v2)
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", "2", "--out", self.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        self.package = os.path.getsize(
            os.path.join(self.www, SELFAUTO, "2", "qglatest-linux.gz"))

    def update(self):
        """Runs the updater on an install of version 1; its output."""
        install = Install(version=None, client_version="1")
        self.addCleanup(install.close)
        with open(install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(self.v1)
        os.chmod(install.file("quorvanegamesbrowser"), 0o755)
        run = Run(install, self.display)
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(60), 0)
        out = "\n".join(run.texts())
        self.assertEqual(hashlib.sha256(install.read("quorvanegamesbrowser")).hexdigest(),
                         hashlib.sha256(self.v2).hexdigest(), out)
        started = install.started()
        self.assertTrue(started, "the main program was not started")
        self.assertEqual(started[-1].get("version"), "2")
        return out

    def test_delta_one_range_after_another_on_one_connection(self):
        # The origin alone first, on the updater's port: the same update's
        # load where several ranges come in one multipart reply.
        origin = Nginx(self.www)
        self.update()
        direct = fetched(origin.log())
        origin.close()

        origin_port = free_port()
        origin = Nginx(self.www, port=origin_port)
        self.addCleanup(origin.close)
        prefix = tempfile.mkdtemp(prefix="qge2e-varnish.")
        self.addCleanup(shutil.rmtree, prefix, True)
        cache = Varnish(prefix, PORT, origin_port)
        self.addCleanup(cache.close)
        out = self.update()
        entries = cache.log("/" + SELFAUTO)
        share = fetched(entries) / self.package
        print("behind varnish: %.3f of the package (%d requests, %d connection(s));"
              " from nginx directly: %.3f" % (share, len(entries),
                                              len({e[4] for e in entries}),
                                              direct / self.package))
        self.assertIn("Delta update: reused", out)
        self.assertNotIn("qglatest-linux.gz", [e[0].rsplit("/", 1)[-1] for e in entries], out)
        chunks = [e for e in entries if e[0].endswith(".zck") and e[1]
                  and not e[1].startswith("bytes=0-")]
        # One request for several ranges, answered 416; then one range a
        # request, all answered.
        several = [e for e in chunks if "," in e[1]]
        self.assertEqual([e[2] for e in several], [416], entries)
        singles = [e for e in chunks if "," not in e[1]]
        self.assertGreater(len(singles), 1, entries)
        self.assertEqual({e[2] for e in singles}, {206}, entries)
        # What the measurements had: the origin alone under a tenth
        # of the package; behind Varnish at most the gaps fetched along more.
        self.assertLess(direct / self.package, 0.10)
        self.assertLessEqual(share, 0.12, entries)
        # The empty 416 keeps the connection: the whole run on one.
        self.assertEqual(len({e[4] for e in entries}), 1, entries)


if __name__ == "__main__":
    unittest.main()
