#!/usr/bin/env python3
"""Independent computation of the block explorer's expected creators, from
the blocks' text forms as the node serves them, written from the rules and
not from the C++ code.

Rules:
  epoch(b)    = 0 if first <= 0 or first >= b else (b - first) // 100
  boundary(b) = first while epoch(b) < 2, else first + (epoch(b) - 2) * 100 + 99
  replay      = the blocks numbered at most boundary(b), in chain order; a
                record hash met before is skipped; a JOIN_NETWORK (type 0)
                makes its sender a member (first join only); a HEART_BEAT
                (type 6) sets its sender's last heartbeat to the block number
  seed(b)     = hash of the last replayed block
  active(b)   = members (joining order) whose last heartbeat is at least
                b - 5760, or every member when no heartbeat was replayed
  draw(b)     = active[int(sha256(seed + ":" + str(b))[:16], 16) % len(active)]
                ("" when no member is active or there is no seed)

Run: explorer_creators.py FIRST FROM TO BLOCKS
BLOCKS holds the block texts, first block first, each followed by a
line "=====". Prints one line
per slot FROM..TO: the slot and its expected creator (or "-")."""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'integration', 'vectors'))
from check_blocks import parse_block  # noqa: E402


def main():
    first, low, high = (int(x) for x in sys.argv[1:4])
    with open(sys.argv[4]) as f:
        blocks = [parse_block(t) for t in f.read().split('=====\n') if t.strip()]

    def boundary(b):
        e = 0 if first <= 0 or first >= b else (b - first) // 100
        return first if e < 2 else first + (e - 2) * 100 + 99

    for slot in range(low, high + 1):
        limit = boundary(slot)
        seen, members, beats, seed, any_beat = set(), [], {}, '', False
        for blk in blocks:
            if int(blk['number']) > limit:
                break
            seed = blk['hash']
            for r in blk['records']:
                if r['hash'] in seen:
                    continue
                seen.add(r['hash'])
                if int(r['typ']) == 0 and r['sndkey'] and r['sndkey'] not in members:
                    members.append(r['sndkey'])
                elif int(r['typ']) == 6 and r['sndkey']:
                    any_beat = True
                    beats[r['sndkey']] = int(blk['number'])
        active = [m for m in members if not any_beat or beats.get(m, -1) >= slot - 5760]
        who = ''
        if active and seed:
            who = active[int(hashlib.sha256((seed + ':' + str(slot)).encode()).hexdigest()[:16], 16) % len(active)]
        print(slot, who or '-')


if __name__ == '__main__':
    main()
