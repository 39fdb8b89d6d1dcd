#!/usr/bin/env python3
"""Independent computation of the console's "nextblock" draws, written from
the rules and not from the C++ code, for tests/node/consoleselection_test.cpp.

Rules:
  epoch(b)    = 0 if first <= 0 or first >= b else (b - first) // 100
  boundary(b) = first while epoch(b) < 2, else first + (epoch(b) - 2) * 100 + 99
  seed(b)     = hash of the last chain block numbered at most boundary(b)
  active(b)   = members (in joining order) whose last heartbeat at or below
                boundary(b) is at least b - 5760, or every member when no
                heartbeat at or below boundary(b) exists
  draw(b)     = int(sha256(seed + ":" + str(b)).hexdigest()[:16], 16) % len(active)
  own slot    = the first b in current .. current + 400 whose draw is the own
                key; minutes = (b - current) * 15 / 60 ('%g')
  time text   = the UTC calendar time of b * 15, "%Y-%m-%d %H:%M:%S"

Arguments: first current ownkey members blocks heartbeats
  members    = key,key,...              (joining order)
  blocks     = number:hash,...          (the chain, first block first)
  heartbeats = key@number,...           (may be "-" for none)
Prints: "checkpoint SLOT NUMBER" for the current and the next slot, "current KEY", "next KEY", "own SLOT MINUTES" or "own none", and
"time SLOT TEXT" for the current and the next slot and the own slot.
"""
import datetime
import hashlib
import sys


def main():
    first = int(sys.argv[1])
    current = int(sys.argv[2])
    own = sys.argv[3]
    members = sys.argv[4].split(",")
    blocks = [(int(n), h) for n, h in (x.split(":") for x in sys.argv[5].split(","))]
    beats = [] if sys.argv[6] == "-" else [(k, int(n)) for k, n in (x.split("@") for x in sys.argv[6].split(","))]

    def boundary(b):
        e = 0 if first <= 0 or first >= b else (b - first) // 100
        return first if e < 2 else first + (e - 2) * 100 + 99

    def draw(b):
        bd = boundary(b)
        seed = ""
        for n, h in blocks:
            if n <= bd:
                seed = h
        seen = [(k, n) for k, n in beats if n <= bd]
        last = {}
        for k, n in seen:
            last[k] = max(last.get(k, -1), n)
        active = [m for m in members if not seen or last.get(m, -1) >= b - 5760]
        if not active:
            return ""
        i = int(hashlib.sha256((seed + ":" + str(b)).encode()).hexdigest()[:16], 16) % len(active)
        return active[i]

    def text(b):
        t = datetime.datetime.fromtimestamp(b * 15, datetime.timezone.utc)
        return t.strftime("%Y-%m-%d %H:%M:%S")

    def checkpoint(b):
        n = -1
        for number, _ in blocks:
            if number <= boundary(b):
                n = number
        return n

    print("checkpoint", current, checkpoint(current))
    print("checkpoint", current + 1, checkpoint(current + 1))
    print("current", draw(current))
    print("next", draw(current + 1))
    print("time", current, text(current))
    print("time", current + 1, text(current + 1))
    for b in range(current, current + 401):
        if draw(b) == own:
            print("own", b, "%g" % ((b - current) * 15 / 60))
            print("time", b, text(b))
            return
    print("own none")


main()
