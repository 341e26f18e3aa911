#!/usr/bin/python3
# Joins a multicast group on the loopback device and prints the RTP sequence
# number and SSRC of each datagram that arrives, one line each, until count
# datagrams came or the group stayed quiet for a second. Prints "ready" once
# it has joined.
import argparse
import socket
import struct
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--group", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--count", type=int, required=True)
args = parser.parse_args()

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
sock.bind((args.group, args.port))
membership = struct.pack("4s4s", socket.inet_aton(args.group), socket.inet_aton("127.0.0.1"))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
sock.settimeout(1.0)
print("ready", flush=True)
for _ in range(args.count):
    try:
        datagram = sock.recv(65536)
    except socket.timeout:
        break
    if len(datagram) < 12:
        print("short %d" % len(datagram), flush=True)
        continue
    sequence, = struct.unpack("!H", datagram[2:4])
    ssrc, = struct.unpack("!I", datagram[8:12])
    print("%d %d %d" % (sequence, ssrc, len(datagram)), flush=True)
sys.exit(0)
