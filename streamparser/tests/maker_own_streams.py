#!/usr/bin/python3
"""Writes a stream in one of the maker's own formats or the Hik private one.

Usage: maker_own_streams.py FORMAT OUT UNIT...
FORMAT is vxps, new4, new192, new193, vxpt, hb, hikprivate or star. Each UNIT is
KIND:PATH, KIND one of I (video key frame), P (other video frame), B
(bidirectional frame) or A (sound); PATH holds the unit's bytes, H.264
(starting 00 00 00 01) or MPEG-4 (starting 00 00 01 B0 or B6), and AAC
for sound. Pictures are 320 x 240 at 25 frames a second, 40 ms apart; the
stream ends with the start word that lets its last frame go out.
"""
import struct
import sys


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def le32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def be16(v):
    return struct.pack('>H', v & 0xFFFF)


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def packed_time(year, month, day, hour, minute, second):
    return (year - 2000) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second


# 2009-05-14 10:20:30: no start-code-like bytes in its little-endian form.
TIME = packed_time(2009, 5, 14, 10, 20, 30)
BIAS = 0x6902


def is_h264(units):
    return any(k != 'A' and u[:4] == b'\0\0\0\1' for k, u in units)


def vxps(units):
    h264 = is_h264(units)
    pack = b'\x00\x00\x01\xba' + bytes([0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xf8])
    video = b'VXES\0\0' + be16(2 if h264 else 1) + be16(320 + BIAS) + be16(240 + BIAS) + be16(25) + be16(1) + le32(TIME)
    audio = b'VXES\0\0' + be16(26) + be32(48000 + BIAS) + be16(16 + BIAS) + be16(1 + BIAS) + le32(TIME)
    entries = bytes([0x1b if h264 else 0x10, 0xe0]) + be16(len(video)) + video
    entries += bytes([0x0f, 0xc0]) + be16(len(audio)) + audio
    body = b'\xe0\xff' + be16(0) + be16(len(entries)) + entries + b'\0\0\0\0'
    psm = b'\x00\x00\x01\xbc' + be16(len(body)) + body
    out = bytearray()
    n = {'A': 0, 'V': 0}
    for kind, unit in units:
        medium = 'A' if kind == 'A' else 'V'
        pts = n[medium] * (1920 if medium == 'A' else 3600) + 90000
        n[medium] += 1
        out += pack
        if kind == 'I':
            out += psm
        for at in range(0, len(unit), 60000):
            chunk = unit[at:at + 60000]
            stamp = bytes([0x21 | (pts >> 29 & 0x0e), pts >> 22 & 0xff, 0x01 | (pts >> 14 & 0xfe), pts >> 7 & 0xff,
                           0x01 | (pts << 1 & 0xfe)])
            head = b'\x80\x80\x05' + stamp
            out += b'\x00\x00\x01' + (b'\xc0' if medium == 'A' else b'\xe0') + be16(len(head) + len(chunk)) + head + chunk
    return bytes(out + pack)


def audio_packet(unit, header):
    return (b'\x00\x00\x01\xf0' + bytes([26, 9]) + le16(len(unit))).ljust(header, b'\0') + unit


def new_stream(variant):
    def write(units):
        h264 = is_h264(units)
        key_first = variant == 192
        # Of each pair the first code (FA, FC) carries I frames in variant 192.
        pair = (0xfc, 0xfd) if h264 else (0xfa, 0xfb)
        i_code, p_code = (pair[0], pair[1]) if key_first else (pair[1], pair[0])
        long_headers = variant == 193
        out = bytearray()
        for kind, unit in units:
            if kind == 'A':
                out += audio_packet(unit, 8)
            elif kind == 'I':
                header = b'\x00\x00\x01' + bytes([i_code, 0, 25, 320 // 8, 240 // 8]) + le32(TIME) + le32(len(unit))
                out += header + (b'\xff' * 4 if long_headers else b'') + unit
            else:
                header = b'\x00\x00\x01' + bytes([p_code]) + le32(len(unit))
                out += header + (b'\xff' * 4 if long_headers else b'') + unit
        return bytes(out + b'\x00\x00\x01\xf0')
    return write


def vxpt(units):
    out = bytearray()
    for kind, unit in units:
        out += audio_packet(unit, 8) if kind == 'A' else b'VXPT' + le32(len(unit)) + unit
    return bytes(out + b'VXPT')


def hb(units):
    """MPEG-4 cut into numbered 1024-byte blocks; a sound packet after the
    block that completes each picture."""
    out = bytearray()
    data = bytearray()
    number = 1
    size = (320 // 16) << 3 | (240 // 16) << 9

    def block(chunk):
        nonlocal number
        head = b'\x00\x00\x01\xf2' + bytes([0, 25 << 3]) + le16(size) + be32(1242290430) + le32(number)
        number += 1
        return head + chunk.ljust(1024, b'\0')

    for kind, unit in units:
        if kind == 'A':
            out += audio_packet(unit, 16)
            continue
        data += unit
        while len(data) >= 1024:
            out += block(bytes(data[:1024]))
            del data[:1024]
    if data:
        out += block(bytes(data))
    return bytes(out + b'\x00\x00\x01\xf2')


def hikprivate(units):
    out = bytearray()
    types = {'I': 0x1003, 'P': 0x1004, 'B': 0x1005, 'A': 0x1001}
    for kind, unit in units:
        group = le32(1) + b'\0' * 8 + le32(0x1000) + le32(0x1001) + le16(320) + le16(240) + le32(0x1001)
        group += le32(0x1000 + 25)
        group = group.ljust(44, b'\0') + le32(TIME)
        block = le16(types[kind]).ljust(16, b'\0') + le32(len(unit))
        out += group + block + unit
    # A group goes out once a group header's room behind it is buffered.
    return bytes(out + b'\0' * 48)


def star(units):
    """Indexes of ten entries each, the frames' data behind each index."""
    code = b'x264' if is_h264(units) else b'M4S2'
    out = bytearray()
    video = 0
    for at in range(0, len(units), 10):
        chunk = units[at:at + 10]
        entries = bytearray()
        for kind, unit in chunk:
            if kind == 'A':
                entries += le32(len(unit)) + le32(0) + b'\0' * 4 + b'\0\0' + le16(0) + le16(0) + le16(0)
            else:
                video += 1
                entries += le32(len(unit)) + le32(video * 40) + code + b'\0\0' + le16(320) + le16(240)
                entries += le16(3 if kind == 'I' else 2)
        out += b'FGGF' + b'\0' * 4 + le32(0) + b'\0' * 4 + le16(len(chunk)) + b'\0\0' + entries
        for kind, unit in chunk:
            out += unit
    return bytes(out)


FORMATS = {
    'vxps': vxps,
    'new4': new_stream(4),
    'new192': new_stream(192),
    'new193': new_stream(193),
    'vxpt': vxpt,
    'hb': hb,
    'hikprivate': hikprivate,
    'star': star,
}


def main():
    units = []
    for arg in sys.argv[3:]:
        kind, path = arg.split(':', 1)
        with open(path, 'rb') as f:
            units.append((kind, f.read()))
    with open(sys.argv[2], 'wb') as f:
        f.write(FORMATS[sys.argv[1]](units))


if __name__ == '__main__':
    main()
