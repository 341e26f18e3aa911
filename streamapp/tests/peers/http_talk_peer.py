#!/usr/bin/python3
"""A talker written the way a curl user would: its own Host and extra
headers on "POST /videotalk HTTP/1.1", Basic or Digest (hashlib) after a 401,
then "$"-framed audio up and the device's packets read back. Prints one JSON
line with what it saw."""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time


def header_of(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    end = pending.index(b"\r\n\r\n") + 4
    return pending[:end], pending[end:]


def request(port, authorization):
    lines = ["POST /videotalk HTTP/1.1", "Host: 127.0.0.1:%d" % port, "User-Agent: curl/7.88.1",
             "Accept: */*", "Content-Type: Audio/VXAV", "X-Talk-Peer: python"]
    if authorization:
        lines.append("Authorization: " + authorization)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def params_of(challenge):
    params = {}
    rest = challenge.split(" ", 1)[1] if " " in challenge else ""
    for part in rest.split(","):
        if "=" in part:
            key, value = part.split("=", 1)
            params[key.strip().lower()] = value.strip().strip('"')
    return params


def answer(reply, user, password):
    challenges = [line.split(":", 1)[1].strip() for line in reply.decode("latin-1").split("\r\n")
                  if line.lower().startswith("www-authenticate:")]
    digest = [c for c in challenges if c.lower().startswith("digest")]
    if digest:
        p = params_of(digest[0])
        ha1 = hashlib.md5(("%s:%s:%s" % (user, p["realm"], password)).encode()).hexdigest()
        ha2 = hashlib.md5(b"POST:/videotalk").hexdigest()
        if "qop" in p:
            cnonce = "0a4f113b"
            response = hashlib.md5(("%s:%s:00000001:%s:auth:%s" % (ha1, p["nonce"], cnonce, ha2)).encode()).hexdigest()
            return ('Digest username="%s", realm="%s", nonce="%s", uri="/videotalk", qop=auth, nc=00000001, '
                    'cnonce="%s", response="%s"' % (user, p["realm"], p["nonce"], cnonce, response))
        response = hashlib.md5(("%s:%s:%s" % (ha1, p["nonce"], ha2)).encode()).hexdigest()
        return ('Digest username="%s", realm="%s", nonce="%s", uri="/videotalk", response="%s"'
                % (user, p["realm"], p["nonce"], response))
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def packet(payload, channel=0):
    return b"$" + bytes([channel]) + struct.pack(">I", len(payload)) + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--audio", default="", help="payload bytes sent in packets of --piece bytes")
    parser.add_argument("--piece", type=int, default=160)
    parser.add_argument("--early", action="store_true", help="the first packet rides behind the request")
    parser.add_argument("--oversize", type=int, default=0, help="announce a packet of this many bytes")
    parser.add_argument("--device-bytes", type=int, default=1, help="device audio to wait for")
    args = parser.parse_args()

    audio = open(args.audio, "rb").read() if args.audio else b""
    pieces = [audio[i:i + args.piece] for i in range(0, len(audio), args.piece)]
    result = {"status": 0, "reply": "", "device_bytes": 0, "eof": False}
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=60)
    first = request(args.port, "")
    if args.early and pieces:
        first += packet(pieces.pop(0))
    sock.sendall(first)
    reply, pending = header_of(sock, b"")
    if reply is not None and reply.startswith(b"HTTP/1.1 401") and args.user:
        # The early packet went with the refused request: the device drops it.
        sock.sendall(request(args.port, answer(reply, args.user, args.password)))
        reply, pending = header_of(sock, pending)
    if reply is None:
        result["eof"] = True
        print(json.dumps(result))
        return 0
    result["status"] = int(reply.split(b" ")[1])
    result["reply"] = base64.b64encode(reply).decode()
    if result["status"] != 200:
        print(json.dumps(result))
        return 0
    for piece in pieces:
        sock.sendall(packet(piece))
    if args.oversize:
        sock.sendall(struct.pack(">cBI", b"$", 0, args.oversize) + os.urandom(args.oversize))
    deadline = time.time() + 60
    while time.time() < deadline:
        if not args.oversize and result["device_bytes"] >= args.device_bytes:
            break
        while len(pending) >= 6 and len(pending) >= 6 + struct.unpack(">I", pending[2:6])[0]:
            size = struct.unpack(">I", pending[2:6])[0]
            result["device_bytes"] += size
            pending = pending[6 + size:]
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            result["eof"] = True
            break
        pending += chunk
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
