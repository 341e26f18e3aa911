#!/usr/bin/python3
"""Plays an RTSP URL interleaved over TCP and writes every byte received.

Sends OPTIONS, DESCRIBE, SETUP for each track (interleaved 0-1, 2-3, ...)
and PLAY, records for the given seconds, sends TEARDOWN and reads until the
server has been quiet for a while, so that the file holds every byte the
server sent. The server may send media before its PLAY answer; those bytes
are kept like any other. With --describe-out it writes the DESCRIBE answer's
body there instead and stops.
"""
import argparse
import re
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="every byte received while playing")
    group.add_argument("--describe-out", help="the DESCRIBE answer's body, and stop there")
    args = parser.parse_args()

    host, port = re.match(r"rtsp://([^:/]+):(\d+)", args.url).groups()
    sock = socket.create_connection((host, int(port)), timeout=10)
    received = bytearray()
    cseq = [0]

    def request(method, url, extra=""):
        cseq[0] += 1
        sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq[0], extra)).encode())
        # Read until the answer with this CSeq is complete in what we hold.
        pattern = re.compile(rb"RTSP/1.0 (\d+)[^\r]*\r\n((?:[^\r]+\r\n)*?)CSeq: %d\r\n((?:[^\r]+\r\n)*)\r\n"
                             % cseq[0], re.I)
        while True:
            match = pattern.search(received)
            if match:
                headers = match.group(2) + match.group(3)
                length = re.search(rb"Content-Length: *(\d+)", headers, re.I)
                end = match.end() + (int(length.group(1)) if length else 0)
                if len(received) >= end:
                    return headers, bytes(received[match.end():end])
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed during " + method)
            received.extend(chunk)

    request("OPTIONS", args.url)
    _, sdp = request("DESCRIBE", args.url, "Accept: application/sdp\r\n")
    if args.describe_out:
        sock.close()
        with open(args.describe_out, "wb") as out:
            out.write(sdp)
        return 0
    base = args.url.rstrip("/")
    controls = re.findall(rb"a=control:(\S+)", sdp)
    tracks = [c.decode() for c in controls if c != b"*"]
    session = None
    for index, control in enumerate(tracks):
        url = control if control.startswith("rtsp://") else base + "/" + control
        extra = "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (2 * index, 2 * index + 1)
        if session:
            extra += "Session: %s\r\n" % session
        headers, _ = request("SETUP", url, extra)
        session = re.search(rb"Session: *([^;\r]+)", headers).group(1).decode()
    request("PLAY", args.url, "Session: %s\r\nRange: npt=0-\r\n" % session)

    end = time.monotonic() + args.seconds
    sock.settimeout(0.2)
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        received.extend(chunk)
    sock.settimeout(10)
    request("TEARDOWN", args.url, "Session: %s\r\n" % session)
    sock.settimeout(1.0)
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        received.extend(chunk)
    sock.close()
    with open(args.out, "wb") as out:
        out.write(received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
