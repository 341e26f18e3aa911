#!/usr/bin/python3
"""Walks a program stream and checks every program stream map.

Prints one line per map: "map <crc ok|crc bad> <id>=<stream_type> ...",
then "pes <count>". The CRC is the MPEG-2 CRC-32 (polynomial 0x04C11DB7,
initial value all ones, no final inversion) computed bit by bit here, so
that it does not share a table with the code under test.
"""
import sys


def mpeg_crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def main(path):
    data = open(path, 'rb').read()
    at = 0
    pes = 0
    while at + 4 <= len(data):
        if data[at:at + 3] != b'\0\0\1':
            print('lost sync at %d' % at)
            return 1
        code = data[at + 3]
        if code == 0xBA:
            at += 14 + (data[at + 13] & 7)
            continue
        length = data[at + 4] << 8 | data[at + 5]
        if code == 0xBC:
            psm = data[at:at + 6 + length]
            ok = mpeg_crc32(psm) == 0
            info = psm[8] << 8 | psm[9]
            es_at = 10 + info
            es_end = es_at + 2 + (psm[es_at] << 8 | psm[es_at + 1])
            entries = []
            es_at += 2
            while es_at < es_end:
                entries.append('%02x=%02x' % (psm[es_at + 1], psm[es_at]))
                es_at += 4 + (psm[es_at + 2] << 8 | psm[es_at + 3])
            print('map crc %s %s' % ('ok' if ok else 'bad', ' '.join(entries)))
        elif code >= 0xC0:
            pes += 1
        at += 6 + length
    print('pes %d' % pes)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
