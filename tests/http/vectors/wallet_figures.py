#!/usr/bin/env python3
"""Independent recomputation of a wallet key's figures from the blocks' text
forms as the node serves them, with plain python: the ledger balance of the
key (issues, transfers, fees to the block's creator, votes' fees and the
carry-forward credits), its history entries with their nets, and the sum of
those nets. Record hashes are recomputed with hashlib and must match.

Run: wallet_figures.py BLOCKS_FILE KEY [LIMIT] [MEMPOOL_FILE AFTER]
BLOCKS_FILE holds the blocks of the chain walk, first block first, separated
by lines "=====". Prints three lines: the key's balance at the tip, the sum
of its history nets (each '%.17g'), and the history answer's JSON as the
node writes it (the newest LIMIT entries, default 500). With MEMPOOL_FILE
(one record text per line) and AFTER (the confirmed block number) it prints
four more: the balance after block AFTER, what the key may spend (that
balance less its outgoing sums above AFTER and in the mempool), the mempool's
balance change for the key and the count of mempool records it sends or
receives."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'integration', 'vectors'))
from check_blocks import fields, parse_block, record_hash  # noqa: E402

TOLERANCE = 0.000001
ISSUE, TRANSFER, CARRY, VOTE, JOIN, NAME = 1, 2, 3, 5, 0, 7


def g(x):
    return '%g' % x


def esc(text):
    out = ''
    for ch in text:
        if ch in '"\\':
            out += '\\' + ch
        elif ch == '\n':
            out += '\\n'
        elif ch == '\r':
            out += '\\r'
        elif ord(ch) < 32 or ord(ch) == 127:
            out += '\\u%04x' % ord(ch)
        else:
            out += ch
    return out


def carry_field(value, name):
    m = re.search(r'(?:^|;)' + name + r'=(-?\d+)', value)
    return int(m.group(1)) if m else -1


def replay(blocks):
    """Balances after each block, basic balances per block for checkpoints,
    names, the carry-forward credits by hash, the first place of every hash."""
    balance, basic, names, owners = {}, {}, {}, {}
    basic_history = {}  # key -> [(block, basic balance after it)]
    credited, seen, claimed = {}, set(), set()
    after = []  # (block number, dict copy of balances)
    places = []  # (block, index, record) of first occurrences
    for b in blocks:
        number = int(b['number'])
        creator = b['creator_key']
        for index, r in enumerate(b['records']):
            if record_hash(r) != r['hash']:
                raise SystemExit('record hash mismatch: ' + r['hash'])
            if r['hash'] and r['hash'] in seen:
                continue
            if r['hash']:
                seen.add(r['hash'])
            places.append((number, index, creator, r))
            typ, amt, fee = int(r['typ']), float(r['amt']), float(r['fee'])
            s, t = r['sndkey'], r['rcvkey']
            effects = []
            if typ == ISSUE:
                effects = [(t, amt if 0 <= amt <= 1 else 1)]
            elif typ == TRANSFER:
                effects = [(t, amt), (s, -(amt + fee)), (creator, fee)]
            elif typ == VOTE:
                effects = [(s, -fee), (creator, fee)]
            elif typ == CARRY:
                cp, period = carry_field(r['value'], 'checkpoint'), carry_field(r['value'], 'period')
                ok = s and t and cp >= 0 and period >= 0 and cp < number and amt > 0 and s == t
                if ok:
                    hist = [v for (n, v) in basic_history.get(t, []) if n <= cp]
                    at = hist[-1] if hist else 0.0
                    ok = abs(amt - at) < TOLERANCE and (t, period) not in claimed
                if ok:
                    claimed.add((t, period))
                    balance[s] = balance.get(s, 0) + 1
                credited[r['hash']] = 1 if ok else 0
            elif typ in (JOIN, NAME) and s and r['name']:
                norm = r['name'].lower()
                if typ == JOIN or s in names:
                    if owners.get(norm, s) == s:
                        old = names.get(s, '').lower()
                        owners.pop(old, None)
                        owners[norm] = s
                        names[s] = r['name']
            for k, v in effects:
                if k:
                    balance[k] = balance.get(k, 0) + v
                    basic[k] = basic.get(k, 0) + v
                    h = basic_history.setdefault(k, [])
                    if h and h[-1][0] == number:
                        h[-1] = (number, basic[k])
                    else:
                        h.append((number, basic[k]))
        after.append((number, dict(balance)))
    return balance, after, names, credited, places


def history(places, key, credited):
    out = []
    for number, index, creator, r in places:
        typ, amt, fee = int(r['typ']), float(r['amt']), float(r['fee'])
        s, t = r['sndkey'], r['rcvkey']
        if typ == ISSUE and t == key:
            out.append(('REWARD', number, index, r, s, t, amt))
        if typ == TRANSFER:
            if s == key and t == key:
                out.append(('SELF', number, index, r, key, key, -fee))
            elif s == key:
                out.append(('SENT', number, index, r, s, t, -(amt + fee)))
            elif t == key:
                out.append(('RECEIVED', number, index, r, s, t, amt))
        if typ == VOTE and s == key and fee > 0:
            out.append(('VOTE', number, index, r, key, creator, -fee))
        if typ in (TRANSFER, VOTE) and fee > 0 and creator == key:
            out.append(('FEE', number, index, r, s, key, fee))
        if typ == CARRY and s == key:
            out.append(('CARRY_FORWARD', number, index, r, s, t, float(credited.get(r['hash'], 0))))
    return out


def entry_json(e, names):
    direction, number, index, r, src, dst, net = e
    parts = [('direction', direction), ('block', str(number)), ('index', str(index)), ('time', esc(r['time'])),
             ('net', g(net))]
    if int(r.get('nonce', '0')) > 0:
        parts.append(('nonce', r['nonce']))
    parts += [('amount', g(float(r['amt']))), ('fee', g(float(r['fee']))), ('from_key', esc(src)),
              ('from_name', esc(names.get(src, ''))), ('to_key', esc(dst)), ('to_name', esc(names.get(dst, ''))),
              ('hash', esc(r['hash']))]
    return '{' + ','.join('"%s":"%s"' % p for p in parts) + '}'


def outgoing(r, key):
    if r['sndkey'] != key:
        return 0.0
    typ, amt, fee = int(r['typ']), float(r['amt']), float(r['fee'])
    if typ == TRANSFER:
        return -fee if r['rcvkey'] == key else -(amt + fee)
    return -fee if typ == VOTE else 0.0


def main():
    with open(sys.argv[1]) as f:
        texts = [t for t in f.read().split('=====\n') if t.strip()]
    key = sys.argv[2]
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    blocks = [parse_block(t) for t in texts]
    balance, after, names, credited, places = replay(blocks)
    entries = history(places, key, credited)
    print('%.17g' % balance.get(key, 0))
    print('%.17g' % sum(e[6] for e in entries))
    shown = entries[-limit:] if limit > 0 else entries
    print('{"status":"ok","records":[' + ','.join(entry_json(e, names) for e in shown) + ']}')
    if len(sys.argv) > 5:
        with open(sys.argv[4]) as f:
            pending = [fields(line) for line in f if line.strip()]
        confirmed = int(sys.argv[5])
        at = [bal for (n, bal) in after if n <= confirmed]
        confirmed_balance = at[-1].get(key, 0) if at else 0.0
        recent = sum(outgoing(r, key) for (n, _, _, r) in places if n > confirmed)
        mine = [r for r in pending if key in (r['sndkey'], r['rcvkey'])]
        delta = 0.0
        for r in mine:
            if int(r['typ']) == TRANSFER:
                delta += outgoing(r, key) if r['sndkey'] == key else float(r['amt'])
        spendable = confirmed_balance + recent + sum(outgoing(r, key) for r in pending)
        if -TOLERANCE < spendable < 0:
            spendable = 0.0
        print('%.17g' % confirmed_balance)
        print('%.17g' % spendable)
        print('%.17g' % delta)
        print(len(mine))


if __name__ == '__main__':
    main()
