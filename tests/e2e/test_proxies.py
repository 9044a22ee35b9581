"""proxy.cfg end to end: real proxies (tinyproxy as an HTTP proxy, plain and
tunnelling; microsocks as a SOCKS5 proxy) started on loopback inside each
case's own network namespace, in front of a server that refuses every
connection not made by a proxy, so an update that arrives at all went
through one; and proxy settings that cannot work, which must end on the
no-connection path without a single request reaching the server."""

import re
import unittest

from harness import PACKAGE_PATH, PORT, SIGNATURE_PATH, VERSION_PATH
from faults_support import (CODE, NO_CONNECTION, PROXY_SOURCE, UPDATED, FaultCase, line_seen,
                            read_text, start_microsocks, start_tinyproxy, start_untrusted_tls)

# In the order the updater asks for them: the signature before the package.
# The fixture server is laid out the old way: the release directory's package
# and signature are asked for first, side by side, then the fixed names.
RESOURCES = [VERSION_PATH, "/quorvanegames/selfauto/2/qglatest-linux.gz",
             "/quorvanegames/selfauto/2/qglatest-linux.gz.minisig", SIGNATURE_PATH, PACKAGE_PATH]
FALLBACK = "No release directory 2/ on the server; using the fixed name qglatest-linux.gz"
DETECTED = "Proxy settings detected."
WHOLE_PACKAGE = "Update: whole package (...)"  # its size as the strip writes it
MALFORMED = "ERROR:  proxy.cfg is malformed, "
PROXY_PORT = 3128  # each case has a loopback of its own


def proxy_cfg(box, text):
    with open(box.install.file("proxy.cfg"), "w") as f:
        f.write(text)


class ThroughProxyTest(FaultCase):

    def test_each_proxy_carries_the_whole_update(self):
        def tinyproxy_saw(tunnel):
            def check(log):
                text = read_text(log)
                for path in RESOURCES:
                    if tunnel:
                        self.assertNotIn("GET http://", text)
                    else:
                        self.assertIn("GET http://127.0.0.1:%d%s HTTP" % (PORT, path), text)
                if tunnel:
                    self.assertEqual(text.count("CONNECT 127.0.0.1:%d HTTP" % PORT),
                                     len(RESOURCES), text)
            return check

        def microsocks_saw(log):
            text = read_text(log)
            self.assertEqual(text.count("connected to 127.0.0.1:%d" % PORT), len(RESOURCES),
                             text)

        # name, proxy, proxy.cfg, what the proxy's own log must show
        cases = [
            ("HTTP proxy", start_tinyproxy, "127.0.0.1\n%d 0 0\n" % PROXY_PORT,
             tinyproxy_saw(tunnel=False)),
            ("HTTP proxy, tunnelling", start_tinyproxy, "127.0.0.1\n%d 0 1\n" % PROXY_PORT,
             tinyproxy_saw(tunnel=True)),
            ("SOCKS5 proxy", start_microsocks, "127.0.0.1\n%d\n1\n0" % PROXY_PORT,
             microsocks_saw),
        ]
        running = []
        for name, start_proxy, config, check in cases:
            box = self.sandbox(server_args=["--only-from", PROXY_SOURCE])
            log = start_proxy(self, box, PROXY_PORT)
            proxy_cfg(box, config)
            running.append((name, box, box.start(self.display), log, check))
        # Without proxy.cfg the server cannot be reached at all.
        control = self.sandbox(server_args=["--only-from", PROXY_SOURCE])
        control_run = control.start(self.display)

        for name, box, run, log, check in running:
            with self.subTest(name):
                self.assert_outcome(box, run, UPDATED)
                # One line says the whole package came, once its signature was in.
                texts = [WHOLE_PACKAGE if re.match(r"Update: whole package \(.+\)$", text) else text
                         for text in run.texts()]
                self.assertEqual(texts, [DETECTED] * 3 + [FALLBACK, DETECTED, WHOLE_PACKAGE, DETECTED,
                                                          "execution thread"])
                check(log)
                requests = box.server.requests()
                requests[1:3] = sorted(requests[1:3])
                self.assertEqual(requests, ["GET " + path for path in RESOURCES])

        with self.subTest("no proxy.cfg"):
            self.assert_outcome(control, control_run, NO_CONNECTION)
            self.assertEqual(control.server.requests(), ["REFUSED 127.0.0.1"])


class UnusableProxyTest(FaultCase):

    def test_unusable_proxy_settings_end_without_a_request(self):
        long_host = "h" * 400
        # name, proxy.cfg, diagnostic line
        cases = [
            ("empty", "", MALFORMED + "the proxy line is missing"),
            ("host only", "127.0.0.1\n", MALFORMED + "the port is missing or not a number"),
            ("port not a number", "127.0.0.1\nabc 0 0\n",
             MALFORMED + "the port is missing or not a number"),
            ("port out of range", "127.0.0.1\n70000 0 0\n", MALFORMED + "the port is out of range"),
            ("SOCKS flag 2", "127.0.0.1\n3128 2 0\n",
             MALFORMED + "the SOCKS flag is missing or not 0 or 1"),
            ("tunnel flag missing", "127.0.0.1\n3128 0\n",
             MALFORMED + "the tunnel flag is missing or not 0 or 1"),
            ("host line of 400 characters", long_host + "\n3128 0 0\n",
             MALFORMED + "the proxy line is longer than 399 characters"),
            # libcurl takes the scheme from the host line: TLS to the proxy,
            # whose certificate no CA in the system store vouches for.
            ("https proxy, untrusted certificate", "https://127.0.0.1\n%d 0 0\n" % PROXY_PORT,
             CODE + "60"),
        ]
        running = []
        for name, config, diagnostic in cases:
            # A server the updater could reach directly, were proxy.cfg ignored.
            box = self.sandbox()
            handshakes = None
            if config.startswith("https://"):
                handshakes = start_untrusted_tls(self, box, PROXY_PORT)
            proxy_cfg(box, config)
            running.append((name, box, box.start(self.display), diagnostic, handshakes))

        for name, box, run, diagnostic, handshakes in running:
            with self.subTest(name):
                self.assert_outcome(box, run, NO_CONNECTION)
                # Only the version check was attempted, and it said why it failed.
                self.assertEqual(run.texts().count(DETECTED), 1, run.texts())
                self.assertTrue(line_seen(run, diagnostic), run.texts())
                self.assertEqual(box.server.requests(), [])
                if handshakes:
                    self.assertEqual(read_text(handshakes),
                                     "handshake failed: TLSV1_ALERT_UNKNOWN_CA\n")


if __name__ == "__main__":
    unittest.main()
