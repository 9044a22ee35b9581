"""Connections over https end to end: the updater built for
https://127.0.0.1:<port> with a CA of the tests' own (built in through the
deployer's CA setting) against nginx with a certificate that CA signed. Over
HTTP/2, as CDNs serve, each kind of run uses one connection, its requests
streams on it; over HTTP/1.1 a run keeps to two. nginx's access log says which
connection and protocol every request came over."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import PORT, SECRET_KEY, Display, Install, Run, stop
from nginx_support import start_nginx
from test_delta import payloads, program

UPDATER = os.environ["QG_UPDATER_HTTPS"]
CA = os.environ["QG_E2E_CA"]
CA_KEY = os.environ["QG_E2E_CA_KEY"]
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "/quorvanegames/selfauto/"

LOG_FORMAT = ('$request_uri "$http_range" $status $connection $server_protocol $msec'
              ' $request_time')
LOG_LINE = re.compile(r'(\S+) "([^"]*)" (\d+) (\d+) (\S+) ([\d.]+) ([\d.]+)$')


def server_certificate(directory):
    """A key and a certificate for 127.0.0.1 signed by the tests' CA, as a
    deployer's server holds them."""
    key, csr, cert, ext = (os.path.join(directory, n)
                           for n in ("server.key", "server.csr", "server.pem", "ext.cnf"))
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", CA, "-CAkey", CA_KEY,
                    "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "1",
                    "-extfile", ext, "-out", cert], **quiet)
    return cert, key


class HttpsNginx:
    """nginx on the updater's port over TLS, HTTP/2 when http2 is set; extra
    goes into the server block."""

    def __init__(self, root, cert, key, http2, extra=""):
        self.prefix = tempfile.mkdtemp(prefix="qge2e-nginx.")
        self.access_log = os.path.join(self.prefix, "access.log")
        self.proc = start_nginx(
            self.prefix, PORT,
            "root %s;\nssl_certificate %s;\nssl_certificate_key %s;\n%s" % (root, cert, key, extra),
            log_format=LOG_FORMAT, listen="ssl http2" if http2 else "ssl")

    def entries(self):
        """(uri, Range, status, connection, protocol, start, end) of the
        updater's requests, the times in seconds."""
        out = []
        try:
            with open(self.access_log) as f:
                for line in f:
                    m = LOG_LINE.match(line.strip())
                    if m and m.group(1).startswith(SELFAUTO):
                        end = float(m.group(6))
                        out.append((m.group(1), m.group(2), int(m.group(3)), m.group(4),
                                    m.group(5), end - float(m.group(7)), end))
        except FileNotFoundError:
            pass
        return out

    def settled_entries(self):
        """The log once nginx has written the last request's line: it logs a
        request when it is over, which for a stream the updater reset may be
        a moment after the updater has gone."""
        entries, since = self.entries(), time.time()
        deadline = since + 3
        while time.time() < deadline:
            time.sleep(0.1)
            now = self.entries()
            if now != entries:
                entries, since = now, time.time()
            elif time.time() - since >= 0.3:
                break
        return entries

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.prefix, ignore_errors=True)


def name_of(uri):
    return uri.rsplit("/", 1)[-1]


def chunk_requests(entries):
    """Requests for chunks of the chunked form, its index left out."""
    return [e for e in entries if name_of(e[0]) == "qglatest-linux.zck"
            and not e[1].startswith("bytes=0-")]


