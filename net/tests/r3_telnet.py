#!/usr/bin/python3
"""Drives the telnet client on a pseudo-terminal against the R3 console.

usage: r3_telnet.py PORT PROMPT LINE...
Waits for the prompt, types each line, waits for the prompt again, then
types "bye" and prints everything the client showed.
"""
import os
import pty
import select
import subprocess
import sys
import time

port, prompt, lines = sys.argv[1], sys.argv[2].encode(), sys.argv[3:]
master, slave = pty.openpty()
client = subprocess.Popen(["telnet", "127.0.0.1", port], stdin=slave, stdout=slave, stderr=slave,
                          close_fds=True)
os.close(slave)
seen = b""


def read_until(marker, after, limit=30.0):
    global seen
    until = time.monotonic() + limit
    while seen.count(marker, after) == 0 and time.monotonic() < until:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                return False
    return seen.count(marker, after) > 0


ok = read_until(prompt, 0)
for line in lines:
    mark = len(seen)
    os.write(master, line.encode() + b"\r")
    # The echoed line ends with CR LF; the next prompt follows the output.
    ok = ok and read_until(prompt, mark + len(line) + 1)
os.write(master, b"bye\r")
read_until(b"closed by foreign host", len(seen), 10.0)
client.kill()
client.wait()
sys.stdout.write(seen.decode("utf-8", "replace"))
sys.exit(0 if ok else 1)
