#!/usr/bin/env python3
"""A name server that keeps its answers until told: it listens on UDP
LISTEN:53, prints "query NAME TYPE" for every question and holds them all
until the datagram "release" arrives; from then on it answers at once,
every A question with the one address given, any other with no records."""
import argparse
import socket
import struct


def question(data):
    labels = []
    at = 12
    while at < len(data) and data[at] != 0:
        length = data[at]
        labels.append(data[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype = struct.unpack("!H", data[at + 1:at + 3])[0] if at + 3 <= len(data) else 0
    return ".".join(labels), qtype, data[12:at + 5]


def answer(data, address):
    _, qtype, asked = question(data)
    records = b""
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    return data[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if records else 0, 0, 0) + asked + records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--address", required=True, help="the A answer")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((args.listen, 53))
    print("ready", flush=True)
    held = []
    released = False
    while True:
        data, peer = server.recvfrom(4096)
        if data == b"release":
            released = True
            for query, asker in held:
                server.sendto(answer(query, args.address), asker)
            print("released %d" % len(held), flush=True)
            held = []
            continue
        if len(data) < 17:
            continue
        name, qtype, _ = question(data)
        print("query %s %d" % (name, qtype), flush=True)
        if released:
            server.sendto(answer(data, args.address), peer)
        else:
            held.append((data, peer))


if __name__ == "__main__":
    main()
