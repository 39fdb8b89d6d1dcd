#!/usr/bin/env python3
"""Independent check of records the console queued, as the mempool stores
them: each record's hash recomputed with hashlib from its text form, its
signature verified with the pure-python verifier, and its fields compared
with what the command must have made.

Run: queued_records.py RECORDS_FILE EXPECT_FILE EARLIEST LATEST
RECORDS_FILE holds one stored record text a line; EXPECT_FILE one line a
record, tab-separated: typ amt fee nonce sndkey rcvkey name value (amounts as
the text forms write them). Every time must lie from EARLIEST to LATEST.
Prints "ok", or one line per problem."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'integration', 'vectors'))
from check_blocks import fields, num, record_hash, verify  # noqa: E402


def main():
    records = [fields(line) for line in open(sys.argv[1]).read().splitlines() if line]
    expected = [line.split('\t') for line in open(sys.argv[2]).read().splitlines() if line]
    earliest, latest = int(sys.argv[3]), int(sys.argv[4])
    problems = []
    if len(records) != len(expected):
        problems.append('%d records, expected %d' % (len(records), len(expected)))
    for i, (r, e) in enumerate(zip(records, expected)):
        if record_hash(r) != r['hash']:
            problems.append('record %d: hash mismatch' % i)
        if not verify(r['hash'], r['sig'], r['sndkey']):
            problems.append('record %d: signature does not verify' % i)
        if r['network'] != 'main':
            problems.append('record %d: network %r' % (i, r['network']))
        if not earliest <= int(r['time']) <= latest:
            problems.append('record %d: time %s outside the run' % (i, r['time']))
        got = [r['typ'], num(r['amt']), num(r['fee']), r.get('nonce', '0'), r['sndkey'], r['rcvkey'], r['name'],
               r['value']]
        e = e[:1] + [num(e[1]), num(e[2])] + e[3:]
        if got != e:
            problems.append('record %d: %r, expected %r' % (i, got, e))
    for p in problems:
        print(p)
    print('ok' if not problems else 'failed')


if __name__ == '__main__':
    main()
