"""Delta updates and resumed downloads end to end: the real updater against
nginx (Debian's nginx-light, started by the test on loopback with a
configuration and prefix of its own) serving what scripts/publish-release
wrote. Only the chunks the installed program lacks cross the wire; a server
that ignores Range, a connection dropped half-way, and a chunked form that is
tampered with or signed by another key each end in the new program or in the
old one intact, never in anything else."""

import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import FAKE_MAIN, PORT, SECRET_KEY, Display, Install, read_bytes, stop
from nginx_support import start_nginx, web_root

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "quorvanegames/selfauto"
STORE = ".qglatest-2.zck.part"
REFUSED = ".qgver-refused"  # a release signed by a key this install does not trust
FAILURE_PAUSE = 10  # the production pause after a failed update


def program(version, payload):
    """A runnable fake main program of that version, padded to a realistic
    size: an ELF file runs the same with data after it."""
    return read_bytes(FAKE_MAIN[version]) + payload


def payloads():
    """The bulk of version 1 and of version 2: 2 MB, then the same with a few
    small changes and 100 KB inserted in the middle."""
    rng = random.Random(7)
    old = bytearray(rng.getrandbits(8) for _ in range(2_000_000))
    new = bytearray(old)
    for at in (150_000, 700_000, 1_600_000):
        new[at:at + 300] = bytes(b ^ 0x5A for b in new[at:at + 300])
    middle = len(new) // 2
    new[middle:middle] = bytes(rng.getrandbits(8) for _ in range(100_000))
    return bytes(old), bytes(new)


class Nginx:
    """nginx on the updater's built-in port, serving root. extra goes into the
    server block (limits, a disabled Range)."""

    def __init__(self, root, extra="", port=PORT, listen="", http=""):
        self.prefix = tempfile.mkdtemp(prefix="qge2e-nginx.")
        self.access_log = os.path.join(self.prefix, "access.log")
        self.proc = start_nginx(self.prefix, port, "root %s;\n%s" % (root, extra), http=http,
                                log_format='$uri "$http_range" $status $body_bytes_sent $connection',
                                listen=listen)

    def log(self):
        """(uri, Range header, status, body bytes sent) for every request."""
        entries = []
        try:
            with open(self.access_log) as f:
                for line in f:
                    m = re.match(r'(\S+) "([^"]*)" (\d+) (\d+)', line)
                    if m:
                        entries.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4))))
        except FileNotFoundError:
            pass
        return entries

    def connections(self):
        """The number of TCP connections the updater's requests came over
        (the start-up probe left out)."""
        ids = set()
        try:
            with open(self.access_log) as f:
                for line in f:
                    if line.startswith("/" + SELFAUTO):
                        ids.add(line.split()[-1])
        except FileNotFoundError:
            pass
        return len(ids)

    def stop(self):
        # SIGTERM is nginx's fast shutdown: open connections are closed at once.
        stop(self.proc)

    def close(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)


def bytes_sent(entries, name):
    return sum(sent for uri, _, _, sent in entries if uri.endswith("/" + name))


def chunk_bytes(entries):
    """Body bytes sent for the chunks, the index requests left out."""
    return sum(sent for uri, rng, _, sent in entries
               if uri.endswith(".zck") and rng.startswith("bytes=") and not rng.startswith("bytes=0-"))


