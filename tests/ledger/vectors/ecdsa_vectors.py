#!/usr/bin/env python3
"""Independent reference for deterministic signatures: secp256k1 arithmetic in
plain Python integers, the nonce of RFC 6979 (HMAC-SHA256, hashlib and hmac),
s turned to its low form. For each private key and message it prints the
signed digest (the ASCII of the first 32 characters of the message's SHA-256
hex text), the compressed public key and the 128-digit signature; the C++
tests paste its output. Run: python3 ecdsa_vectors.py"""
import hashlib
import hmac
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'vectors'))
from secp256k1 import G, N, P, add, mul  # noqa: E402


def rfc6979_nonce(d, digest):
    x = d.to_bytes(32, 'big')
    h = (int.from_bytes(digest, 'big') % N).to_bytes(32, 'big')
    v = b'\x01' * 32
    k = b'\x00' * 32
    k = hmac.new(k, v + b'\x00' + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b'\x01' + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        t = int.from_bytes(v, 'big')
        if 1 <= t < N:
            return t
        k = hmac.new(k, v + b'\x00', hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def sign(d, digest):
    k = rfc6979_nonce(d, digest)
    r = mul(k, G)[0] % N
    s = pow(k, N - 2, N) * (int.from_bytes(digest, 'big') + r * d) % N
    if s > N // 2:
        s = N - s
    return '%064X%064X' % (r, s)


def compressed(d):
    x, y = mul(d, G)
    return '%02X%064X' % (2 + (y & 1), x)


CASES = [
    ('0' * 63 + '1', '1234'),
    (hashlib.sha256(b'varnel ecdsa vector key').hexdigest(), 'a block hash'),
    ('fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140', ''),
]

for priv, message in CASES:
    digest = hashlib.sha256(message.encode()).hexdigest()[:32].encode()
    d = int(priv, 16)
    print('{"%s", "%s", "%s", "%s"},' % (priv, message, compressed(d), sign(d, digest)))
