"""Interrupted transfers end to end: the real updater against nginx, reached
through a relay on the updater's port that cuts a reply, trickles it or stands
for a link gone down. A drop is retried in the same run for a few percent more
bytes, the signature's as the package's; a killed run and a refused resume
lose nothing; a trickle is given up and the old program starts well within
150 s. Each case prints the bytes nginx sent (its access log), the bytes that
crossed the relay, and the times."""

import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import FAKE_MAIN, PORT, SECRET_KEY, Display, Install, Run, read_bytes
from nginx_support import web_root
from test_delta import PUBLISH, SELFAUTO, Nginx, bytes_sent, payloads, program

PACKAGE = "qglatest-linux.gz"
FAILURE_PAUSE = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards the updater's port to nginx. For the first reply to a request
    for `name`: "cut" closes it after `limit` bytes (0: before any), and with
    for_good takes the link down for good: every connection, the idle ones
    too, and every later one is reset; with down_for, for that many seconds
    only. With `after`, the cut waits until the reply to a request for that
    name has crossed whole. "trickle", for every reply for it, passes the
    header and the first body bytes that come with it at once (the updater
    keeps a reply's bytes from the first of its body on), then 16 bytes every
    5 s. "silence": once the reply for `name` has crossed whole, nothing more
    comes back on any connection (the requests still reach nginx, which logs
    them), from silent_since on. crossed counts the reply bytes passed on for
    `name`."""

    def __init__(self, upstream, name, mode=None, limit=0, for_good=False, skip=0,
                 down_for=0, after=None):
        self.upstream, self.name, self.mode = upstream, name, mode
        self.skip = skip  # replies for name passed on untouched first
        self.limit = limit
        self.down_for = float("inf") if for_good else down_for
        self.after = after
        self.whole = set()  # names whose reply has crossed whole
        self.silent_since = None
        self.fired = False
        self.down_until = 0
        self.clients = set()  # the updater's open connections
        self.crossed = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", PORT))
        self.sock.listen(16)
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    @staticmethod
    def _reset(s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()

    def _decide(self, path):
        """Whether the reply to a request for path is the one to spoil."""
        with self.lock:
            # A trickle is the link's speed: every reply for name has it.
            act = path.endswith("/" + self.name) and self.mode and \
                (not self.fired or self.mode == "trickle")
            if act and self.skip > 0:
                self.skip -= 1
                act = False
            elif act:
                self.fired = True
        return act

    def _serve(self, client):
        if time.time() < self.down_until:
            self._reset(client)
            return
        with self.lock:
            self.clients.add(client)
        up = socket.socket()
        # Small buffers: nginx's count of bytes sent stays near what crossed.
        up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        up.connect(("127.0.0.1", self.upstream))
        # The updater keeps its connection for the next request: each request
        # line seen on the way up says which reply comes down next.
        # opening: the reply's header and a first body byte are not through
        # yet; head holds what of them has been.
        # reply and left: the reply's header until it is whole, then how
        # much of its body is still to come.
        state = {"path": "", "act": False, "passed": 0, "opening": False, "head": b"",
                 "reply": b"", "left": None}

        def upwards():
            try:
                while True:
                    data = client.recv(4096)
                    if not data:
                        break
                    if data.startswith(b"GET "):
                        path = data.split(b" ", 2)[1].decode()
                        # Before the request goes on: every byte of its reply
                        # is then read under the new state.
                        state.update(path=path, act=self._decide(path), passed=0,
                                     opening=True, head=b"", reply=b"", left=None)
                    up.sendall(data)
            except OSError:
                pass
            try:
                up.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=upwards, daemon=True).start()
        try:
            while True:
                act = state["act"]
                trickle = act and self.mode == "trickle" and not state["opening"]
                want = 16 if trickle else 16 * 1024
                if act and self.mode == "cut":
                    # At least a byte: a cut before any waits for the reply.
                    want = max(1, min(want, self.limit - state["passed"]))
                data = up.recv(want)
                if not data:
                    break
                # Looked at again: on a new connection the request line may
                # have gone up only while this waited for the reply.
                act, mine = state["act"], state["path"].endswith("/" + self.name)
                cut = act and self.mode == "cut"
                if cut:
                    data = data[:max(0, self.limit - state["passed"])]
                if self.mode == "silence" and self.name in self.whole:
                    while not self.closing:
                        time.sleep(0.1)
                    break
                if state["opening"]:
                    state["head"] = (state["head"] + data)[:65536]
                    end = state["head"].find(b"\r\n\r\n")
                    state["opening"] = end < 0 or len(state["head"]) <= end + 4
                client.sendall(data)
                self._account(state, data)
                state["passed"] += len(data)
                if mine:
                    self.crossed += len(data)
                if cut and state["passed"] >= self.limit:
                    if self.after:
                        deadline = time.time() + 60
                        while self.after not in self.whole and time.time() < deadline:
                            time.sleep(0.01)
                    # Closed, not reset: a reset would also throw away what
                    # the updater's socket holds unread.
                    if self.down_for:
                        # A link gone down takes every connection with it,
                        # the idle ones kept for the next request too.
                        self.down_until = time.time() + self.down_for
                        with self.lock:
                            others = list(self.clients)
                        for other in others:
                            try:
                                other.shutdown(socket.SHUT_RDWR)
                            except OSError:
                                pass
                    client.shutdown(socket.SHUT_RDWR)
                    client.close()
                    up.close()
                    return
                if trickle:
                    time.sleep(5)
        except OSError:
            pass
        with self.lock:
            self.clients.discard(client)
        client.close()
        up.close()

    def _account(self, state, data):
        """Notes, by its Content-Length, when a reply has crossed whole."""
        if state["left"] is None:
            state["reply"] += data
            end = state["reply"].find(b"\r\n\r\n")
            if end < 0:
                return
            length = re.search(rb"(?im)^content-length:\s*(\d+)", state["reply"][:end])
            state["left"] = (int(length.group(1)) if length else 0) - \
                (len(state["reply"]) - end - 4)
        else:
            state["left"] -= len(data)
        if state["left"] <= 0:
            with self.lock:
                self.whole.add(state["path"].rsplit("/", 1)[-1])
                if self.mode == "silence" and self.name in self.whole and not self.silent_since:
                    self.silent_since = time.time()

    def close(self):
        self.closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class InterruptedEndToEnd(unittest.TestCase):

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
    def publish(self, exe_bytes):
        self.www = web_root(self)
        self.served = os.path.join(self.www, SELFAUTO)
        work = tempfile.mkdtemp(prefix="qge2e-build.")
        self.addCleanup(shutil.rmtree, work, True)
        exe = os.path.join(work, "quorvanegamesbrowser")
        with open(exe, "wb") as f:
            f.write(exe_bytes)
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", "2", "--out", self.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        return os.path.getsize(os.path.join(self.served, PACKAGE))

    def make_install(self, installed):
        install = Install(version=None, client_version="1")
        self.addCleanup(install.close)
        with open(install.file("quorvanegamesbrowser"), "wb") as f:
            f.write(installed)
        os.chmod(install.file("quorvanegamesbrowser"), 0o755)
        return install

    def nginx(self, extra="", port=PORT):
        # A small send buffer: nginx's count of bytes sent stays near what
        # the relay passed on.
        server = Nginx(self.www, extra, port=port, listen="sndbuf=32k")
        self.addCleanup(server.close)
        return server

    def relay(self, upstream, name, **kwargs):
        r = Relay(upstream, name, **kwargs)
        self.addCleanup(r.close)
        return r

    def run_updater(self, install, timeout=200):
        run = Run(install, self.display)
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(timeout), 0)
        return run

    def started_after(self, install, run):
        """Seconds from the updater's start to the main program's."""
        started = install.started()
        self.assertTrue(started, "the main program was not started")
        return int(started[-1]["started_ns"]) / 1e9 - run.started, started[-1]["version"]

    @staticmethod
    def say(text):
        sys.stderr.write("\n[measured] " + text + "\n")

    def big_program(self):
        # Incompressible, so the package is as large as the program: 6 MB.
        return program(2, random.Random(5).randbytes(6_000_000))

    def test_drop_at_60_percent_is_retried_in_the_same_run_on_both_paths(self):
        old, new = payloads()
        cases = [("package", self.big_program(), read_bytes(FAKE_MAIN[1]), PACKAGE),
                 ("delta", program(2, new), program(1, old), "qglatest-linux.zck")]
        for name, exe, installed, resource in cases:
            with self.subTest(name):
                self.publish(exe)
                port = free_port()
                clean_server = self.nginx(port=port)
                clean_relay = self.relay(port, resource)
                install = self.make_install(installed)
                self.run_updater(install)
                clean = bytes_sent(clean_server.log(), resource)
                clean_crossed = clean_relay.crossed
                # The package's one reply, or the chunks' after the index.
                last_reply = [e for e in clean_server.log() if e[0].endswith(resource)][-1][3]
                clean_relay.close()
                clean_server.close()

                server = self.nginx(port=port)
                relay = self.relay(port, resource, mode="cut", limit=int(last_reply * 0.6),
                                   skip=0 if name == "package" else 1)
                install = self.make_install(installed)
                run = self.run_updater(install)
                out = "\n".join(run.texts())
                took, version = self.started_after(install, run)
                self.assertEqual(version, "2", out)
                self.assertIn("The transfer broke off", out)
                got = bytes_sent(server.log(), resource)
                self.say("drop at 60%%, %s path: nginx sent %d bytes (clean run %d, %.3fx); "
                         "relay passed %d (clean %d, %.3fx); main program started after %.1f s"
                         % (name, got, clean, got / clean, relay.crossed, clean_crossed,
                            relay.crossed / clean_crossed, took))
                self.assertEqual(bytes_sent(server.log(), PACKAGE) if name == "delta" else 0, 0)
                self.assertLessEqual(relay.crossed, clean_crossed * 1.05)
                relay.close()
                server.close()

    def test_killed_at_half_then_rerun(self):
        size = self.publish(self.big_program())
        server = self.nginx("limit_rate 1m;")
        install = self.make_install(read_bytes(FAKE_MAIN[1]))
        run = Run(install, self.display)
        self.addCleanup(run.kill)
        part = install.file("qglatest.gz")
        deadline = time.time() + 60
        while time.time() < deadline:
            if os.path.exists(part) and os.path.getsize(part) >= size // 2:
                break
            time.sleep(0.02)
        os.kill(run.proc.pid, 9)
        run.proc.wait(10)
        kept = os.path.getsize(part)
        first = bytes_sent(server.log(), PACKAGE)
        server.close()
        server = self.nginx()
        run = self.run_updater(install)
        out = "\n".join(run.texts())
        took, version = self.started_after(install, run)
        self.assertEqual(version, "2", out)
        log = server.log()
        second = bytes_sent(log, PACKAGE)
        self.say("killed at %d of %d bytes: nginx sent %d then %d, %.3fx in all; "
                 "second run's reply %s; main program started after %.1f s"
                 % (kept, size, first, second, (first + second) / size,
                    [e for e in log if e[0].endswith(PACKAGE)], took))
        self.assertLessEqual(first + second, size * 1.10)

    def test_dropped_for_good_then_503_then_success(self):
        size = self.publish(self.big_program())
        install = self.make_install(read_bytes(FAKE_MAIN[1]))
        port = free_port()
        total = 0

        server = self.nginx(port=port)
        # Once the signature is in: only what it vouches for is kept for the
        # next run. (The signature's connection cut first is the next test's.)
        relay = self.relay(port, PACKAGE, mode="cut", limit=int(size * 0.6), for_good=True,
                           after=PACKAGE + ".minisig")
        started = time.time()
        run = self.run_updater(install)
        took1 = time.time() - started
        self.assertIn("The transfer broke off", "\n".join(run.texts()))
        self.assertEqual(install.started()[-1]["version"], "1")
        total += bytes_sent(server.log(), PACKAGE)
        kept = os.path.getsize(install.file("qglatest.gz"))
        relay.close()
        server.close()

        os.remove(install.file("started.log"))
        # Wherever the package is asked for: release directory or fixed name.
        server = self.nginx("location ~ /qglatest-linux\\.gz$ { return 503; }")
        started = time.time()
        run = self.run_updater(install)
        took2 = time.time() - started
        self.assertEqual(install.started()[-1]["version"], "1")
        self.assertEqual(os.path.getsize(install.file("qglatest.gz")), kept)
        total += bytes_sent(server.log(), PACKAGE)
        refused = [e for e in server.log() if e[0].endswith(PACKAGE)]
        server.close()

        os.remove(install.file("started.log"))
        server = self.nginx()
        run = self.run_updater(install)
        took3, version = self.started_after(install, run)
        self.assertEqual(version, "2")
        last = [e for e in server.log() if e[0].endswith(PACKAGE)]
        total += bytes_sent(server.log(), PACKAGE)
        self.say("dropped for good at 60%% (%d of %d kept; run took %.1f s), then %s (%.1f s), "
                 "then %s: nginx sent %d bytes in all, %.3fx; last run's program after %.1f s"
                 % (kept, size, took1, refused, took2, last, total, total / size, took3))
        self.assertEqual(last[-1][1], "bytes=%d-" % kept)
        self.assertEqual(last[-1][2], 206)
        self.assertLessEqual(total, size * 1.15)

    def test_signature_cut_first_is_retried_and_the_update_completes(self):
        """The link drops while the package is held for its signature, before
        the signature's reply: both connections go, and for 2 s new ones are
        reset. The signature is asked for again like the package, and the
        update completes in the same run."""
        size = self.publish(self.big_program())
        install = self.make_install(read_bytes(FAKE_MAIN[1]))
        port = free_port()
        server = self.nginx(port=port)
        self.relay(port, PACKAGE + ".minisig", mode="cut", limit=0, down_for=2)
        run = self.run_updater(install)
        out = "\n".join(run.texts())
        took, version = self.started_after(install, run)
        log = server.log()
        signatures = [e for e in log if e[0].endswith("/" + PACKAGE + ".minisig")]
        packages = [e for e in log if e[0].endswith("/" + PACKAGE)]
        self.say("signature's connection cut first, link down 2 s: signature requests %s, "
                 "package requests %s; new program started after %.1f s"
                 % (signatures, packages, took))
        self.assertEqual(version, "2", out)
        self.assertNotIn("Package refused", out)
        self.assertGreaterEqual(len(signatures), 2, out)
        self.assertIn("The transfer broke off", out)
        self.assertLessEqual(bytes_sent(log, PACKAGE), size * 1.15)

    def test_silence_after_the_version_file_is_given_up_within_90_s(self):
        """The version file comes, then nothing more on any connection, where
        the patch, the chunked form and the package could each be tried: the
        first request that meets the silence ends the run, and the old program
        starts within 90 s of the silence."""
        old, new = payloads()
        self.publish(program(2, new))
        install = self.make_install(program(1, old))
        port = free_port()
        server = self.nginx(port=port)
        relay = self.relay(port, "qgver.cfg", mode="silence")
        run = self.run_updater(install)
        out = "\n".join(run.texts())
        started = install.started()
        self.assertTrue(started, "the main program was not started")
        self.assertEqual(started[-1]["version"], "1", out)
        after = int(started[-1]["started_ns"]) / 1e9 - relay.silent_since
        asked = [e[0] for e in server.log() if not e[0].endswith("/qgver.cfg")]
        self.say("silent after the version file: asked for %s; the old program started %.1f s "
                 "after the silence" % (asked, after))
        # The patch's signature, waited out once; not the chunked form's nor
        # the package after it.
        self.assertEqual(asked, ["/" + SELFAUTO + "/2/from-1.zst.minisig"], out)
        self.assertGreaterEqual(after, FAILURE_PAUSE)
        self.assertLess(after, 90, out)

    def test_trickle_gives_up_and_starts_the_old_program(self):
        self.publish(self.big_program())
        install = self.make_install(read_bytes(FAKE_MAIN[1]))
        port = free_port()
        server = self.nginx(port=port)
        self.relay(port, PACKAGE, mode="trickle")
        run = self.run_updater(install, timeout=200)
        out = "\n".join(run.texts())
        took, version = self.started_after(install, run)
        self.say("trickle of 16 bytes every 5 s: the old program started after %.1f s; "
                 "nginx log %s" % (took, [e for e in server.log() if e[0].endswith(PACKAGE)]))
        self.assertEqual(version, "1", out)
        # Given up by the floor (60 s under 1 KiB/s) or by the stall limit
        # with bytes still trickling in: either way as too slow.
        self.assertTrue("slower than 1024 bytes a second over 60 s" in out or
                        "too slow" in out.lower(), out)
        self.assertNotIn("The transfer broke off", out)
        self.assertLess(took, 150)
        self.assertTrue(os.path.exists(install.file(".qglatest.gz.part")))


if __name__ == "__main__":
    unittest.main()
