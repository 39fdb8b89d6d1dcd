#!/usr/bin/env python3
"""A new user's first sync, start-up and "/api/status", measured on real
varnel processes over loopback, each beside the same code's own limit in the
same run:

- first sync: node A serves a generated valid chain (the store of
  build/bench/rebuild_bench, generated there once under
  /tmp/varnel-rebuild-bench), node B starts with an empty directory and A as
  its peer. Timed from B's exec until B serves A's tip block and then until
  B is idle: its CPU (utime+stime) quiet for 3 s, longer than its peer sync
  thread's pause between cycles, so that the rebuild after its last pull
  call and leveldb's compaction are done; the time is that of the end of
  its last busy 50 ms. Rounds interleave, at each size,
  the leveldb reference (build/bench/leveldbref_bench: leveldb alone writing
  and reading back the keys and bytes of the same sync) with the sync, and
  at 100k the bare pull (build/bench/peerpull_bench, a pull of 100k blocks
  into a fresh store inside one process, timed until its store's
  compaction is done as well). Figures, min/median/max over the
  rounds: the sync to idle against the reference at each size; the sync's
  growth from one size to the next against the reference's own growth over
  the same sizes; the sync's blocks per second against the bare pull's at
  100k. Goals: at 100k and at 300k at most 1.5x the reference, growth 100k
  to 300k at most 1.1x the reference's, at least 0.9 of the bare pull.
- start-up: B of the last 100k round (else of the largest size below)
  stopped and started again on its synced store (no peer), exec to its API
  serving the tip block, beside rebuild_bench's cold rebuild of the same
  chain with the verification cache dropped (a new process has none).
  Goals: at most 1.2 times the rebuild; resident memory after start-up at
  most 1.2 times B's once idle after its sync.
- "/api/status" on the restarted node against build/bench/reference_server
  (one thread, HTTP/1.0), wrk with a connection per request. Goal: at least
  0.7 of the reference's requests per second.

The machine's load average (1 minute) is printed with each figure, and its
range over the rounds with each summary: other work on the machine moves
the figures.

Usage: bench/firstsync.py [build-dir] [--sizes 10000,100000,300000] [--rounds 5]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORES = "/tmp/varnel-rebuild-bench"
FORMAT = "v1"  # rebuild_bench's kCacheFormat
PULL_SIZE = 100000  # the size the bare pull is measured at
TICKS = os.sysconf("SC_CLK_TCK")
# How long a node must stay quiet to count as idle: longer than the peer sync
# thread's 2 s pause between cycles, since the cycle after the last pull call
# may still have work of the sync to do (a rebuild), while the cycles after
# that cost less than a busy 50 ms.
QUIET_S = 3.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
            return r.read().decode()
    except Exception:
        return ""


def status(port):
    return get(port, "/api/status")


def member(text, name):
    m = re.search('"%s":"([^"]*)"' % name, text)
    return m.group(1) if m else ""


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_ticks(pid):
    """utime+stime of the process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def load():
    return float(open("/proc/loadavg").read().split()[0])


