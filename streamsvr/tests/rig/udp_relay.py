#!/usr/bin/python3
"""A lossy UDP relay for tests: takes datagrams on 127.0.0.1:--port and
forwards them to 127.0.0.1:--to after --delay seconds, through a token
bucket of --rate bytes a second holding at most --burst bytes, and drops
--loss of them at random (seeded, so runs compare). Prints "ready" once it
listens, and once the sender stayed quiet for --quiet seconds the line
"bucket <n> loss <n> forwarded <n>" and ends.
"""
import argparse
import heapq
import random
import select
import socket
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--burst", type=float, required=True)
    parser.add_argument("--loss", type=float, default=0.05)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--quiet", type=float, default=2.0)
    args = parser.parse_args()

    rng = random.Random(35)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Past the system's limit where allowed (root): a relay that the machine
    # starves for a while must not lose more than it is told to.
    try:
        sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", args.port))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("ready", flush=True)
    tokens = args.burst
    last = time.monotonic()
    heard = None
    pending = []
    order = 0
    counts = {"bucket": 0, "loss": 0, "forwarded": 0}
    while True:
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, datagram = heapq.heappop(pending)
            out.sendto(datagram, ("127.0.0.1", args.to))
        if heard is not None and not pending and now - heard > args.quiet:
            break
        wait = pending[0][0] - now if pending else 0.1
        readable, _, _ = select.select([sock], [], [], max(wait, 0))
        if not readable:
            continue
        datagram = sock.recv(65536)
        now = time.monotonic()
        heard = now
        tokens = min(args.burst, tokens + (now - last) * args.rate)
        last = now
        if tokens < len(datagram):
            counts["bucket"] += 1
            continue
        tokens -= len(datagram)
        if rng.random() < args.loss:
            counts["loss"] += 1
            continue
        counts["forwarded"] += 1
        order += 1
        heapq.heappush(pending, (now + args.delay, order, datagram))
    print("bucket %d loss %d forwarded %d" % (counts["bucket"], counts["loss"], counts["forwarded"]), flush=True)


if __name__ == "__main__":
    main()
