#!/usr/bin/python3
"""Writes a stream in one of the other makers' private formats.

Usage: maker_streams.py FORMAT OUT UNIT...
Each UNIT is KIND:PATH, KIND one of I (video key frame), P (other video
frame) or A (sound); PATH holds the unit's bytes. The frames carry the
units as they are, numbered and timed at 40 ms a frame, 320 x 240 at 25
frames a second; a stream whose last frame ends only at the next start
word gets one more start word at its end.
"""
import struct
import sys


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def le32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def pad(header, size):
    return header + b'\0' * (size - len(header))


def sanli(kind, unit, n):
    return pad(b'\x00\x0dST' + le32(len(unit)) + b'\0' * 7 + b'\x01', 32) + unit


def dvr(kind, unit, n):
    return pad(b'\x10\x00\x09\x02' + le32(len(unit)), 16) + unit


def pu8000(kind, unit, n):
    header = pad(b'\x01\x00\x00\x00' + le32(1), 16) + le32(len(unit)) + b'\0' + (b'\x00' if kind == 'A' else b'\x05')
    return pad(header, 24) + unit


def mdvrx(kind, unit, n):
    if kind == 'I':
        return pad(b'00dc' + CODEC_TAG[0], 168) + unit
    return pad(b'01dc', 64) + unit


def lvff(kind, unit, n):
    return b'00dc' + le32(len(unit) + 8) + le32(n * 40) + b'\0\0' + le16(25) + unit


def tdwy(kind, unit, n):
    return pad(b'\x00\x00\x00\x02' + b'\0' * 8 + le32(n + 1) + le32(n * 40) + le32(len(unit)), 32) + unit


def langchi(kind, unit, n):
    header = pad(b'\x00\x00\x01\xb3' + le32(n * 40) + b'\0' * 8 + le16(n + 1) + b'\0\0' + le32(len(unit)), 28)
    header = pad(header + b'LAUNCHDIGITAL', 48) + CODEC_TAG[0]
    return pad(header, 56) + le16(320) + le16(240) + b'\0' * 28 + unit


def huanghe(kind, unit, n):
    header = pad(b'\x00\x00\x01\x0b' + le32(len(unit) + 32), 22) + le16(320) + le16(240) + b'\0\0' + le16(25)
    return pad(pad(header, 36) + le32(n * 40), 44) + unit


def hengyi(kind, unit, n):
    kind_byte = b'\x08' if kind == 'A' else b'\x01'
    return pad(b'\x00\x00\x01\xc7' + kind_byte, 14) + le32(len(unit) + 4) + b'\0' * 4 + unit


def zwsj(kind, unit, n):
    return b'JVS\x01' + le32(len(unit)) + unit


def be16(v):
    return struct.pack('>H', v & 0xFFFF)


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def dali(kind, unit, n):
    if CODEC_TAG[0] == b'H264':
        return pad(b'\x55\xaa\xaa\x55', 13) + b'\x01\0\0' + be32(1700000000 + n) + be32(len(unit)) + unit
    return pad(b'\x55\xaa\xaa\x55', 13) + b'\x01' + be16(len(unit)) + unit


def h3c(kind, unit, n):
    """Video in packets of at most 1400 bytes, the last one marked."""
    out = b''
    pieces = [unit[i:i + 1400] for i in range(0, len(unit), 1400)] or [b'']
    for i, piece in enumerate(pieces):
        last = b'\x80' if i + 1 == len(pieces) else b'\0'
        kind_byte = b'\x00' if kind == 'A' else b'\x06'
        out += pad(pad(b'\x57\x13\x00\x00', 12) + last, 17) + kind_byte + le16(len(piece)) + b'\0' * 4 + piece
    return out


KAER_FRAME = [0]


def kaer(kind, unit, n):
    """Packets of at most 1400 payload bytes; each frame a frame number of
    its own. A packet payload starts 00 00 00 01: the first video packet's
    is the unit's own, the others' are put in front and marked (bit 7)."""
    number = KAER_FRAME[0]
    KAER_FRAME[0] += 1
    tick = (n * 4) % 100
    start = b'\x00\x00\x00\x01'
    if kind == 'A':
        pieces = [(0x50, start + unit)]
    else:
        pieces = [(0x00, unit[:1400])]
        pieces += [(0x80, start + unit[i:i + 1400]) for i in range(1400, len(unit), 1400)]
    out = b''
    for kind_byte, payload in pieces:
        out += le16(number) + b'\0' * 6 + bytes([tick, kind_byte]) + le16(len(payload)) + payload
    return out


FORMATS = {
    'sanli': (sanli, b'', b''),
    'dvr': (dvr, b'', b''),
    'pu8000': (pu8000, b'', b''),
    'mdvrx': (mdvrx, b'', b'03wb' + b'\0' * 200),
    'lvff': (lvff, b'', b''),
    'tdwy': (tdwy, b'', b'\x00\x01\x16\x00'),
    'langchi': (langchi, b'', b''),
    'huanghe': (huanghe, b'', b''),
    'hengyi': (hengyi, pad(b'\x00\x00\x01\xc6', 10) + le16(25) + le16(16000) + b'\0' * 5, b''),
    'zwsj': (zwsj, b'', b'JVS\x01'),
    'dali': (dali, b'', b''),
    'h3c': (h3c, b'', b''),
    # The last frame ends at the next frame's first packet.
    'kaer': (kaer, b'', b'\xff\xff' + b'\0' * 8 + le16(4) + b'\x00\x00\x00\x01' + b'\0' * 4),
}


# The codec name the headers that carry one give: "H264" for H.264 units,
# nothing for MPEG-4 units (which start with 00 00 01 B0 or B6).
CODEC_TAG = [b'H264']


def main():
    write, head, tail = FORMATS[sys.argv[1]]
    units = []
    for arg in sys.argv[3:]:
        kind, path = arg.split(':', 1)
        with open(path, 'rb') as f:
            units.append((kind, f.read()))
    video_units = [u for k, u in units if k != 'A']
    if video_units and video_units[0][3:4] in (b'\xb0', b'\xb6'):
        CODEC_TAG[0] = b'\0\0\0\0'
    out = bytearray(head)
    if sys.argv[1] == 'dali':
        out += b'DALI264' if CODEC_TAG[0] == b'H264' else b'DALIMP4'
    video = 0
    for kind, unit in units:
        out += write(kind, unit, video)
        if kind != 'A':
            video += 1
    out += tail
    with open(sys.argv[2], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
