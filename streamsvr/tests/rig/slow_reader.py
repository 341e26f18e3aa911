#!/usr/bin/python3
"""A slow TCP peer for tests: listens on 127.0.0.1, accepts one connection,
reads it in small pieces with a pause between them and writes every byte to
a file once the connection ends (under a temporary name, then renamed).
With --stop-after it stops reading after that many bytes and holds the
connection open until killed.

Prints "ready <port>" on standard output once it listens.
"""
import argparse
import os
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--piece", type=int, default=2048)
    parser.add_argument("--pause", type=float, default=0.002)
    parser.add_argument("--stop-after", type=int, default=-1)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    print("ready %d" % args.port, flush=True)
    conn, _ = listener.accept()
    received = bytearray()
    while True:
        if 0 <= args.stop_after <= len(received):
            while True:
                time.sleep(1)
        chunk = conn.recv(args.piece)
        if not chunk:
            break
        received.extend(chunk)
        time.sleep(args.pause)
    # Whole or not at all: the test reads the file as soon as it exists.
    with open(args.out + ".part", "wb") as out:
        out.write(received)
    os.replace(args.out + ".part", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
