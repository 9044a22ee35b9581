"""The CA built into an https build is the only one it trusts. A server whose
certificate comes from another CA, one the system's store holds (in its
bundle, or in its hashed directory), is refused before any request: nothing
is installed and the old program starts. The system's store is the test's
own: a directory bind-mounted over /etc/ssl/certs in a mount namespace of
the updater's alone."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import FAKE_MAIN, PORT, SECRET_KEY, Display, Install, Run
from test_http2 import PUBLISH, UPDATER, HttpsNginx

SYSTEM_CERTS = "/etc/ssl/certs"
BUNDLE = "ca-certificates.crt"
VERSION_URL = "https://127.0.0.1:%d/quorvanegames/selfauto/qgver.cfg" % PORT
QUIET = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


def other_ca_and_server(directory):
    """A CA that is not the build's, and a certificate for 127.0.0.1 it signed."""
    ca, ca_key = os.path.join(directory, "other-ca.pem"), os.path.join(directory, "other-ca.key")
    key, csr, cert, ext = (os.path.join(directory, n)
                           for n in ("server.key", "server.csr", "server.pem", "ext.cnf"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=another CA of the system's store", "-keyout", ca_key,
                    "-out", ca], **QUIET)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **QUIET)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-set_serial", "1", "-days", "1", "-extfile", ext, "-out", cert], **QUIET)
    return ca, cert, key


def system_store(directory, ca, where):
    """A copy of the system's store with ca added to its bundle or to its
    hashed directory, the other left as the system has it."""
    os.makedirs(directory)
    with open(os.path.join(SYSTEM_CERTS, BUNDLE), "rb") as f:
        bundle = f.read()
    with open(ca, "rb") as f:
        pem = f.read()
    with open(os.path.join(directory, BUNDLE), "wb") as f:
        f.write(bundle + (b"\n" + pem if where == "bundle" else b""))
    if where == "hashed directory":
        shutil.copy(ca, os.path.join(directory, "other-ca.pem"))
        subprocess.run(["openssl", "rehash", directory], **QUIET)
    os.chmod(directory, 0o755)
    return directory


def with_store(store):
    """A prefix that runs a program with store as the system's CA store, in a
    mount namespace of its own (unshare makes its mounts private)."""
    return ["unshare", "--mount", "--", "sh", "-c",
            'mount --bind "$1" %s && shift && exec "$@"' % SYSTEM_CERTS, "sh", store]


class BuiltInCaAlone(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        cls.addClassCleanup(cls.display.close)
        cls.work = tempfile.mkdtemp(prefix="qge2e-trust.")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.www = os.path.join(cls.work, "www")
        os.makedirs(cls.www)
        for d in (cls.work, cls.www):
            os.chmod(d, 0o755)
        exe = os.path.join(cls.work, "quorvanegamesbrowser")
        shutil.copy(FAKE_MAIN[2], exe)
        subprocess.run([PUBLISH, "--key", SECRET_KEY, "--version", "2", "--out", cls.www, exe],
                       check=True, stdout=subprocess.DEVNULL)
        tls = os.path.join(cls.work, "tls")
        os.makedirs(tls)
        cls.ca, cls.cert, cls.key = other_ca_and_server(tls)

    def test_a_ca_of_the_system_store_is_not_trusted(self):
        for where in ("bundle", "hashed directory"):
            with self.subTest(where):
                store = system_store(os.path.join(self.work, where.replace(" ", "-")), self.ca,
                                     where)
                server = HttpsNginx(self.www, self.cert, self.key, http2=False)
                try:
                    self.refused(store, server)
                finally:
                    server.close()

    def refused(self, store, server):
        # The store as set up trusts the server: libcurl's defaults,
        # as the curl tool has them, reach it.
        reached = subprocess.run(with_store(store) + ["curl", "-sS", "-o", "/dev/null",
                                                      "-w", "%{http_code}", VERSION_URL],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(reached.stdout, "200", reached.stderr)
        before = len(server.settled_entries())

        install = Install(version=1, client_version="1")
        self.addCleanup(install.close)
        run = Run(install, self.display, prefix=with_store(store), updater=UPDATER)
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(60), 0)
        out = "\n".join(run.texts())
        # Refused at the handshake: no request reached the server.
        self.assertEqual(len(server.settled_entries()), before, out)
        self.assertEqual(install.read("qgver-client.cfg"), b"1", out)
        started = install.started()
        self.assertTrue(started, "the main program was not started\n" + out)
        self.assertEqual(started[-1].get("version"), "1", out)


if __name__ == "__main__":
    unittest.main()
