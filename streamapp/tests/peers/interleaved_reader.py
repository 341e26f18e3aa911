#!/usr/bin/env python3
"""Plays the video track of an RTSP URL over interleaved TCP and prints one
line per H.264 frame it receives: "arrival seq-of-first-packet gap key",
where arrival is the wall clock in seconds, gap is 1 when RTP sequence
numbers are missing before the frame and key is 1 for a frame with an IDR
picture or a sequence parameter set.

usage: interleaved_reader.py URL READ_SECONDS [STALL_SECONDS RESUME_SECONDS]

With a stall, the client reads for READ_SECONDS, then stops reading for
STALL_SECONDS on a small receive buffer, then reads RESUME_SECONDS more;
the line "stall FROM TO" tells when it did not read."""
import select
import socket
import sys
import time
from urllib.parse import urlparse


def main():
    url = sys.argv[1]
    read_seconds = float(sys.argv[2])
    stall = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    resume = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    parsed = urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if stall > 0:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((parsed.hostname, parsed.port))
    pending = b""
    cseq = 0

    def request(method, target, lines=""):
        nonlocal cseq
        cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, lines)
        sock.sendall(text.encode())

    def reply():
        nonlocal pending
        while True:
            head = pending.find(b"\r\n\r\n")
            if head >= 0 and not pending.startswith(b"$"):
                header = pending[:head].decode(errors="replace")
                length = 0
                for line in header.split("\r\n"):
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                if len(pending) >= head + 4 + length:
                    text = pending[: head + 4 + length].decode(errors="replace")
                    pending = pending[head + 4 + length :]
                    return text
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed during the requests")
            pending += chunk

    request("DESCRIBE", url, "Accept: application/sdp\r\n")
    if not reply().startswith("RTSP/1.0 200"):
        raise SystemExit("DESCRIBE refused")
    request("SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    setup = reply()
    if not setup.startswith("RTSP/1.0 200"):
        raise SystemExit("SETUP refused: " + setup)
    session = setup.split("Session: ", 1)[1].split("\r\n", 1)[0].split(";", 1)[0]
    request("PLAY", url, "Session: %s\r\nRange: npt=0.000-\r\n" % session)
    if not reply().startswith("RTSP/1.0 200"):
        raise SystemExit("PLAY refused")

    state = {"seq": None, "ts": None, "gap": 0}
    out = []

    def packet(body):
        if len(body) < 13:
            return
        seq = (body[2] << 8) | body[3]
        ts = int.from_bytes(body[4:8], "big")
        csrc = body[0] & 0x0F
        offset = 12 + 4 * csrc
        if body[0] & 0x10 and len(body) >= offset + 4:
            offset += 4 + 4 * int.from_bytes(body[offset + 2 : offset + 4], "big")
        payload = body[offset:]
        if state["seq"] is not None and (state["seq"] + 1) & 0xFFFF != seq:
            state["gap"] = 1
        state["seq"] = seq
        key = 0
        if payload:
            kind = payload[0] & 0x1F
            if kind == 28 and len(payload) > 1:
                kind = payload[1] & 0x1F if payload[1] & 0x80 else 0
            elif kind == 24 and len(payload) > 3:
                kind = payload[3] & 0x1F
            key = 1 if kind in (5, 7) else 0
        if ts != state["ts"]:
            state["ts"] = ts
            out.append([time.time(), seq, state["gap"], key])
            state["gap"] = 0
        elif key and out:
            out[-1][3] = 1

    def read_for(seconds):
        nonlocal pending
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if not ready:
                continue
            chunk = sock.recv(65536)
            if not chunk:
                return False
            pending += chunk
            while len(pending) >= 4 and pending[0:1] == b"$":
                length = (pending[2] << 8) | pending[3]
                if len(pending) < 4 + length:
                    break
                if pending[1] == 0:
                    packet(pending[4 : 4 + length])
                pending = pending[4 + length :]
            # A text between packets (a notice) is skipped.
            if pending and pending[0:1] != b"$":
                head = pending.find(b"\r\n\r\n")
                if head >= 0:
                    pending = pending[head + 4 :]
        return True

    alive = read_for(read_seconds)
    if stall > 0 and alive:
        begin = time.time()
        time.sleep(stall)
        print("stall %.3f %.3f" % (begin, time.time()))
        alive = read_for(resume)
    for arrival, seq, gap, key in out:
        print("%.3f %d %d %d" % (arrival, seq, gap, key))
    print("alive %d" % (1 if alive else 0))


if __name__ == "__main__":
    main()