class HttpsConnections(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        cls.addClassCleanup(cls.display.close)
        work = tempfile.mkdtemp(prefix="qge2e-h2.")
        cls.addClassCleanup(shutil.rmtree, work, True)
        cls.www = os.path.join(work, "www")
        os.makedirs(cls.www)
        os.chmod(work, 0o755)
        os.chmod(cls.www, 0o755)
        old, new = payloads()
        cls.v1, cls.v2 = program(1, old), program(2, new)
        exe = os.path.join(work, "quorvanegamesbrowser")
        with open(exe, "wb") as f:
            f.write(cls.v2)
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", "2", "--out", cls.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        tls = os.path.join(work, "tls")
        os.makedirs(tls)
        cls.cert, cls.key = server_certificate(tls)

    def install(self, version):
        """An install holding the build of that version (None: no program at
        all, so nothing to take chunks from) and recording it."""
        install = Install(version=None, client_version=str(version or 1))
        self.addCleanup(install.close)
        if version is not None:
            with open(install.file("quorvanegamesbrowser"), "wb") as f:
                f.write({1: self.v1, 2: self.v2}[version])
            os.chmod(install.file("quorvanegamesbrowser"), 0o755)
        return install

    def update(self, install, http2, extra=""):
        """One run against a fresh nginx: the updater's output and nginx's
        entries for it."""
        server = HttpsNginx(self.www, self.cert, self.key, http2, extra)
        try:
            run = Run(install, self.display, updater=UPDATER)
            self.addCleanup(run.kill)
            self.assertEqual(run.wait(60), 0)
            return "\n".join(run.texts()), server.settled_entries()
        finally:
            server.close()

    def assert_installed(self, install, version, out):
        expected = {1: self.v1, 2: self.v2}[version]
        self.assertIn("quorvanegamesbrowser", install.names(), out)
        self.assertEqual(hashlib.sha256(install.read("quorvanegamesbrowser")).hexdigest(),
                         hashlib.sha256(expected).hexdigest(), out)
        self.assertEqual(install.read("qgver-client.cfg").decode(), str(version), out)
        started = install.started()
        self.assertTrue(started, "the main program was not started\n" + out)
        self.assertEqual(started[-1].get("version"), str(version), out)

    # What each kind of run must have asked for, so that its counts are those
    # of that kind of run and not of some fallback.
    def check_current(self, out, entries):
        self.assertEqual([(name_of(e[0]), e[2]) for e in entries], [("qgver.cfg", 200)], out)

    def check_whole(self, out, entries):
        self.assertEqual(sorted(name_of(e[0]) for e in entries),
                         ["qglatest-linux.gz", "qglatest-linux.gz.minisig", "qgver.cfg"], out)

    def check_delta(self, out, entries):
        self.assertIn("Delta update: reused", out)
        self.assertNotIn("qglatest-linux.gz", [name_of(e[0]) for e in entries], out)
        chunks = chunk_requests(entries)
        self.assertTrue(chunks, out)
        self.assertEqual({e[2] for e in chunks}, {206}, entries)

    def check_one_range_at_a_time(self, out, entries):
        self.assertIn("Delta update: reused", out)
        self.assertIn("asking for one range at a time", out)
        self.assertNotIn("qglatest-linux.gz", [name_of(e[0]) for e in entries], out)
        chunks = chunk_requests(entries)
        # The request for several ranges, answered with the whole file and
        # given up at its header; then single ranges, more than one.
        refused = [e for e in chunks if e[2] == 200]
        self.assertEqual(len(refused), 1, entries)
        self.assertIn(",", refused[0][1], entries)
        singles = [e for e in chunks if e[2] != 200]
        self.assertGreater(len(singles), 1, entries)
        for e in singles:
            self.assertEqual(e[2], 206, entries)
            self.assertNotIn(",", e[1], entries)
        # Streams side by side: each sent at a limited rate (see the run),
        # some are under way at the same time, well past the log's
        # millisecond steps.
        spans = sorted((e[5], e[6]) for e in singles)
        self.assertTrue(any(b[0] < a[1] - 0.05 for a, b in zip(spans, spans[1:])), entries)

    def test_http2_run_uses_one_connection(self):
        runs = [
            ("already current", 2, 2, "", self.check_current),
            ("whole package", None, 2, "", self.check_whole),
            ("delta", 1, 2, "", self.check_delta),
            # A multi-range request is answered with the whole file; each
            # reply is sent at 100 KB/s, so that requests under way together
            # show in the log.
            ("one range at a time", 1, 2, "max_ranges 1; limit_rate 100k;",
             self.check_one_range_at_a_time),
        ]
        for name, installed, result, extra, check in runs:
            with self.subTest(name):
                install = self.install(installed)
                out, entries = self.update(install, http2=True, extra=extra)
                connections = {e[3] for e in entries}
                protocols = sorted({e[4] for e in entries})
                print("%s: %d requests, %d connections, %s"
                      % (name, len(entries), len(connections), ", ".join(protocols)))
                self.assert_installed(install, result, out)
                check(out, entries)
                self.assertEqual(protocols, ["HTTP/2.0"], entries)
                # Every further connection is one more TLS handshake, round
                # trips the user waits for; requests in flight together are
                # streams on the one.
                self.assertEqual(len(connections), 1, entries)

    def test_http2_package_is_asked_for_once_its_signature_came(self):
        # libcurl reads a paused HTTP/2 stream on into its own buffers, up to
        # the stream's window: a package waiting beside a slow signature would
        # sit there by the tens of MiB. Over HTTP/2 the signature comes first,
        # on the same connection.
        install = self.install(None)
        out, entries = self.update(install, http2=True,
                                   extra="location ~ \\.minisig$ { limit_rate 100; }")
        self.assert_installed(install, 2, out)
        self.check_whole(out, entries)
        self.assertEqual({e[4] for e in entries}, {"HTTP/2.0"}, entries)
        self.assertEqual(len({e[3] for e in entries}), 1, entries)
        span = {name_of(e[0]): (e[5], e[6]) for e in entries}
        signature, package = span["qglatest-linux.gz.minisig"], span["qglatest-linux.gz"]
        # Slowed to seconds, so that a package asked for beside it would have
        # started long before its end.
        self.assertGreater(signature[1] - signature[0], 1.0, entries)
        # nginx's times are in milliseconds.
        self.assertGreaterEqual(package[0], signature[1] - 0.002, entries)

    def test_http1_package_update_uses_at_most_two_connections(self):
        # Without HTTP/2 a request in flight beside another needs a
        # connection of its own: the signature beside the package.
        install = self.install(None)
        out, entries = self.update(install, http2=False)
        connections = {e[3] for e in entries}
        print("whole package over HTTP/1.1: %d requests, %d connections"
              % (len(entries), len(connections)))
        self.assert_installed(install, 2, out)
        self.check_whole(out, entries)
        self.assertEqual({e[4] for e in entries}, {"HTTP/1.1"}, entries)
        self.assertLessEqual(len(connections), 2, entries)


if __name__ == "__main__":
    unittest.main()
