#!/usr/bin/env python3
"""A shaped point-to-point link between this network namespace and another one.

Two TUN devices, "slA" here (10.99.0.1) and "slB" in the other namespace (10.99.0.2); every IP
packet between them is held for the one-way delay and sent no faster than the rate, each way,
with a queue of at most 1000 packets (what `tc qdisc ... netem delay D rate R` does; this
kernel has no netem). Counts the bytes each way; SIGUSR1 prints the counts so far.

Usage: slowlink_link.py NETNS_PATH DELAY_MS RATE_MBIT
"""
import collections
import ctypes
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
QUEUE_LIMIT = 1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def configure(name, local, peer):
    subprocess.run(["ip", "addr", "add", local, "peer", peer, "dev", name], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)


class Way:
    """One direction: packets wait for the wire (rate) and then for the delay."""

    def __init__(self, out_fd, delay, rate_bps):
        self.out_fd, self.delay, self.rate = out_fd, delay, rate_bps
        self.queue = collections.deque()  # (departure time, packet)
        self.wire_free = 0.0
        self.bytes = self.packets = self.dropped = 0

    def take(self, packet, now):
        if len(self.queue) >= QUEUE_LIMIT:
            self.dropped += 1
            return
        self.wire_free = max(now, self.wire_free) + len(packet) * 8 / self.rate
        self.queue.append((self.wire_free + self.delay, packet))

    def send_due(self, now):
        while self.queue and self.queue[0][0] <= now:
            _, packet = self.queue.popleft()
            try:
                os.write(self.out_fd, packet)
                self.bytes += len(packet)
                self.packets += 1
            except BlockingIOError:
                self.dropped += 1

    def next_due(self):
        return self.queue[0][0] if self.queue else None


def main():
    netns, delay_ms, rate_mbit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    a = open_tun("slA")
    configure("slA", "10.99.0.1", "10.99.0.2")
    libc = ctypes.CDLL(None, use_errno=True)
    ns = os.open(netns, os.O_RDONLY)
    if libc.setns(ns, CLONE_NEWNET) != 0:
        sys.exit("setns: " + os.strerror(ctypes.get_errno()))
    b = open_tun("slB")
    configure("slB", "10.99.0.2", "10.99.0.1")
    delay, rate = delay_ms / 1000, rate_mbit * 1e6
    ways = {a: Way(b, delay, rate), b: Way(a, delay, rate)}
    down, up = ways[b], ways[a]  # down: from the other namespace to this one

    def report(*_):
        print(f"down {down.bytes} bytes {down.packets} packets {down.dropped} dropped; "
              f"up {up.bytes} bytes {up.packets} packets {up.dropped} dropped", flush=True)

    signal.signal(signal.SIGUSR1, report)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    while True:
        now = time.monotonic()
        for w in ways.values():
            w.send_due(now)
        dues = [d for d in (w.next_due() for w in ways.values()) if d is not None]
        timeout = max(0.0, min(dues) - time.monotonic()) if dues else 1.0
        try:
            ready, _, _ = select.select([a, b], [], [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        for fd in ready:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                ways[fd].take(packet, now)


if __name__ == "__main__":
    main()
