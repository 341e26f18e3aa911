#!/usr/bin/python3
"""MIKEY key derivation (RFC 3830 sections 4.1.2 and 4.1.3) written apart
from the C++ code, with the two rules the devices derive keys by:
- the key is cut into 32-byte blocks, but the last block is len(key) % 32
  bytes long unless the key is exactly 32 bytes (a 64-byte key ends in an
  empty block and its last 32 bytes take no part);
- the labels of the keys from the pre-shared key carry the real CSB ID.

Reads lines "key-hex rand-hex csb-id cs-id constant length" and prints the
derived key in hex, one line each."""
import hashlib
import hmac
import sys


def p_sha1(s, label, m):
    out = b""
    a = hmac.new(s, label, hashlib.sha1).digest()
    for _ in range(m):
        out += hmac.new(s, a + label, hashlib.sha1).digest()
        a = hmac.new(s, a, hashlib.sha1).digest()
    return out


def prf(key, label, length):
    m = -(-length // 20)
    n = -(-len(key) // 32)
    blocks = [key[32 * i:32 * (i + 1)] for i in range(n - 1)]
    if n > 0:
        last = 32 if len(key) == 32 else len(key) % 32
        blocks.append(key[32 * (n - 1):32 * (n - 1) + last])
    out = bytes(length)
    for block in blocks:
        out = bytes(x ^ y for x, y in zip(out, p_sha1(block, label, m)[:length]))
    return out


for line in sys.stdin:
    key, rand, csb_id, cs_id, constant, length = line.split()
    label = (int(constant, 0).to_bytes(4, "big") + bytes([int(cs_id, 0)]) +
             int(csb_id, 0).to_bytes(4, "big") + bytes.fromhex(rand))
    print(prf(bytes.fromhex(key), label, int(length)).hex())
