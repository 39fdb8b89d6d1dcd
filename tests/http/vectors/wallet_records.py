#!/usr/bin/env python3
"""Independent check of the records the wallet routes queued: each record's
hash recomputed from its text form with hashlib, its signature recomputed as
the deterministic low-s ECDSA signature (RFC 6979) of the signer's private
key, and verified against its sender key, in plain python integers.

Run: wallet_records.py FILE
FILE holds one record per line: the signer's private key, a tab, the record
text as the node serves it. Prints "ok", or one line per problem (exit 1)."""
import contextlib
import hashlib
import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'integration', 'vectors'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'ledger', 'vectors'))
from check_blocks import fields, record_hash, verify  # noqa: E402

with contextlib.redirect_stdout(io.StringIO()):  # the module prints its table
    from ecdsa_vectors import compressed, sign  # noqa: E402


def main():
    problems = []
    with open(sys.argv[1]) as f:
        lines = [line.rstrip('\n') for line in f if line.strip()]
    for number, line in enumerate(lines, 1):
        priv, _, text = line.partition('\t')
        r = fields(text)
        where = 'record %d (%s)' % (number, r.get('hash', '?'))
        if record_hash(r) != r.get('hash'):
            problems.append('%s: hash is not %s' % (where, record_hash(r)))
        d = int(priv, 16)
        if compressed(d) != r.get('sndkey'):
            problems.append('%s: sender is not the signer %s' % (where, compressed(d)))
        digest = hashlib.sha256(r.get('hash', '').encode()).hexdigest()[:32].encode()
        if sign(d, digest) != r.get('sig'):
            problems.append('%s: signature is not %s' % (where, sign(d, digest)))
        if not verify(r.get('hash', ''), r.get('sig', ''), r.get('sndkey', '')):
            problems.append('%s: signature does not verify' % where)
    print('\n'.join(problems) if problems else 'ok')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
