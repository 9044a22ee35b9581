#!/usr/bin/env python3
"""A TCP relay on loopback that behaves like a slower, longer link.

    shaped_relay.py --listen PORT --to PORT [--rate-mbit 100] [--rtt-ms 20]
                    [--lifetime SECONDS] [--count FILE]

Listens on 127.0.0.1:--listen and forwards every connection to 127.0.0.1:--to.
Each direction of the link is limited by one token bucket shared by all
connections (--rate-mbit, default 100 Mbit/s), and everything that crosses it
arrives half of --rtt-ms later than it left. The kernel has no netem here, so
this is what stands in for a real network in the benchmarks.

The relay accepts at once, but a real TCP connection cannot carry data before
its handshake has taken a round trip; so what a client sends first reaches the
server no earlier than 1.5 round trips after the connect, as it would on a
real link. Not modelled: loss, TCP slow start (the loopback sockets on either
side have their own, nearly instant one), jitter.

Memory stays bounded: each direction of a connection holds at most
QUEUE_CHUNKS chunks of CHUNK bytes between reading and delivering; when that is
full the relay stops reading, and TCP's flow control holds the sender back.

With --count, FILE always holds "<bytes delivered to clients> <bytes delivered
to the server> <bytes that took the link towards clients> <towards the
server>", all connections together. Bytes can take the link and never be
delivered: those a server sent before it learnt that the client had gone.

Prints "PORT <n>" once it listens. Loopback only; stops by itself after
--lifetime seconds.
"""
import argparse
import queue
import socket
import threading
import time

CHUNK = 16 * 1024
# 512 KiB a direction: above the bandwidth-delay product of 100 Mbit/s x 10 ms
# (125 KB), so the link can be kept full, without piling up seconds of data.
QUEUE_CHUNKS = 32


class Direction:
    """One direction of the link: a token bucket (the bottleneck) followed by a
    fixed propagation delay."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes
        self.delay = delay
        # Two chunks' worth: enough that pacing is not lost to sleep() being
        # late, far too little to be a burst that matters at this rate.
        self.burst = 2 * CHUNK
        self.tokens = self.burst
        self.stamp = time.monotonic()
        self.lock = threading.Lock()

    def cross(self, n):
        """Takes n bytes' worth of tokens, running into debt if there are too
        few, and returns the time at which the last of the n bytes arrives at
        the far end."""
        with self.lock:
            now = time.monotonic()
            self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            self.tokens -= n
            through = now if self.tokens >= 0 else now - self.tokens / self.rate
        return through + self.delay


def sleep_until(t):
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        time.sleep(left)


class Pipe:
    """Moves one direction of one connection: a reader that stamps each chunk
    with its arrival time at the far end, a writer that delivers it then."""

    def __init__(self, src, dst, direction, not_before, done, count=None):
        self.src, self.dst, self.direction = src, dst, direction
        self.count = count
        self.not_before = not_before
        self.done = done
        self.chunks = queue.Queue(QUEUE_CHUNKS)
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        try:
            while True:
                data = self.src.recv(CHUNK)
                if not data:
                    break
                self.chunks.put((self.direction.cross(len(data)), data))
                if self.count:
                    self.count(len(data), False)
        except OSError:
            pass
        # End of stream (or a reset) travels with the same delay as data.
        self.chunks.put((time.monotonic() + self.direction.delay, None))

    def write(self):
        try:
            while True:
                due, data = self.chunks.get()
                sleep_until(max(due, self.not_before))
                if data is None:
                    self.dst.shutdown(socket.SHUT_WR)
                    break
                self.dst.sendall(data)
                if self.count:
                    self.count(len(data), True)
        except OSError:
            # The receiver went away: nothing more can be delivered this way,
            # and the sender should find out.
            for s in (self.src, self.dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            # Let the reader finish if it is blocked on a full queue.
            while True:
                due, data = self.chunks.get()
                if data is None:
                    break
        finally:
            self.done()


class Relay:
    def __init__(self, listen_port, target_port, rate_bytes, rtt, count=None):
        self.target = ("127.0.0.1", target_port)
        self.count = count
        # Delivered to clients, to the server; crossed towards clients, towards
        # the server.
        self.totals = [0, 0, 0, 0]
        self.count_lock = threading.Lock()
        self.rtt = rtt
        self.up = Direction(rate_bytes, rtt / 2)
        self.down = Direction(rate_bytes, rtt / 2)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", listen_port))
        self.sock.listen(64)

    def serve(self):
        while True:
            client, _ = self.sock.accept()
            accepted = time.monotonic()
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.connect(client, server, accepted)

    def connect(self, client, server, accepted):
        left = [2]
        lock = threading.Lock()

        def done():
            with lock:
                left[0] -= 1
                if left[0] == 0:
                    client.close()
                    server.close()

        # The client's first bytes leave after the handshake's round trip and
        # then take the one-way delay: 1.5 round trips after the connect.
        Pipe(client, server, self.up, accepted + 1.5 * self.rtt, done, self.counter(1))
        Pipe(server, client, self.down, 0.0, done, self.counter(0))

    def counter(self, which):
        if not self.count:
            return None

        def add(n, delivered):
            with self.count_lock:
                self.totals[which + (0 if delivered else 2)] += n
                with open(self.count, "w") as f:
                    f.write("%d %d %d %d\n" % tuple(self.totals))
        return add


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--to", type=int, required=True, help="port on 127.0.0.1 to forward to")
    parser.add_argument("--rate-mbit", type=float, default=100.0,
                        help="throughput limit of each direction, Mbit/s")
    parser.add_argument("--rtt-ms", type=float, default=20.0, help="round-trip time to add")
    parser.add_argument("--lifetime", type=float, default=3600)
    parser.add_argument("--count", help="keep the bytes delivered each way in this file")
    args = parser.parse_args()

    relay = Relay(args.listen, args.to, args.rate_mbit * 1e6 / 8, args.rtt_ms / 1000.0,
                  args.count)
    print("PORT %d" % relay.sock.getsockname()[1], flush=True)
    threading.Thread(target=relay.serve, daemon=True).start()
    try:
        time.sleep(args.lifetime)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
