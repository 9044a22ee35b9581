"""Releases published while users update, end to end with real servers: an
nginx caching proxy (the way a CDN sits in front of a server) in front of an
nginx origin, and a release published in the middle of a slow update through
the shaping relay. No run fails, and each installs one release whole."""

import hashlib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import FAKE_MAIN, PORT, SECRET_KEY, Display, Install, Run, read_bytes, stop, wait_for
from nginx_support import start_nginx, web_root

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
RELAY = os.path.join(REPO, "bench", "shaped_relay.py")
SELFAUTO = "quorvanegames/selfauto"
# How long the caching proxy keeps the version file.
VERSION_TTL = 5
FIXED = ["qglatest-linux.gz", "qglatest-linux.gz.minisig", "qglatest-linux.zck",
         "qglatest-linux.zck.minisig"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build(version, seed):
    """A runnable fake main program padded to 2 MB; each seed a different
    build, each an edit of the one before as real builds are."""
    rng = random.Random(7)
    payload = bytearray(rng.getrandbits(8) for _ in range(2_000_000))
    rng = random.Random(seed)
    for _ in range(seed):
        at = rng.randrange(len(payload) - 100_000)
        payload[at:at] = bytes(rng.getrandbits(8) for _ in range(50_000))
    return read_bytes(FAKE_MAIN[version]) + bytes(payload)


class Nginx:
    """nginx on 127.0.0.1:port; http_extra goes into the http block, server
    into the server block."""

    def __init__(self, port, server, http_extra=""):
        self.port = port
        self.prefix = tempfile.mkdtemp(prefix="qge2e-nginx.")
        try:
            self.proc = start_nginx(self.prefix, port, server, http=http_extra,
                                    log_format="$uri $status $body_bytes_sent $upstream_cache_status")
        except RuntimeError:
            shutil.rmtree(self.prefix, ignore_errors=True)
            raise

    def log(self):
        try:
            with open(os.path.join(self.prefix, "access.log")) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.prefix, ignore_errors=True)


