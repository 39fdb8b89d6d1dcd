#!/usr/bin/env python3
"""Independent computation of the block-creator draws used by
tests/chain/selector_test.cpp. Prints C++ initialiser rows to paste there.

The rules, written here from their description and not from the C++ code:
  slot      = network seconds // 15
  epoch     = 0 if first <= 0 or first >= block else (block - first) // 100
  boundary  = block if first <= 0; first if epoch < 2;
              else the last slot of the epoch two epochs before block's epoch
  draw      = int(sha256(seed + ":" + str(block)).hexdigest()[:16], 16) % count
  creator   = primary draw if keys and seed, else fallback draw if fallback keys
              and fallback seed, else the recovery key while fewer than 10
              recovery blocks precede, else nobody.
Run: python3 tests/chain/vectors/selector_vectors.py
"""
import hashlib


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def epoch(block, first):
    if first <= 0 or first >= block:
        return 0
    return (block - first) // 100


def boundary(block, first):
    if first <= 0:
        return block
    e = epoch(block, first)
    if e < 2:
        return first
    # epoch e - 2 covers slots first + (e-2)*100 .. first + (e-1)*100 - 1
    start_of_lagged_epoch = first + (e - 2) * 100
    return start_of_lagged_epoch + 100 - 1


def draw(block, seed, count):
    if count <= 0:
        return -1
    value = int(sha(seed + ":" + str(block))[:16], 16)
    return value % count


def creator(block, seed, keys, fseed, fkeys, rkey, rblocks):
    if keys and seed:
        return keys[draw(block, seed, len(keys))], False, False
    if fkeys and fseed:
        return fkeys[draw(block, fseed, len(fkeys))], False, True
    if rkey and rblocks < 10:
        return rkey, True, False
    return "", False, False


def key(i):
    return ("02" + sha("member-%d" % i)[:64]).upper()


def q(s):
    return '"' + s + '"'


print("// epoch and boundary: {block, first, epoch, boundary}")
cases = []
for first in (1000,):
    for b in (900, 999, 1000, 1001, 1050, 1099, 1100, 1150, 1199, 1200, 1250,
              1299, 1300, 1399, 1400, 1401, 5999, 6000, 123456):
        cases.append((b, first))
for first in (1,):
    for b in (1, 2, 100, 101, 200, 201, 300, 301):
        cases.append((b, first))
for first in (0, -1):
    for b in (1250, 0, -5):
        cases.append((b, first))
for b, f in cases:
    print("    {%d, %d, %d, %d}," % (b, f, epoch(b, f), boundary(b, f)))

seedA = sha("varnel genesis")
seedB = sha("varnel block 1099")
print()
print("// seeds")
print("// seedA = sha256(\"varnel genesis\") = %s" % seedA)
print("// seedB = sha256(\"varnel block 1099\") = %s" % seedB)

SEEDS = [seedA, seedB, ""]
print()
print("// draws: {block, seed number (0 seedA, 1 seedB, 2 empty), count, index,")
print("//         first 16 digest digits}")
rows = []
for si in range(3):
    for b in (0, 1, 1200, -7, 9223372036854775807):
        for c in (1, 2, 7, 100):
            rows.append((b, si, c))
# large counts: every one of the 16 digits shows in the remainder
for si in (0, 1):
    for b in (1, 1200):
        rows.append((b, si, 9223372036854775807))
        rows.append((b, si, 4294967296))
# 64-bit values of 2^63 or more, where a signed remainder would go negative
found = 0
b = 1000
while found < 3:
    if int(sha(seedA + ":" + str(b))[:16], 16) >= 2 ** 63:
        rows.append((b, 0, 10))
        rows.append((b, 0, 9223372036854775807))
        found += 1
    b += 1
for b, si, c in rows:
    s = SEEDS[si]
    print("    {%d, %d, %d, %d, %s}," % (b, si, c, draw(b, s, c), q(sha(s + ":" + str(b))[:16])))

keys = [key(i) for i in range(5)]
fkeys = [key(i) for i in range(10, 13)]
rkey = key(99)
print()
print("// member keys")
for i, k in enumerate(keys):
    print("// key(%d) = %s" % (i, k))
for i, k in enumerate(fkeys):
    print("// key(%d) = %s" % (10 + i, k))
print("// key(99) = %s" % rkey)

print()
print("// slots across epoch edges with first block 1000; the boundary block's")
print("// hash is sha256(\"block \" + boundary): {slot, boundary, boundary hash,")
print("// primary index over key(0..4)}")
for s in (1000, 1099, 1100, 1199, 1200, 1201, 1299, 1300, 1399, 1400, 1499, 1500):
    bd = boundary(s, 1000)
    seed = sha("block %d" % bd)
    print("    {%d, %d, %s, %d}," % (s, bd, q(seed), draw(s, seed, len(keys))))

print()
print("// creator choice; primary: seedB over key(0..4), fallback: seedA over")
print("// key(10..12), recovery: key(99). {block, primary keys?, primary seed?,")
print("// fallback keys?, fallback seed?, recovery key?, recovery blocks,")
print("// expected key number (-1 for none), usedRecovery, usedFallback}")
ids = dict((k, i) for i, k in enumerate(keys))
ids.update((k, 10 + i) for i, k in enumerate(fkeys))
ids[rkey] = 99
ids[""] = -1
combos = [
    (1200, 1, 1, 1, 1, 1, 0),
    (1201, 1, 1, 0, 0, 0, 0),
    (1305, 1, 1, 1, 1, 1, 10),
    (1200, 0, 1, 1, 1, 1, 0),
    (1200, 1, 0, 1, 1, 1, 0),
    (1305, 0, 0, 1, 1, 0, 0),
    (1200, 0, 0, 1, 0, 1, 0),
    (1200, 0, 0, 0, 1, 1, 0),
    (1200, 0, 0, 0, 0, 1, 9),
    (1200, 0, 0, 0, 0, 1, 10),
    (1200, 0, 0, 0, 0, 1, 11),
    (1200, 0, 0, 0, 0, 1, -1),
    (1200, 0, 0, 0, 0, 0, 0),
]
for blk, hk, hs, hfk, hfs, hr, rb in combos:
    k, ur, uf = creator(blk, seedB if hs else "", keys if hk else [],
                        seedA if hfs else "", fkeys if hfk else [], rkey if hr else "", rb)
    b = lambda v: "true" if v else "false"
    print("    {%d, %s, %s, %s, %s, %s, %d, %d, %s, %s}," % (
        blk, b(hk), b(hs), b(hfk), b(hfs), b(hr), rb, ids[k], b(ur), b(uf)))
