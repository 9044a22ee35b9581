"""nginx as the tests and the benchmarks run it: a prefix of its own, one
server block on a loopback port, its access log in the prefix."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def start_nginx(prefix, port, server, http="", log_format="$uri $status", listen=""):
    """Writes prefix/nginx.conf and starts nginx in the foreground; returns the
    process once the port takes connections. server goes into the server
    block, http into the http block; each request is logged to
    prefix/access.log as log_format says."""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log;
{user}
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format main '{log_format}';
    access_log {p}/access.log main;
    client_body_temp_path {p}/body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    {http}
    server {{
        listen 127.0.0.1:{port} {listen};
        {server}
    }}
}}
""".format(p=prefix, port=port, server=server, http=http, log_format=log_format, listen=listen,
           user="user root root;" if os.geteuid() == 0 else ""))
    proc = subprocess.Popen([NGINX, "-p", prefix, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError("nginx did not start on port %d (see %s/error.log)" % (port, prefix))


def web_root(test):
    """A fresh directory for nginx to serve, readable by its workers whoever
    they run as, removed when the test ends."""
    root = tempfile.mkdtemp(prefix="qge2e-www.")
    os.chmod(root, 0o755)
    test.addCleanup(shutil.rmtree, root, True)
    return root
