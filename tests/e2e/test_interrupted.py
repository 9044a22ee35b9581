"""Interrupted transfers end to end: the real updater against nginx, reached
through a relay on the updater's port that cuts a reply, trickles it or stands
for a link gone down. A drop is retried in the same run for a few percent more
bytes; a killed run and a refused resume lose nothing; a trickle is given up
and the old program starts well within 150 s. Each case prints the bytes nginx
sent (its access log), the bytes that crossed the relay, and the times."""

import os
import random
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


def content_length(header):
    """The Content-Length of a reply's header (bytes, without the blank line
    that ends it); 0 when it states none."""
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards the updater's port to nginx. For the first reply to a request
    for `name`: "cut" resets it after `limit` bytes (and with for_good every
    later connection too, a link gone down); "trickle", for every reply for
    it, passes the header and the first body bytes that come with it at once
    (the updater keeps a reply's bytes from the first of its body on), then 16
    bytes every 5 s. crossed counts the reply bytes passed on for `name`.
    With cut_after, a cut waits at its limit until a whole reply for that name
    has been passed on (over another connection)."""

    def __init__(self, upstream, name, mode=None, limit=0, for_good=False, skip=0,
                 cut_after=None):
        self.upstream, self.name, self.mode = upstream, name, mode
        self.skip = skip  # replies for name passed on untouched first
        self.limit, self.for_good = limit, for_good
        self.cut_after = cut_after
        self.through = threading.Event()  # a whole reply for cut_after has passed
        self.fired = False
        self.down = False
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
        if self.down:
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
        # yet; head holds what of them has been. reply_end: the reply's length,
        # header included, once its header is through.
        state = {"path": "", "act": False, "passed": 0, "opening": False, "head": b"",
                 "reply_end": None}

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
                                     opening=True, head=b"", reply_end=None)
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
                act, mine = state["act"], state["path"].endswith("/" + self.name)
                trickle = act and self.mode == "trickle" and not state["opening"]
                want = 16 if trickle else 16 * 1024
                if act and self.mode == "cut":
                    want = min(want, self.limit - state["passed"])
                data = up.recv(want)
                if not data:
                    break
                if state["opening"]:
                    state["head"] = (state["head"] + data)[:65536]
                    end = state["head"].find(b"\r\n\r\n")
                    state["opening"] = end < 0 or len(state["head"]) <= end + 4
                    if end >= 0 and state["reply_end"] is None:
                        state["reply_end"] = end + 4 + content_length(state["head"][:end])
                client.sendall(data)
                state["passed"] += len(data)
                if mine:
                    self.crossed += len(data)
                if (self.cut_after and state["path"].endswith("/" + self.cut_after) and
                        state["reply_end"] is not None and state["passed"] >= state["reply_end"]):
                    self.through.set()
                if act and self.mode == "cut" and state["passed"] >= self.limit:
                    if self.cut_after:
                        self.through.wait(60)
                    # Closed, not reset: a reset would also throw away what
                    # the updater's socket holds unread.
                    if self.for_good:
                        # A link gone down takes every connection with it,
                        # the idle ones kept for the next request too.
                        self.down = True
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
        # The link goes down once the signature is through: before it, the
        # run would end on a signature it could not fetch (the updater asks
        # for it beside the package, on a connection of its own, and on a busy
        # machine that may come after the cut), not on a broken-off package.
        relay = self.relay(port, PACKAGE, mode="cut", limit=int(size * 0.6), for_good=True,
                           cut_after=PACKAGE + ".minisig")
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
