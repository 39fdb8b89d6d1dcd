#!/usr/bin/env python3
"""Independent vectors for the base64 codec, the zlib compression and the
legacy payment text. Run: python3 compression_vectors.py"""
import base64
import hashlib
import zlib

print("zlib", zlib.ZLIB_RUNTIME_VERSION)

# base64 encodings
for data in [b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar",
             bytes([0, 255, 128, 1]), bytes(range(256))]:
    enc = base64.b64encode(data).decode()
    print("b64", data.hex(), enc)

# zlib level 9 stream of a text, base64 encoded
text = b"Varnel ledger compression vector: " + b"abcdefghij" * 20 + b"\x00\x01\xff end"
print("text", text.hex())
print("zlib9", base64.b64encode(zlib.compress(text, 9)).decode())
print("empty", base64.b64encode(zlib.compress(b"", 9)).decode())

# digest text signed by the payment text
fr = "02" + "AB" * 32
to = "03" + "CD" * 32
print("payment_digest", hashlib.sha256((fr + to + "2.500000" + "7").encode()).hexdigest())
for v in [2.5, 0.0078125, 0.0000005, 1e21, -3.25, 123456.1234565]:
    print("fixed", repr(v), "%f" % v)
