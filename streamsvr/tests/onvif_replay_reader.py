#!/usr/bin/python3
"""Reads the interleaved RTP packets of a file ('$', channel, 16-bit length,
packet) and prints one line per packet with its replay header extension:
channel sequence marker C E D cseq ntp-seconds ntp-fraction. A packet that
is not RTP version 2 with one 0xABAC extension of three words and zero
reserved bits gives a line starting with "error"."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
at = 0
while at < len(data):
    if at + 4 > len(data) or data[at] != 0x24:
        print('error: no interleave header at %d' % at)
        break
    channel = data[at + 1]
    length = struct.unpack('>H', data[at + 2:at + 4])[0]
    packet = data[at + 4:at + 4 + length]
    at += 4 + length
    if len(packet) != length or length < 28:
        print('error: short packet at %d' % at)
        break
    first, second, sequence = struct.unpack('>BBH', packet[:4])
    if first >> 6 != 2 or not first & 0x10 or first & 0x0F:
        print('error: header byte 0x%02x' % first)
        continue
    profile, words, seconds, fraction, flags, cseq, reserved = struct.unpack('>HHIIBBH', packet[12:28])
    if profile != 0xABAC or words != 3 or flags & 0x1F or reserved:
        print('error: extension %s' % packet[12:28].hex())
        continue
    print(channel, sequence, second >> 7, flags >> 7 & 1, flags >> 6 & 1, flags >> 5 & 1, cseq, seconds, fraction)