class DeltaEndToEnd(unittest.TestCase):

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
        # The release's own directory: what the updater reads.
        self.served = os.path.join(self.www, SELFAUTO, "2")
        self.install = Install(version=None, client_version="1")
        self.addCleanup(self.install.close)
        with open(self.install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(self.v1)
        os.chmod(self.install.file("quorvanegamesbrowser"), 0o755)

    def nginx(self, extra=""):
        server = Nginx(self.www, extra)
        self.addCleanup(server.close)
        return server

    def run_updater(self, timeout=60):
        from harness import Run
        run = Run(self.install, self.display)
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(timeout), 0)
        return run

    def output(self, run):
        return "\n".join(run.texts())

    def assert_installed(self, version):
        expected = {1: self.v1, 2: self.v2}[version]
        self.assertEqual(hashlib.sha256(self.install.read("quorvanegamesbrowser")).hexdigest(),
                         hashlib.sha256(expected).hexdigest())
        self.assertEqual(self.install.read("qgver-client.cfg").decode(), str(version))
        started = self.install.started()
        self.assertTrue(started, "the main program was not started")
        self.assertEqual(started[-1].get("version"), str(version))

    def spoil(self, name, offset_of):
        path = os.path.join(self.served, name)
        data = bytearray(read_bytes(path))
        at = offset_of(data)
        data[at] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)

    def header_size(self):
        info = subprocess.run(["zck_read_header", os.path.join(self.served, "qglatest-linux.zck")],
                              check=True, capture_output=True, text=True).stdout
        return int(re.search(r"^Header size: (\d+)$", info, re.M).group(1))

    def test_only_the_missing_chunks_cross_the_wire(self):
        server = self.nginx()
        run = self.run_updater()
        out = self.output(run)
        self.assert_installed(2)
        self.assertIn("Delta update: reused", out)
        log = server.log()
        self.assertEqual(bytes_sent(log, "qglatest-linux.gz"), 0, log)
        package = os.path.getsize(os.path.join(self.served, "qglatest-linux.gz"))
        fetched = bytes_sent(log, "qglatest-linux.zck")
        self.assertLess(fetched, package * 0.25, log)
        # nginx answered the chunks in one multipart request.
        chunk_requests = [e for e in log if e[0].endswith(".zck") and not e[1].startswith("bytes=0-")]
        self.assertEqual(len(chunk_requests), 1, log)
        # Each new connection would cost the user a round trip (and over
        # https a handshake): the run's requests share one.
        self.assertEqual(server.connections(), 1, log)
        self.assertEqual(chunk_requests[0][2], 206)
        # Nothing hidden is left but the new version's signed index, kept for
        # the next delta update.
        self.assertEqual(sorted(n for n in self.install.names() if n.startswith(".")),
                         [".quorvanegamesbrowser.zck", ".quorvanegamesbrowser.zck.minisig"])

    def test_locally_modified_program_costs_the_package_alone(self):
        # A program that compresses as real ones do, where the chunked form
        # is larger than the package; the installed one is that program
        # changed in place, every byte of its bulk. Its chunks are weighed
        # against the package before any is asked for. (A program close to
        # the new one still takes chunks: the first test above.)
        rng = random.Random(9)
        words = [bytes(rng.getrandbits(8) for _ in range(rng.randint(2, 12))) for _ in range(3000)]
        bulk = b"".join(rng.choice(words) for _ in range(400_000))[:2_000_000]
        self.v2 = program(2, bulk)
        work = tempfile.mkdtemp(prefix="qge2e-build.")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "quorvanegamesbrowser")
        with open(exe, "wb") as f:
            f.write(self.v2)
        self.www = web_root(self)
        self.served = os.path.join(self.www, SELFAUTO, "2")
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", "2", "--out", self.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        with open(self.install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(program(1, bytes(b ^ 0x5A for b in bulk)))
        server = self.nginx()
        self.run_updater()
        self.assert_installed(2)
        log = server.log()
        package = os.path.getsize(os.path.join(self.served, "qglatest-linux.gz"))
        self.assertGreater(os.path.getsize(os.path.join(self.served, "qglatest-linux.zck")),
                           package * 1.05)
        self.assertEqual(chunk_bytes(log), 0, log)
        self.assertEqual(bytes_sent(log, "qglatest-linux.gz"), package, log)
        # The version file, the signatures, the index and the package: all
        # the body bytes nginx sent for the run.
        self.assertLessEqual(sum(sent for _, _, _, sent in log), package * 1.01, log)
        self.assertEqual([n for n in self.install.names() if n.startswith(".")], [])

    def test_cache_that_sends_one_range_at_a_time(self):
        # nginx's proxy cache with the slice module, as a deployer may put one
        # in front of the release server, answers every request for several
        # ranges with the whole file.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            origin_port = s.getsockname()[1]
        origin = Nginx(self.www, port=origin_port)
        self.addCleanup(origin.close)
        cache_dir = tempfile.mkdtemp(prefix="qge2e-cache.")
        self.addCleanup(shutil.rmtree, cache_dir, True)
        cache = Nginx(self.www, """
            location / {{
                slice 1m;
                proxy_cache_key $uri$is_args$args$slice_range;
                proxy_set_header Range $slice_range;
                proxy_pass http://127.0.0.1:{o};
                proxy_cache releases;
                proxy_cache_valid 200 206 10m;
            }}""".format(o=origin_port), http="proxy_cache_path %s keys_zone=releases:1m;" % cache_dir)
        self.addCleanup(cache.close)
        out = self.output(self.run_updater())
        self.assert_installed(2)
        self.assertIn("asking for one range at a time, one after another", out)
        log = cache.log()
        self.assertEqual(bytes_sent(log, "qglatest-linux.gz"), 0, log)
        chunks = [e for e in log if e[0].endswith(".zck") and not e[1].startswith("bytes=0-")]
        # The refused request, stopped at its header (nginx logs it once it
        # notices, maybe after some of the others); then one range a request.
        refused = [e for e in chunks if e[2] == 200]
        self.assertEqual(len(refused), 1, log)
        self.assertIn(",", refused[0][1], log)
        singles = [e for e in chunks if e[2] != 200]
        self.assertGreater(len(singles), 1, log)
        for uri, rng, status, _ in singles:
            self.assertEqual(status, 206, log)
            self.assertNotIn(",", rng, log)
        # The small files and the index on one connection, which the refused
        # reply ends; then one more, kept alive from range to range.
        self.assertLessEqual(cache.connections(), 1 + 1, log)

    def test_cache_as_the_readme_advises_it_serves_a_stale_version_file_with_the_origin_down(self):
        # The README's origin and cache configurations, qgver.cfg fresh for
        # 5 s. The origin's requests per run, then a run after it has gone:
        # the copy the cache holds, stale, is what every install reads.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            origin_port = s.getsockname()[1]
        origin = Nginx(self.www, """
            location ~ ^/quorvanegames/selfauto/[0-9][^/]*/ {
                add_header Cache-Control "public, max-age=31536000, immutable";
            }
            location = /quorvanegames/selfauto/qgver.cfg {
                add_header Cache-Control "public, max-age=5";
            }
            location /quorvanegames/selfauto/ {
                add_header Cache-Control "public, max-age=60";
            }""", port=origin_port)
        self.addCleanup(origin.close)
        cache_dir = tempfile.mkdtemp(prefix="qge2e-cache.")
        self.addCleanup(shutil.rmtree, cache_dir, True)
        cache = Nginx(self.www, """
            proxy_cache releases;
            proxy_cache_lock on;
            proxy_cache_lock_age 10m;
            location ~ ^/quorvanegames/selfauto/[0-9][^/]*/ {{
                proxy_pass http://127.0.0.1:{o};
                proxy_cache_valid 404 10m;
            }}
            location = /quorvanegames/selfauto/qgver.cfg {{
                proxy_pass http://127.0.0.1:{o};
                proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
                proxy_cache_background_update on;
            }}
            location /quorvanegames/selfauto/ {{
                proxy_pass http://127.0.0.1:{o};
            }}""".format(o=origin_port),
                      http="proxy_cache_path %s keys_zone=releases:1m inactive=60d;" % cache_dir)
        self.addCleanup(cache.close)

        def version_file(log):
            return [e for e in log if e[0].endswith("/qgver.cfg")]

        self.run_updater()
        self.assert_installed(2)
        first = len(origin.log())
        # Already current, within the version file's 5 s: nothing reaches
        # the origin.
        self.run_updater()
        self.assertEqual(origin.log()[first:], [])
        print("through the cache: the origin saw %d requests for the update, %d for the "
              "run after it" % (first, len(origin.log()) - first))

        origin.stop()
        time.sleep(6)
        self.install.close()
        self.install = Install(version=None, client_version="1")
        with open(self.install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(self.v1)
        os.chmod(self.install.file("quorvanegamesbrowser"), 0o755)
        seen = len(cache.log())
        self.run_updater()
        self.assert_installed(2)
        answered = version_file(cache.log()[seen:])
        self.assertEqual([status for _, _, status, _ in answered], [200], cache.log()[seen:])

    def test_whole_package_update_keeps_its_connection_and_fetches_the_signature_beside(self):
        server = self.nginx()
        os.remove(self.install.file("quorvanegamesbrowser"))  # nothing to take chunks from
        self.run_updater()
        self.assert_installed(2)
        log = server.log()
        self.assertEqual(sorted(uri.rsplit("/", 1)[-1] for uri, _, _, _ in log if SELFAUTO in uri),
                         ["qglatest-linux.gz", "qglatest-linux.gz.minisig", "qgver.cfg"])
        # The package follows the version file on its connection; only the
        # signature, asked for while the package arrives, opens a second.
        with open(server.access_log) as f:
            used = {line.split()[0].rsplit("/", 1)[-1]: line.split()[-1]
                    for line in f if line.startswith("/" + SELFAUTO)}
        self.assertEqual(used["qglatest-linux.gz"], used["qgver.cfg"], used)
        self.assertNotEqual(used["qglatest-linux.gz.minisig"], used["qgver.cfg"], used)
        self.assertEqual(server.connections(), 2, log)

    def test_chunks_work_on_a_file_system_without_o_tmpfile(self):
        from faults_support import shim_env
        from harness import Run
        server = self.nginx()
        run = Run(self.install, self.display, env_extra=shim_env(QG_FAULT_NO_O_TMPFILE="1"))
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(60), 0)
        out = self.output(run)
        self.assert_installed(2)
        self.assertIn("Delta update: reused", out)
        self.assertEqual(bytes_sent(server.log(), "qglatest-linux.gz"), 0, out)
        # The hidden temporaries went with their use.
        self.assertEqual([n for n in self.install.names() if "scratch" in n or
                          n.endswith(".tmp")], [])

    def test_server_that_ignores_range_gets_the_whole_package_asked_for(self):
        server = self.nginx("max_ranges 0;")
        out = self.output(self.run_updater())
        self.assert_installed(2)
        self.assertIn("Delta update not possible: the server ignores Range requests", out)
        package = os.path.getsize(os.path.join(self.served, "qglatest-linux.gz"))
        self.assertEqual(bytes_sent(server.log(), "qglatest-linux.gz"), package)

    def test_connection_dropped_half_way_and_the_next_run_fetches_the_rest(self):
        # Slow enough to stop the server in the middle of the chunks.
        server = self.nginx("limit_rate 60k;")
        from harness import Run
        run = Run(self.install, self.display)
        self.addCleanup(run.kill)
        store = self.install.file(STORE)
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(store) and os.path.getsize(store) > 64 + 20_000:
                break
            time.sleep(0.02)
        server.stop()
        self.assertEqual(run.wait(60), 0)
        first = self.output(run)
        # A server gone for good is no reason to fetch the whole package.
        self.assertIn("Delta update failed", first)
        self.assert_installed(1)
        kept = os.path.getsize(store) - 64
        self.assertGreater(kept, 0)

        os.remove(self.install.file("started.log"))
        server = self.nginx()
        out = self.output(self.run_updater())
        self.assert_installed(2)
        self.assertIn("kept from an interrupted download", out)
        log = server.log()
        self.assertEqual(bytes_sent(log, "qglatest-linux.gz"), 0, log)
        rest = chunk_bytes(log)
        self.assertFalse(os.path.exists(store))

        # What a run without kept chunks fetches, for comparison: the second
        # run fetched that less what the first one kept.
        self.install = Install(version=None, client_version="1")
        self.addCleanup(self.install.close)
        with open(self.install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(self.v1)
        os.chmod(self.install.file("quorvanegamesbrowser"), 0o755)
        self.run_updater()
        self.assert_installed(2)
        whole = chunk_bytes(server.log()) - rest
        self.assertGreater(rest, 0)
        self.assertLess(rest, whole - kept + 4096, (rest, whole, kept))

    def test_spoilt_chunked_form_never_installs_and_leaves_the_old_program(self):
        cases = [
            ("tampered chunk", lambda: self.spoil(
                "qglatest-linux.zck", lambda d: self.header_size() + (len(d) - self.header_size()) // 2),
             "Delta update not possible: a chunk does not match the signed index", []),
            ("tampered index", lambda: self.spoil(
                "qglatest-linux.zck", lambda d: self.header_size() - 10),
             "Delta update not possible: index refused", []),
            # No form of such a release is taken, and the version is not tried again.
            ("signed by another key", self.sign_with_another_key,
             "Delta update refused: chunked form refused: signature was made by another key",
             [REFUSED]),
        ]
        pristine = read_bytes(os.path.join(self.served, "qglatest-linux.zck"))
        signature = read_bytes(os.path.join(self.served, "qglatest-linux.zck.minisig"))
        # Without the whole package to fall back to, the run fails.
        os.rename(os.path.join(self.served, "qglatest-linux.gz"),
                  os.path.join(self.served, "away.gz"))
        self.nginx()
        for name, spoil, reason, remembered in cases:
            with self.subTest(name):
                with open(os.path.join(self.served, "qglatest-linux.zck"), "wb") as f:
                    f.write(pristine)
                with open(os.path.join(self.served, "qglatest-linux.zck.minisig"), "wb") as f:
                    f.write(signature)
                for leftover in (STORE, REFUSED, "started.log"):
                    if os.path.exists(self.install.file(leftover)):
                        os.remove(self.install.file(leftover))
                spoil()
                started = time.time()
                out = self.output(self.run_updater(timeout=60))
                self.assertIn(reason, out)
                self.assertGreaterEqual(time.time() - started, FAILURE_PAUSE)
                self.assert_installed(1)
                self.assertEqual([n for n in self.install.names()
                                  if n.startswith(".") and n != STORE], remembered)

    def sign_with_another_key(self):
        keys = tempfile.mkdtemp(prefix="qge2e-otherkey.")
        self.addCleanup(shutil.rmtree, keys, True)
        subprocess.run(["minisign", "-G", "-W", "-p", keys + "/k.pub", "-s", keys + "/k.key"],
                       check=True, stdout=subprocess.DEVNULL)
        sig = os.path.join(self.served, "qglatest-linux.zck.minisig")
        comment = subprocess.run(["sed", "-n", "s/^trusted comment: //p", sig],
                                 check=True, capture_output=True, text=True).stdout.strip()
        header = os.path.join(keys, "header")
        with open(header, "wb") as f:
            f.write(read_bytes(os.path.join(self.served, "qglatest-linux.zck"))[:self.header_size()])
        subprocess.run(["minisign", "-S", "-s", keys + "/k.key", "-m", header, "-x", sig,
                        "-t", comment], check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main()