class ReleaseEndToEnd(unittest.TestCase):

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.www = web_root(self)
        self.work = tempfile.mkdtemp(prefix="qge2e-build.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.builds = {}

    def publish(self, version, program):
        exe = os.path.join(self.work, "build%s" % version)
        with open(exe, "wb") as f:
            f.write(program)
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", version, "--out", self.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        self.builds[version] = program

    def origin(self, port):
        server = Nginx(port, "root %s;" % self.www)
        self.addCleanup(server.close)
        return server

    def install_of(self, version):
        """An install holding the build of that version, or none at all."""
        install = Install(version=None, client_version=version)
        self.addCleanup(install.close)
        if version is not None:
            with open(install.file("quorvanegamesbrowser"), "wb") as f:
                f.write(self.builds[version])
            os.chmod(install.file("quorvanegamesbrowser"), 0o755)
        return install

    def run_updater(self, install, timeout=90):
        run = Run(install, self.display)
        self.addCleanup(run.kill)
        start = time.monotonic()
        self.assertEqual(run.wait(timeout), 0)
        return run, time.monotonic() - start

    def assert_whole_release(self, install, run, versions):
        """The install holds exactly one published build, of one of versions,
        and records that version; no failure was shown."""
        out = "\n".join(run.texts())
        self.assertNotIn("Update Failure", out)
        recorded = install.read("qgver-client.cfg").decode()
        self.assertIn(recorded, versions, out)
        self.assertEqual(hashlib.sha256(install.read("quorvanegamesbrowser")).hexdigest(),
                         hashlib.sha256(self.builds[recorded]).hexdigest(),
                         "the program is not the whole release %s\n%s" % (recorded, out))
        self.assertTrue(install.started(), "the main program was not started")
        return recorded

    def test_new_release_behind_a_cache_that_holds_the_old_files(self):
        self.publish("1", build(1, 1))
        origin_port = free_port()
        self.origin(origin_port)
        # As a deployer runs it: files kept for 10 minutes, the version file
        # for a few seconds, client headers (Cache-Control included) not
        # obeyed, as a CDN may not.
        cache_dir = os.path.join(self.work, "cache")
        proxy = Nginx(PORT, """
        location / {{
            proxy_pass http://127.0.0.1:{o};
            proxy_cache releases;
            proxy_cache_valid 200 10m;
        }}
        location = /{s}/qgver.cfg {{
            proxy_pass http://127.0.0.1:{o};
            proxy_cache releases;
            proxy_cache_valid 200 {ttl}s;
        }}""".format(o=origin_port, s=SELFAUTO, ttl=VERSION_TTL),
            "proxy_cache_path %s keys_zone=releases:1m;" % cache_dir)
        self.addCleanup(proxy.close)
        # Users of release 1 have filled the cache with its fixed names and
        # its version file.
        for name in FIXED + ["qgver.cfg"]:
            subprocess.run(["curl", "-sf", "-o", "/dev/null",
                            "http://127.0.0.1:%d/%s/%s" % (PORT, SELFAUTO, name)], check=True)

        self.publish("2", build(2, 2))
        published = time.monotonic()
        stale = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/%s/qglatest-linux.gz.minisig"
                                % (PORT, SELFAUTO)], check=True, capture_output=True, text=True)
        self.assertIn("version=1 ", stale.stdout, "the cache should still hold release 1's files")
        # nginx logs a request just after answering it.
        warmed = len(FIXED) + 2
        self.assertTrue(wait_for(lambda: len(proxy.log()) >= warmed, 5))

        # Until the cache lets go of the old version file, users stay on
        # release 1 (nothing fails); then they get release 2 whole, by the
        # delta and by the whole package.
        for installed in ("1", None):
            install = self.install_of(installed)
            run, took = self.run_updater(install)
            recorded = self.assert_whole_release(install, run, ("1", "2"))
            print("behind the cache, %.1f s after the publish, from %s: release %s in %.1f s"
                  % (time.monotonic() - published, installed or "nothing", recorded, took))
            if time.monotonic() - published > VERSION_TTL + 0.5:
                self.assertEqual(recorded, "2")
        time.sleep(max(0, published + VERSION_TTL + 0.5 - time.monotonic()))
        for installed in ("1", None):
            install = self.install_of(installed)
            run, took = self.run_updater(install)
            self.assertEqual(self.assert_whole_release(install, run, ("2",)), "2")
        # The updaters asked for nothing under a fixed name but the version
        # file: the cache's old copies were never in their way.
        asked = [entry[0] for entry in proxy.log()[warmed:]]
        self.assertEqual([uri for uri in asked if uri in ["/%s/%s" % (SELFAUTO, n) for n in FIXED]],
                         [])

    def test_release_published_in_the_middle_of_a_slow_update(self):
        self.publish("1", build(1, 1))
        self.publish("2", build(2, 2))
        origin_port = free_port()
        origin = self.origin(origin_port)
        # A long link: every request reaches the server seconds after the
        # answer to the one before it, time enough to publish in between.
        # The next release goes out as soon as the signature has been served,
        # before the package (or the chunked form's index and chunks) is
        # asked for.
        for installed in ("1", None):
            with self.subTest(installed=installed or "nothing"):
                relay = subprocess.Popen(
                    ["python3", RELAY, "--listen", str(PORT), "--to", str(origin_port),
                     "--rate-mbit", "8", "--rtt-ms", "1500", "--lifetime", "120"],
                    stdout=subprocess.PIPE, text=True)
                self.assertTrue(relay.stdout.readline().startswith("PORT"))
                try:
                    offered = max(self.builds, key=float)
                    install = self.install_of(installed)
                    signatures = sum(1 for e in origin.log() if e[0].endswith(".minisig"))
                    run = Run(install, self.display)
                    self.addCleanup(run.kill)
                    self.assertTrue(wait_for(lambda: sum(
                        1 for e in origin.log() if e[0].endswith(".minisig")) > signatures, 60))
                    self.assertIsNone(run.proc.poll(), "the update was over before the publish")
                    version = str(int(offered) + 1)
                    self.publish(version, build(2, int(version)))
                    self.assertEqual(run.wait(90), 0)
                    # The release it set out to install, whole.
                    recorded = self.assert_whole_release(install, run, (offered,))
                    print("publish during a slow update from %s: release %s"
                          % (installed or "nothing", recorded))
                finally:
                    stop(relay)


if __name__ == "__main__":
    unittest.main()