def bench_json(program, flt):
    out = subprocess.run([os.path.join(BUILD, "bench", program), "--benchmark_filter=" + flt,
                          "--benchmark_format=json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True).stdout
    found = json.loads(out)["benchmarks"]
    if not found or found[0].get("error_occurred"):
        sys.exit("%s %s: %s" % (program, flt, found[0].get("error_message") if found else "no such benchmark"))
    return found[0]


class Node:
    """One varnel process in a directory of its own, stopped by its pid."""

    def __init__(self, directory, args):
        self.dir = directory
        env = dict(os.environ, HOME=directory)
        env.pop("VARNEL_NETWORK_TIME_OFFSET", None)
        self.log = open(os.path.join(directory, "stdout.txt"), "w")
        self.started = time.time()
        self.proc = subprocess.Popen([os.path.join(BUILD, "varnel")] + args, cwd=directory, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def alive(self):
        if self.proc.poll() is not None:
            sys.exit("varnel in %s ended early" % self.dir)

    def wait_tip(self, port, tip, tip_hash, timeout):
        """Seconds from exec until the node serves the tip block. Asked by
        the block route, which reads one block: "/api/status" would recount
        the store's fork variants at every new generation while it syncs."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.alive()
            if member(get(port, "/api/blocks/%d" % tip), "hash") == tip_hash:
                return time.time() - self.started
            time.sleep(0.05)
        sys.exit("no tip %s in %s within %d s" % (tip, self.dir, timeout))

    def wait_idle(self, timeout):
        """Seconds from exec until the end of the node's last busy 50 ms
        (two clock ticks of CPU or more, 20 ms at 100 Hz), once QUIET_S
        have passed without one. Nothing asks the node anything meanwhile."""
        step = 0.05
        busy_ticks = max(1, round(0.02 * TICKS))
        deadline = time.time() + timeout
        last_busy = time.time()
        before = cpu_ticks(self.proc.pid)
        while time.time() - last_busy < QUIET_S:
            if time.time() > deadline:
                sys.exit("%s not idle within %d s" % (self.dir, timeout))
            self.alive()
            time.sleep(step)
            now = cpu_ticks(self.proc.pid)
            if now - before >= busy_ticks:
                last_busy = time.time()
            before = now
        return last_busy - self.started

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def node_dir(path):
    os.makedirs(path, exist_ok=True)
    # Neither node creates blocks; both take the same configuration.
    with open(os.path.join(path, "varnel.conf"), "w") as f:
        f.write("network=testnet\ncreator_mode=0\n")
    return path


class Serving:
    """Node A on a copy of the generated store of n blocks, up until stopped."""

    def __init__(self, work, n):
        a_dir = os.path.join(work, "a-%d" % n)
        shutil.copytree(os.path.join(STORES, "%s-%d" % (FORMAT, n)), a_dir)
        self.port = free_port()
        self.node = Node(node_dir(a_dir), ["--node-port", str(self.port), "--headless"])
        deadline = time.time() + 1200
        while not member(status(self.port), "latest_block_id") and time.time() < deadline:
            self.node.alive()
            time.sleep(0.2)
        st = status(self.port)
        self.tip, self.tip_hash = int(member(st, "latest_block_id")), member(st, "latest_block_hash")
        if self.tip <= 0:
            sys.exit("node A on the %d-block store serves no tip" % n)


def first_sync(work, a, n, tag):
    """B's first sync from A: (seconds to the tip, seconds to idle, MB
    resident once idle, B's directory). B is stopped."""
    b_dir = node_dir(os.path.join(work, "b-%d-%s" % (n, tag)))
    b_port = free_port()
    b = Node(b_dir, ["--node-port", str(b_port), "--peer", "http://127.0.0.1:%d" % a.port, "--headless"])
    to_tip = b.wait_tip(b_port, a.tip, a.tip_hash, 3600)
    to_idle = b.wait_idle(1800)
    rss = rss_mb(b.proc.pid)
    if member(status(b_port), "latest_block_hash") != a.tip_hash:
        sys.exit("B in %s is idle without A's tip as its own" % b_dir)
    b.stop()
    return to_tip, max(to_tip, to_idle), rss, b_dir


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t1", "-c8", "-d%ds" % seconds, "-H", "Connection: close", url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    m = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    return float(m.group(1)) if m else 0.0


def spread(values):
    return "min %.3f  median %.3f  max %.3f" % (min(values), statistics.median(values), max(values))


def load_range(loads):
    return "load %.1f-%.1f" % (min(loads), max(loads))


def start_up(a, b_dir, n, synced_rss):
    """Start-up of B on its synced store beside the cold rebuild, memory,
    and "/api/status" against the reference server; the ratios."""
    cold_s = bench_json("rebuild_bench", "BM_RebuildCold/blocks:%d/drop_verify_cache:1/" % n)["real_time"] / 1000.0
    print("rebuild_bench, cold rebuild of %d blocks (verification cache dropped): %.2f s (load %.1f)" %
          (n, cold_s, load()))
    b_port = free_port()
    b = Node(b_dir, ["--node-port", str(b_port), "--headless"])
    start_s = b.wait_tip(b_port, a.tip, a.tip_hash, 600)
    start_rss = rss_mb(b.proc.pid)
    print("start-up on the synced %d-block store: %.2f s (%.2f of the cold rebuild), memory %.0f MB "
          "(%.2f of the synced node's) (load %.1f)" % (n, start_s, start_s / cold_s, start_rss,
                                                       start_rss / synced_rss, load()))
    body = status(b_port)
    ref_port = free_port()
    ref = subprocess.Popen([os.path.join(BUILD, "bench", "reference_server"), str(ref_port), str(len(body))],
                           stdout=subprocess.PIPE)
    ref.stdout.readline()
    node_rps = wrk("http://127.0.0.1:%d/api/status" % b_port, 5)
    ref_rps = wrk("http://127.0.0.1:%d/" % ref_port, 5)
    ref.kill()
    ref.wait()
    b.stop()
    print("\"/api/status\": %.0f req/s, reference server %.0f req/s: %.2f (load %.1f)" %
          (node_rps, ref_rps, node_rps / ref_rps, load()))
    return {"start": start_s / cold_s, "memory": start_rss / synced_rss, "status": node_rps / ref_rps}


def main():
    global BUILD
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="10000,100000,300000", help="chain sizes, comma-separated")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    sizes = sorted(int(s) for s in args.sizes.split(","))
    if shutil.which("wrk") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "wrk"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "varnel", "peerpull_bench", "rebuild_bench",
                    "leveldbref_bench", "reference_server"], check=True, stdout=subprocess.DEVNULL)
    print("load average at start: %s" % open("/proc/loadavg").read().split()[:3])
    for n in sizes:
        subprocess.run([os.path.join(BUILD, "bench", "rebuild_bench"), "--generate=%d" % n], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    below = [n for n in sizes if n <= PULL_SIZE]
    startup_size = max(below) if below else None

    work = tempfile.mkdtemp(prefix="varnel-firstsync-")
    ref_s = {n: [] for n in sizes}
    sync_s = {n: [] for n in sizes}
    loads = {n: [] for n in sizes}
    pull_ratio, pull_loads = [], []
    result = {}
    serving = {}
    try:
        for n in sizes:
            serving[n] = Serving(work, n)
        kept = None  # the last synced B at the start-up size, and its memory
        for r in range(args.rounds):
            for n in sizes:
                ref = bench_json("leveldbref_bench", "BM_LeveldbReference/blocks:%d/" % n)
                ref_s[n].append(ref["real_time"])
                print("round %d, %d blocks: leveldb reference %.2f s (write %.2f, read back %.2f, compaction "
                      "after %.2f) (load %.1f)" % (r + 1, n, ref["real_time"], ref["write_s"], ref["readback_s"],
                                                   ref["compaction_tail_s"], load()))
                to_tip, to_idle, rss, b_dir = first_sync(work, serving[n], n, str(r))
                sync_s[n].append(to_idle)
                loads[n].append(load())
                print("round %d, %d blocks: first sync %.2f s to the tip, %.2f s to idle (%.0f blocks/s), "
                      "%.2fx the reference, memory %.0f MB (load %.1f)" %
                      (r + 1, n, to_tip, to_idle, n / to_idle, to_idle / ref["real_time"], rss, loads[n][-1]))
                if n == startup_size:
                    if kept:
                        shutil.rmtree(kept[0], ignore_errors=True)
                    kept = (b_dir, rss)
                else:
                    shutil.rmtree(b_dir, ignore_errors=True)
                if n == PULL_SIZE:
                    pull = bench_json("peerpull_bench", "BM_PullFreshStore/blocks:%d/transfers:0/verified:0" % n)
                    pull_ratio.append(n / to_idle / pull["blocks_per_s"])
                    pull_loads.append(load())
                    print("round %d, bare pull of %d blocks: %.0f blocks/s; the sync %.3f of it (load %.1f)" %
                          (r + 1, n, pull["blocks_per_s"], pull_ratio[-1], pull_loads[-1]))

        print("summary over %d rounds:" % args.rounds)
        for n in sizes:
            ratios = [s / f for s, f in zip(sync_s[n], ref_s[n])]
            print("  sync to idle / leveldb reference, %d blocks: %s (%s)" % (n, spread(ratios), load_range(loads[n])))
            if n == PULL_SIZE:
                result["ratio"] = statistics.median(ratios)
            if n == 300000:
                result["ratio300"] = statistics.median(ratios)
        for small, large in zip(sizes, sizes[1:]):
            growth = [(sync_s[large][i] / sync_s[small][i]) / (ref_s[large][i] / ref_s[small][i])
                      for i in range(args.rounds)]
            print("  growth %d to %d blocks, sync against the reference's: %s (sync %.1fx, reference %.1fx; %s)" %
                  (small, large, spread(growth), statistics.median(sync_s[large]) / statistics.median(sync_s[small]),
                   statistics.median(ref_s[large]) / statistics.median(ref_s[small]),
                   load_range(loads[small] + loads[large])))
            if (small, large) == (PULL_SIZE, 300000):
                result["growth"] = statistics.median(growth)
        if pull_ratio:
            print("  sync / bare pull, %d blocks (blocks per second): %s (%s)" %
                  (PULL_SIZE, spread(pull_ratio), load_range(pull_loads)))
            result["pull"] = statistics.median(pull_ratio)
        for n in sizes:
            if n != startup_size:
                serving.pop(n).node.stop()
        if startup_size is not None:
            result.update(start_up(serving[startup_size], kept[0], startup_size, kept[1]))
    finally:
        for a in serving.values():
            a.node.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("load average at end: %s" % open("/proc/loadavg").read().split()[:3])
    goals = [("sync at 100k <= 1.5x the leveldb reference", "ratio", lambda v: v <= 1.5),
             ("sync at 300k <= 1.5x the leveldb reference", "ratio300", lambda v: v <= 1.5),
             ("growth 100k to 300k <= 1.1x the reference's", "growth", lambda v: v <= 1.1),
             ("sync at 100k >= 0.9 of the bare pull", "pull", lambda v: v >= 0.9),
             ("start-up <= 1.2x the cold rebuild", "start", lambda v: v <= 1.2),
             ("memory after start-up <= 1.2x the synced node's", "memory", lambda v: v <= 1.2),
             ("\"/api/status\" >= 0.7 of the reference", "status", lambda v: v >= 0.7)]
    met_all = True
    for name, key, holds in goals:
        if key not in result:
            print("  %-50s not measured" % name)
            continue
        met = holds(result[key])
        met_all = met_all and met
        print("  %-50s %.2f %s" % (name, result[key], "met" if met else "NOT met"))
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
