"""The main program runs as if the user had started it: with the environment
the user gave the updater, byte for byte, and with the signal dispositions
and mask of a process started that way. Whatever the updater or its toolkit
sets up for themselves (GDK_GL, a filename encoding, an ignored SIGPIPE)
survives execve unless the updater undoes it, and would change how the main
program behaves."""

import collections
import os
import shutil
import signal
import tempfile
import unittest

from harness import E2ECase, FAKE_MAIN, package_of, read_bytes, start_program

UNUSUAL = {
    "QG_E2E_MULTILINE": "first line\nsecond line\n",
    "QG_E2E_EQUALS": "a=b==c",
    "QG_E2E_EMPTY": "",
    "QG_E2E_SPACES": "  leading and trailing  ",
    # The single byte 0xE9: Latin-1, not UTF-8.
    "QG_E2E_NOT_UTF8": "caf\udce9",
    "QG_E2E_LONG": "x" * 100000,
    "lower.case-and.dots": "1",
}

# name, version the server offers, the user's variables beyond the session's
CASES = [
    ("a session's usual variables, already current", "1", {}),
    ("a session's usual variables, after an update", "2", {}),
    ("the user's own toolkit settings and unusual variables", "1",
     dict(UNUSUAL, G_FILENAME_ENCODING="ISO-8859-15", GDK_GL="disable")),
]


def entries(env):
    """The environment as execve passes it: NAME=value byte strings."""
    return [os.fsencode(name) + b"=" + os.fsencode(value) for name, value in env.items()]


def recorded_environment(directory):
    """What the fake main program found in its environment there."""
    data = read_bytes(os.path.join(directory, "env.log"))
    return data.split(b"\0")[:-1]


def recorded_signals(directory):
    """SigIgn and SigBlk of the fake main program there, as masks."""
    with open(os.path.join(directory, "signals.log")) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines())
    return {name: int(fields[name], 16) for name in ("SigIgn", "SigBlk")}


def signal_names(mask):
    names = []
    for number in range(1, 65):
        if mask >> (number - 1) & 1:
            try:
                names.append(signal.Signals(number).name)
            except ValueError:
                names.append("signal %d" % number)
    return ", ".join(names) or "none"


def shown(entry, limit=70):
    text = entry.decode("utf-8", "backslashreplace")
    return repr(text if len(text) <= limit else text[:limit] + "...(%d bytes)" % len(entry))


class EnvironmentTest(E2ECase, unittest.TestCase):

    def session(self):
        """What a desktop session gives a program it starts, on this display."""
        return {"DISPLAY": self.display.name, "HOME": os.environ.get("HOME", "/root"),
                "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
                "NO_AT_BRIDGE": "1"}

    def started_directly(self, env, prefix=()):
        """The fake main program started by the test as the updater is: what
        the main program must find when the updater starts it."""
        directory = tempfile.mkdtemp(prefix="qge2e-direct.")
        self.addCleanup(shutil.rmtree, directory, True)
        proc = start_program(list(prefix) + [FAKE_MAIN[1]], directory, env)
        proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        # The record is faithful: exactly what the test passed.
        self.assertEqual(sorted(recorded_environment(directory)), sorted(entries(env)))
        return recorded_signals(directory)

    def test_the_main_program_gets_what_the_user_gave_the_updater(self):
        for name, version, variables in CASES:
            with self.subTest(name):
                env = dict(self.session(), **variables)
                expected_signals = self.started_directly(env)

                self.server.publish(version, package_of(2) if version == "2" else b"")
                install = self.make_install()
                run = self.run_updater(install, env=env)
                self.assertEqual(run.wait(timeout=60), 0)
                started = install.started()
                self.assertEqual([entry["version"] for entry in started], [version], run.texts())

                with self.subTest(name, recorded="environment"):
                    given = collections.Counter(entries(env))
                    got = collections.Counter(recorded_environment(install.path))
                    added = sorted((got - given).elements())
                    lost = sorted((given - got).elements())
                    if added or lost:
                        self.fail("the main program's environment is not the one the updater "
                                  "was given:\n  added: %s\n  lost or changed: %s"
                                  % (", ".join(map(shown, added)) or "nothing",
                                     ", ".join(map(shown, lost)) or "nothing"))

                with self.subTest(name, recorded="signals"):
                    found = recorded_signals(install.path)
                    differences = [
                        "%s: the main program's is %#x (%s), a process started the same way "
                        "has %#x (%s)" % (field, found[field], signal_names(found[field]),
                                          expected_signals[field],
                                          signal_names(expected_signals[field]))
                        for field in ("SigIgn", "SigBlk")
                        if found[field] != expected_signals[field]]
                    if differences:
                        self.fail("the main program's signal state is not the user's:\n  "
                                  + "\n  ".join(differences))

    def test_signals_the_user_ignored_stay_ignored(self):
        """Started under nohup, the main program must find SIGHUP ignored as
        the user asked, and SIGPIPE, which the toolkit ignores for itself, at
        its default.

        The start signal mask is handed on as well, but that cannot be seen
        from outside: the updater's thread that starts the main program never
        changes its own mask, so the main program would inherit the user's
        mask even if the updater did not put it back. Only a toolkit that
        blocked signals on that thread would show the difference."""
        def bit(sig):
            return 1 << (sig - 1)

        env = self.session()
        expected = self.started_directly(env, prefix=["nohup"])
        self.assertTrue(expected["SigIgn"] & bit(signal.SIGHUP), "nohup did not ignore SIGHUP")

        self.server.publish("1", b"")
        install = self.make_install()
        run = self.run_updater(install, env=env, prefix=["nohup"])
        self.assertEqual(run.wait(timeout=60), 0)
        self.assertEqual([entry["version"] for entry in install.started()], ["1"], run.texts())
        found = recorded_signals(install.path)["SigIgn"]
        self.assertTrue(found & bit(signal.SIGHUP),
                        "the main program lost the SIGHUP the user ignored: it ignores %s"
                        % signal_names(found))
        self.assertFalse(found & bit(signal.SIGPIPE),
                         "the main program inherited the toolkit's ignored SIGPIPE")
        self.assertEqual(found, expected["SigIgn"], "the main program ignores %s, a process "
                         "started the same way %s" % (signal_names(found),
                                                      signal_names(expected["SigIgn"])))


if __name__ == "__main__":
    unittest.main()
