"""Varnish as the tests run it: Debian's varnishd in the foreground with a VCL
and a work directory of its own, listening on one loopback port in front of a
backend on another; what it served read back from its shared-memory log."""

import os
import re
import shutil
import socket
import subprocess
import time

VARNISHD = shutil.which("varnishd") or "/usr/sbin/varnishd"
VARNISHNCSA = shutil.which("varnishncsa") or "/usr/bin/varnishncsa"

# A cache in front of one server, with Varnish's built-in rules for the rest:
# it caches what the backend allows and serves Range requests from its copy.
VCL = """vcl 4.1;
backend origin {{
    .host = "127.0.0.1";
    .port = "{backend}";
}}
"""


class Varnish:
    """varnishd on port in front of 127.0.0.1:backend_port, its work
    directory under prefix."""

    def __init__(self, prefix, port, backend_port):
        self.workdir = os.path.join(prefix, "varnish")
        os.makedirs(self.workdir)
        # Its child runs as the varnish user when started by root.
        os.chmod(prefix, 0o755)
        os.chmod(self.workdir, 0o755)
        vcl = os.path.join(prefix, "test.vcl")
        with open(vcl, "w") as f:
            f.write(VCL.format(backend=backend_port))
        os.chmod(vcl, 0o644)
        self.output = open(os.path.join(prefix, "varnishd.out"), "w")
        command = [VARNISHD, "-F", "-f", vcl, "-n", self.workdir, "-a", "127.0.0.1:%d" % port,
                   "-T", "none", "-s", "malloc,64m"]
        if os.geteuid() != 0:
            command += ["-j", "none"]
        self.proc = subprocess.Popen(command, stdout=self.output, stderr=subprocess.STDOUT)
        deadline = time.time() + 30  # the VCL is compiled first
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        self.close()
        with open(os.path.join(prefix, "varnishd.out")) as f:
            raise RuntimeError("varnishd did not start on port %d: %s" % (port, f.read()))

    def log(self, prefix="/"):
        """(url, Range header, status, body bytes, session) for every request
        whose URL starts with prefix, in the order they ended; requests that
        share a session came over one connection."""
        out = subprocess.run(
            [VARNISHNCSA, "-n", self.workdir, "-d",
             "-F", '%U "%{Range}i" %s %b %{VSL:Begin[2]}x'],
            check=True, capture_output=True, text=True, timeout=30).stdout
        entries = []
        for line in out.splitlines():
            m = re.match(r'(\S+) "([^"]*)" (\d+) (\d+|-) (\d+)$', line)
            if m and m.group(1).startswith(prefix):
                entries.append((m.group(1), "" if m.group(2) == "-" else m.group(2),
                                int(m.group(3)), 0 if m.group(4) == "-" else int(m.group(4)),
                                m.group(5)))
        return entries

    def close(self):
        # SIGTERM: the manager stops its child and exits.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output.close()
