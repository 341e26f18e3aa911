#!/usr/bin/python3
"""An RTSP client that describes a stream, then waits for the requests the
server sends on its own and answers each with 200.

Usage: keepalive_client.py URL COUNT
Prints "local-port=N", then for each request the server sent, its request
line and its headers, and a line "--" after each.
"""
import socket
import sys
import time
import urllib.parse


def read_message(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        rest += chunk
    return lines, rest[length:]


def main():
    url, count = sys.argv[1], int(sys.argv[2])
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port), timeout=60)
    print("local-port=%d" % sock.getsockname()[1], flush=True)
    sock.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: keepalive-test\r\n\r\n" % url).encode())
    pending = b""
    seen = 0
    deadline = time.monotonic() + 120
    while seen < count and time.monotonic() < deadline:
        lines, pending = read_message(sock, pending)
        if lines[0].startswith("RTSP/1.0"):
            continue
        seen += 1
        for line in lines:
            print(line)
        print("--", flush=True)
        cseq = next((l.partition(":")[2].strip() for l in lines[1:] if l.lower().startswith("cseq:")), "0")
        sock.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n\r\n" % cseq).encode())
    sock.close()


if __name__ == "__main__":
    main()
