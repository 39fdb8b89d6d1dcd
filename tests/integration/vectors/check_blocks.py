#!/usr/bin/env python3
"""Independent check of blocks a node wrote: record hashes, records Merkle
root, block hash and every secp256k1 signature, recomputed with hashlib and a
small pure-python ECDSA verifier, from the written text forms alone.

Run: check_blocks.py VARNEL_CONF PUBLIC_KEY GENESIS_BLOCK_FILE [NEXT_BLOCK_FILE]
The first block must be the genesis of the network that VARNEL_CONF names,
created by PUBLIC_KEY; the next one (when given) its child, paying PUBLIC_KEY
its reward first. Prints "ok", or one line per problem and exits with 1."""
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'vectors'))
from secp256k1 import G, N, P, add, mul  # noqa: E402


def public_point(key_hex):
    raw = bytes.fromhex(key_hex)
    if len(raw) == 65 and raw[0] == 4:
        return (int.from_bytes(raw[1:33], 'big'), int.from_bytes(raw[33:], 'big'))
    if len(raw) != 33 or raw[0] not in (2, 3):
        raise ValueError('not a public key')
    x = int.from_bytes(raw[1:], 'big')
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if (y * y - x * x * x - 7) % P:
        raise ValueError('not on the curve')
    if y % 2 != raw[0] % 2:
        y = P - y
    return (x, y)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def verify(message, signature_hex, key_hex):
    """The node signs the 32 ASCII bytes of the first 32 characters of the
    SHA-256 hex text of the signed text."""
    if len(signature_hex) != 128:
        return False
    r = int(signature_hex[:64], 16)
    s = int(signature_hex[64:], 16)
    if not (0 < r < N and 0 < s < N):
        return False
    z = int.from_bytes(sha(message)[:32].encode(), 'big')
    w = pow(s, N - 2, N)
    point = add(mul(z * w % N, G), mul(r * w % N, public_point(key_hex)))
    return point is not None and point[0] % N == r


def num(text):
    """A number as the hash inputs write it: integers plain, doubles with up
    to 17 significant digits."""
    value = float(text)
    if value == int(value) and abs(value) < 1e17:
        return str(int(value))
    return '%.17g' % value


def fields(text):
    return dict(re.findall(r'"([a-z_]+)":"([^"]*)"', text))


def parse_block(text):
    head, _, body = text.partition('"records":{')
    block = fields(head)
    block['records'] = [fields(line) for line in re.findall(r'\{"record":\{[^}]*\}\}', body)]
    return block


def record_hash(r):
    s = r['network'] + r['time'] + num(r['typ'])
    if int(r.get('nonce', '0')) > 0:
        s += num(r['nonce'])
    s += num(r['amt']) + num(r['fee']) + r['sndkey'] + r['rcvkey'] + r['name'] + r['value']
    return sha(s)


def merkle(leaves):
    if not leaves:
        return sha('')
    while len(leaves) > 1:
        leaves = [sha(leaves[i] + (leaves[i + 1] if i + 1 < len(leaves) else leaves[i]))
                  for i in range(0, len(leaves), 2)]
    return leaves[0]


def check_integrity(name, b, problems):
    for i, r in enumerate(b['records']):
        if record_hash(r) != r['hash']:
            problems.append('%s record %d: hash mismatch' % (name, i))
        if not verify(r['hash'], r['sig'], r['sndkey']):
            problems.append('%s record %d: signature does not verify' % (name, i))
    root = merkle([r['hash'] for r in b['records']])
    if root != b.get('records_merkle_root'):
        problems.append('%s: records merkle root mismatch' % name)
    h = sha(b['network'] + b['number'] + b['time'] + b['previous_block_hash'] + b['creator_key'] + root)
    if h != b['hash']:
        problems.append('%s: block hash mismatch' % name)
    if not verify(b['hash'], b['signature'], b['creator_key']):
        problems.append('%s: block signature does not verify' % name)


def expect(problems, what, got, want):
    if got != want:
        problems.append('%s: %r, expected %r' % (what, got, want))


def main():
    conf = dict(line.split('=', 1) for line in open(sys.argv[1]).read().splitlines())
    key = sys.argv[2]
    genesis = parse_block(open(sys.argv[3]).read())
    problems = []
    check_integrity('genesis', genesis, problems)
    expect(problems, 'genesis network', genesis['network'], conf['network'])
    expect(problems, 'genesis number', genesis['number'], conf['genesis_block'])
    expect(problems, 'genesis hash', genesis['hash'], conf['genesis_hash'])
    expect(problems, 'genesis previous number', genesis['previous_block_id'], '-1')
    expect(problems, 'genesis previous hash', genesis['previous_block_hash'], '')
    expect(problems, 'genesis creator', genesis['creator_key'], key)
    expect(problems, 'recovery key', conf['recovery_public_key'], key)
    shape = [(r['typ'], num(r['amt']), r['sndkey'], r['rcvkey'], r['time'], r['network'])
             for r in genesis['records']]
    expect(problems, 'genesis records', shape,
           [('0', '0', key, '', genesis['time'], conf['network']),
            ('1', '1', key, key, genesis['time'], conf['network'])])
    if len(sys.argv) > 4:
        nxt = parse_block(open(sys.argv[4]).read())
        check_integrity('next block', nxt, problems)
        expect(problems, 'next previous hash', nxt['previous_block_hash'], genesis['hash'])
        expect(problems, 'next previous number', nxt['previous_block_id'], genesis['number'])
        if int(nxt['number']) <= int(genesis['number']):
            problems.append('next block number is not after the genesis')
        reward = nxt['records'][0] if nxt['records'] else {}
        expect(problems, 'next block reward',
               (reward.get('typ'), num(reward.get('amt', '0')), reward.get('sndkey'), reward.get('rcvkey')),
               ('1', '1', key, key))
    for p in problems:
        print(p)
    print('ok' if not problems else 'failed')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
