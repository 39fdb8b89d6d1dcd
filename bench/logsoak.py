#!/usr/bin/env python3
"""The log file against its bound over a soak: a real varnel, the lone
creator of a new network on loopback, with "log_limit_kib:256" in its
"settings.dat" (the least bound the setting allows), takes 1,000 sends
through "/api/wallet/send" and puts them in its blocks. The size of its log
file is read after every send and every 0.2 s until every send is in a
block; the figures are the largest size seen against the bound, how often
the file was cut (its ".old" file rewritten), and that the lines of the file
and of ".old" are whole. Fails (status 1) when the file ever passed the
bound, a line was torn or a send was not taken.

Usage: bench/logsoak.py [build-dir] [--sends 1000]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

BOUND_KIB = 256
# The generator point: a valid address that no test wallet holds.
RECIPIENT = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api(port, path, body=None):
    data = body.encode() if body is not None else None
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", data=data, timeout=10) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, {}
    except Exception:
        return 0, {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--sends", type=int, default=1000)
    args = parser.parse_args()
    varnel = os.path.abspath(os.path.join(args.build, "varnel"))
    work = tempfile.mkdtemp(prefix="varnel-logsoak-")
    with open(os.path.join(work, "settings.dat"), "w") as f:
        f.write(f"log_limit_kib:{BOUND_KIB}\n")
    os.chmod(os.path.join(work, "settings.dat"), 0o600)
    port = free_port()
    env = dict(os.environ, HOME=work, VARNEL_NETWORK_TIME_OFFSET=str(13 - int(time.time()) % 15))
    node = subprocess.Popen([varnel, "genesis", "soaknet", "--node-port", str(port), "--headless"], cwd=work,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    log = os.path.join(work, f"varnel_{time.localtime().tm_year}.log")
    bound = BOUND_KIB << 10
    largest = 0
    cuts = 0
    last_old = None

    def sample():
        nonlocal largest, cuts, last_old
        if os.path.exists(log):
            largest = max(largest, os.path.getsize(log))
        old = log + ".old"
        if os.path.exists(old):
            stamp = os.stat(old).st_mtime_ns
            if stamp != last_old:
                cuts += 1
                last_old = stamp

    hashes = []
    try:
        deadline = time.time() + 90
        while len(hashes) < args.sends and time.time() < deadline + 10 * args.sends:
            status, answer = api(port, "/api/wallet/send", f"recipient={RECIPIENT}&amount=0.000001&fee=0")
            sample()
            if status == 202:
                hashes.append(answer.get("hash", ""))
            elif not hashes and time.time() < deadline:
                time.sleep(0.5)  # the first reward is spendable once a block follows it
            else:
                time.sleep(0.2)
        pending = set(hashes)
        until = time.time() + 600
        while pending and time.time() < until:
            for h in list(pending)[:50]:
                status, answer = api(port, "/api/exchange/tx/" + h)
                if status == 200 and answer.get("transaction", {}).get("block", "-1") != "-1":
                    pending.discard(h)
            sample()
            time.sleep(0.2)
    finally:
        node.send_signal(signal.SIGTERM)
        node.wait(timeout=20)
    sample()
    torn = 0
    for name in (log + ".old", log):
        if os.path.exists(name):
            with open(name, "rb") as f:
                text = f.read()
            torn += 0 if not text or text.endswith(b"\n") else 1
    print(f"sends taken: {len(hashes)} of {args.sends}; in blocks: {len(hashes) - len(pending)}")
    print(f"log bound: {bound} bytes; largest log file seen: {largest} bytes ({largest / bound:.2f} of it)")
    print(f".old rewritten: {cuts} times; files not ending with a whole line: {torn}")
    shutil.rmtree(work, ignore_errors=True)
    ok = largest <= bound and torn == 0 and len(hashes) == args.sends and not pending
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
