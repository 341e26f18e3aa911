#!/usr/bin/python3
"""A TCP receiver that falls behind: connects to 127.0.0.1:PORT with a small
receive buffer, reads RATE bytes a second for SLOW seconds, then as fast as it
can until the sender closes, and writes everything received to OUT.
Modes: "read" as above; "reset" sends a reset after RESET bytes; "stall"
stops reading after RESET bytes and holds the connection until killed."""
import socket
import struct
import sys
import time

port, rcvbuf, rate, slow, mode, reset_after, out = sys.argv[1:8]
port, rcvbuf, rate, slow, reset_after = int(port), int(rcvbuf), int(rate), float(slow), int(reset_after)

sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
sock.connect(("127.0.0.1", port))
received = bytearray()
start = time.monotonic()
tick = 0.05
while time.monotonic() - start < slow:
    want = max(1, int(rate * tick))
    if mode != "read":
        want = min(want, reset_after - len(received))
        if want <= 0:
            break
    chunk = sock.recv(want)
    if not chunk:
        break
    received += chunk
    time.sleep(tick)
if mode == "reset":
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
elif mode == "stall":
    time.sleep(3600)
else:
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        received += chunk
with open(out, "wb") as f:
    f.write(received)
