#!/usr/bin/env python3
"""The tests' stand-in for the servers of the P2P system.

Here it is the STUN server on the P2P port: it answers Binding requests
with MAPPED-ADDRESS and/or XOR-MAPPED-ADDRESS, plain or scrambled, and can
delay or drop its answers and send forged ones first, as a LAN host or a
confused server would.

Prints "ready <port>" once bound; ends when its standard input closes.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

COOKIE = 0x2112A442
MASK = 0xFF
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
SOFTWARE = 0x8022


def scramble(data):
    return bytes(b ^ MASK for b in data)


def attribute(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * pad


def address_value(ip, port, xored):
    raw = socket.inet_aton(ip)
    if xored:
        port ^= COOKIE >> 16
        raw = bytes(a ^ b for a, b in zip(raw, struct.pack(">I", COOKIE)))
    return struct.pack(">BBH", 0, 1, port) + raw


def binding_response(tid, ip, port, kinds):
    body = b""
    for kind in kinds:
        body += attribute(kind, address_value(ip, port, kind == XOR_MAPPED_ADDRESS))
    body += attribute(SOFTWARE, b"p2p stand-in")
    return struct.pack(">HHI", BINDING_RESPONSE, len(body), COOKIE) + tid + body


def parse_request(data):
    """The transaction id of a Binding request, or None."""
    if len(data) < 20:
        return None
    kind, length, cookie = struct.unpack(">HHI", data[:8])
    if kind != BINDING_REQUEST or cookie != COOKIE or len(data) < 20 + length:
        return None
    return data[8:20]


class StunResponder:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        # Forged answers come from another port of the same host.
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((args.host, 0))
        self.kinds = []
        if "xor" in args.attributes.split(","):
            self.kinds.append(XOR_MAPPED_ADDRESS)
        if "mapped" in args.attributes.split(","):
            self.kinds.append(MAPPED_ADDRESS)
        fake_ip, fake_port = args.false_address.rsplit(":", 1)
        self.fake = (fake_ip, int(fake_port))
        self.requests = 0

    def port(self):
        return self.sock.getsockname()[1]

    def send(self, sock, data, peer):
        if self.args.scramble:
            data = scramble(data)
        sock.sendto(data, peer)

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            if self.args.scramble:
                data = scramble(data)
            tid = parse_request(data)
            if tid is None:
                continue
            self.requests += 1
            if self.requests <= self.args.drop:
                continue
            if self.args.spoof:
                self.send(self.other, binding_response(tid, *self.fake, self.kinds), peer)
            if self.args.stale:
                self.send(self.sock, binding_response(os.urandom(12), *self.fake, self.kinds), peer)
            if self.args.only_forged:
                continue
            if self.args.delay_ms > 0:
                time.sleep(self.args.delay_ms / 1000.0)
            self.send(self.sock, binding_response(tid, peer[0], peer[1], self.kinds), peer)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the P2P port (0: any)")
    parser.add_argument("--scramble", action="store_true", help="scrambled mode both ways")
    parser.add_argument("--attributes", default="xor,mapped", help="any of xor,mapped")
    parser.add_argument("--delay-ms", type=int, default=0, help="delay of each true answer")
    parser.add_argument("--drop", type=int, default=0, help="requests left unanswered first")
    parser.add_argument("--spoof", action="store_true",
                        help="first answer each request from another port, with the false address")
    parser.add_argument("--stale", action="store_true",
                        help="first send an answer with an id of no request, with the false address")
    parser.add_argument("--only-forged", action="store_true", help="never send the true answer")
    parser.add_argument("--false-address", default="6.6.6.6:6666")
    args = parser.parse_args()

    responder = StunResponder(args)
    threading.Thread(target=responder.serve, daemon=True).start()
    print("ready %d" % responder.port(), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
