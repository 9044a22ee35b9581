"""Updaters shipped with scripts/publish-release, end to end over nginx.

An updater that cannot reach the server would strand every install that takes
it: publish-release refuses one built for another server or CA than the
published one (forced through, it does strand the install, which never hears
of a release again), and one that does not trust the next release's key. A
new updater reaches installs stripped, as a patch from the one they run, and
whole where there is no patch for theirs."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import FAKE_MAIN, PORT, SECRET_KEY, UPDATER, Display, Install, Run, read_bytes
from nginx_support import web_root
from test_delta import Nginx
from test_http2 import HttpsNginx, server_certificate

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(REPO, "scripts", "publish-release")
SELFAUTO = "quorvanegames/selfauto"
UPDATER_HTTPS = os.environ["QG_UPDATER_HTTPS"]
UPDATER_BOTH = os.environ["QG_UPDATER_BOTH_KEYS"]
UPDATER_NEW = os.environ["QG_UPDATER_NEW_KEY"]
PUBLIC_KEY = os.path.join(os.path.dirname(SECRET_KEY), "minisign.pub")
NEW_PUBLIC_KEY = os.path.join(os.path.dirname(os.environ["QG_E2E_NEW_SECRET_KEY"]), "minisign.pub")


def publish(www, version, program, updater, *more):
    """publish-release as a deployer runs it; its exit status and output."""
    done = subprocess.run([PUBLISH, "--key", SECRET_KEY, "--pubkey", PUBLIC_KEY, "--version",
                           version, "--out", www, "--updater", updater, *more, program],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def shipped_updater(www, version):
    """The updater release version carries, as installs unpack it."""
    with gzip.open(os.path.join(www, SELFAUTO, version, "qgautoupdate-linux.gz")) as f:
        return f.read()


def stripped(path):
    out = tempfile.mktemp(prefix="qge2e-stripped.")
    subprocess.run(["strip", "--strip-all", "-o", out, path], check=True)
    try:
        return read_bytes(out)
    finally:
        os.remove(out)


def tree_of(www):
    """Every file under www with its content, to show that nothing changed."""
    out = {}
    for top, _, names in os.walk(www):
        for name in names:
            path = os.path.join(top, name)
            out[os.path.relpath(path, www)] = read_bytes(path)
    return out


class PublishUpdaterCase(unittest.TestCase):

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.www = web_root(self)
        self.work = tempfile.mkdtemp(prefix="qge2e-pubupd.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def program(self, version):
        """A runnable main program of that version that differs from every
        other one."""
        path = os.path.join(self.work, "main%s" % version)
        with open(path, "wb") as f:
            f.write(read_bytes(FAKE_MAIN[2]) + version.encode() * 4096)
        return path

    def install(self, updater_bytes, client_version="1"):
        """An install of program 1 recording client_version, whose own
        updater is updater_bytes."""
        install = Install(version=1, client_version=client_version)
        self.addCleanup(install.close)
        with open(install.file("qgautoupdate"), "wb") as f:
            f.write(updater_bytes)
        os.chmod(install.file("qgautoupdate"), 0o755)
        return install

    def run_own_updater(self, install):
        run = Run(install, self.display, updater=install.file("qgautoupdate"))
        self.addCleanup(run.kill)
        self.assertEqual(run.wait(90), 0)
        return "\n".join(run.texts())

    def assert_release(self, install, version, out):
        self.assertEqual(install.read("qgver-client.cfg").decode(), version, out)
        self.assertEqual(install.read("quorvanegamesbrowser"), read_bytes(self.program(version)),
                         out)


class StrandingUpdaterTest(PublishUpdaterCase):

    def test_an_updater_that_cannot_reach_the_server_is_refused(self):
        cert, key = server_certificate(self.work)
        server = HttpsNginx(self.www, cert, key, http2=False)
        self.addCleanup(server.close)
        https = "https://127.0.0.1:%d" % PORT
        # The tree's first updater, built with the server's CA, checked
        # against the server installs reach.
        status, out = publish(self.www, "2", self.program("2"), UPDATER_HTTPS, "--server", https)
        self.assertEqual(status, 0, out)
        install = self.install(read_bytes(UPDATER_HTTPS))
        out = self.run_own_updater(install)
        self.assert_release(install, "2", out)
        self.assertEqual(install.read("qgautoupdate"), stripped(UPDATER_HTTPS), out)

        # Built without the CA and for http: refused, the tree as it was.
        before = tree_of(self.www)
        status, out = publish(self.www, "3", self.program("3"), UPDATER)
        self.assertNotEqual(status, 0, out)
        self.assertIn("built for the server http://127.0.0.1:%d; the updater installs run now "
                      "talks to %s" % (PORT, https), out)
        self.assertIn("the updater installs run now uses 'sha256 ", out)
        self.assertEqual(tree_of(self.www), before)

        # What the refusal saves installs from: forced through, the install
        # takes that updater with release 3 and never reaches release 4.
        status, out = publish(self.www, "3", self.program("3"), UPDATER, "--force")
        self.assertEqual(status, 0, out)
        out = self.run_own_updater(install)
        self.assert_release(install, "3", out)
        self.assertEqual(install.read("qgautoupdate"), stripped(UPDATER), out)
        status, out = publish(self.www, "4", self.program("4"), UPDATER_HTTPS, "--force")
        self.assertEqual(status, 0, out)
        out = self.run_own_updater(install)
        self.assert_release(install, "3", out)
        self.assertEqual([e for e in server.entries() if e[0].startswith("/%s/4/" % SELFAUTO)], [])

    def test_an_updater_that_does_not_trust_the_next_key_is_refused(self):
        server = Nginx(self.www)
        self.addCleanup(server.close)
        http = "http://127.0.0.1:%d" % PORT
        status, out = publish(self.www, "2", self.program("2"), UPDATER, "--server", http)
        self.assertEqual(status, 0, out)
        before = tree_of(self.www)
        new_id = read_bytes(NEW_PUBLIC_KEY).split(b"\n")[0].split()[-1].decode()
        # updater, more arguments, what the refusal says (None: accepted)
        cases = [
            (UPDATER_NEW, (), "trusts the keys %s but not the key" % new_id),
            (UPDATER, ("--next-key", NEW_PUBLIC_KEY), "but not the next key %s" % new_id),
            (UPDATER_BOTH, ("--next-key", NEW_PUBLIC_KEY), None),
        ]
        for updater, more, refusal in cases:
            with self.subTest(updater=os.path.basename(updater), more=more):
                status, out = publish(self.www, "3", self.program("3"), updater, *more)
                if refusal:
                    self.assertNotEqual(status, 0, out)
                    self.assertIn(refusal, out)
                    self.assertEqual(tree_of(self.www), before)
                else:
                    self.assertEqual(status, 0, out)
                    self.assertEqual(shipped_updater(self.www, "3"), stripped(updater))


class UpdaterPatchTest(PublishUpdaterCase):

    def test_a_new_updater_comes_as_a_patch_from_the_running_one(self):
        server = Nginx(self.www)
        self.addCleanup(server.close)
        http = "http://127.0.0.1:%d" % PORT
        # Two nearby builds: the same sources, another list of keys.
        status, out = publish(self.www, "2", self.program("2"), UPDATER, "--server", http)
        self.assertEqual(status, 0, out)
        status, out = publish(self.www, "3", self.program("3"), UPDATER_BOTH)
        self.assertEqual(status, 0, out)
        new = shipped_updater(self.www, "3")
        self.assertEqual(new, stripped(UPDATER_BOTH))
        whole = os.path.getsize(os.path.join(self.www, SELFAUTO, "3", "qgautoupdate-linux.gz"))

        # installed updater | what it fetches of the new one
        cases = [
            ("as release 2 shipped it", shipped_updater(self.www, "2"), "patch"),
            ("as the build made it", read_bytes(UPDATER), "whole"),
        ]
        for what, running, expect in cases:
            with self.subTest(what):
                install = self.install(running, client_version="2")
                seen = len(server.log())
                out = self.run_own_updater(install)
                self.assert_release(install, "3", out)
                self.assertEqual(install.read("qgautoupdate"), new, out)
                entries = [e for e in server.log()[seen:] if "/qgautoupdate" in e[0]]
                fetched = {os.path.basename(e[0]): (e[2], e[3]) for e in entries}
                patches = [n for n in fetched if n.startswith("qgautoupdate-from-")]
                if expect == "patch":
                    self.assertEqual(len(patches), 2, entries)  # the patch and its signature
                    self.assertNotIn("qgautoupdate-linux.gz", fetched, entries)
                    sent = sum(sent for status, sent in fetched.values())
                    self.assertLessEqual(sent, 0.3 * whole, entries)
                else:
                    self.assertIn("No patch for qgautoupdate: the server has no", out)
                    self.assertEqual([fetched[n][0] for n in patches], [404], entries)
                    self.assertEqual(fetched["qgautoupdate-linux.gz"], (200, whole), entries)


if __name__ == "__main__":
    unittest.main()
