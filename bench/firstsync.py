#!/usr/bin/env python3
"""A new user's first sync, start-up and "/api/status", measured on real
varnel processes over loopback, each beside the same code's own limit in the
same run:

- first sync: node A serves a generated valid chain (the store of
  build/bench/rebuild_bench, generated there once under
  /tmp/varnel-rebuild-bench), node B starts with an empty directory and A as
  its peer; the time from B's exec until B's "/api/status" names A's tip.
  Beside it, build/bench/peerpull_bench's pull of 10k blocks into a fresh
  store (blocks_per_s), and its pull of the largest size for how the pull's
  own rate falls as the store grows. B is watched through its block route.
  Goals: the largest sync at least 0.5 of the bench's blocks per second, and
  at most 11 times the smallest sync's time per 10x.
- start-up: B stopped and started again on its synced store (no peer),
  exec to its API serving the tip block, beside rebuild_bench's cold
  rebuild of the same chain with the verification cache dropped (a new
  process has none). Goals: at most 1.2 times the rebuild; resident memory
  after start-up at most 1.2 times B's after its sync.
- "/api/status" on the restarted node against build/bench/reference_server
  (one thread, HTTP/1.0), wrk with a connection per request. Goal: at least
  0.7 of the reference's requests per second.

The machine's load average is printed with the figures: other work on the
machine moves them.

Usage: bench/firstsync.py [build-dir] [sizes...]   (default: build 10000 100000)
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STORES = "/tmp/varnel-rebuild-bench"
FORMAT = "v1"  # rebuild_bench's kCacheFormat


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


def bench_json(program, flt):
    out = subprocess.run([program, "--benchmark_filter=" + flt, "--benchmark_format=json"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return json.loads(out)["benchmarks"]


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

    def wait_tip(self, port, tip, tip_hash, timeout):
        """Seconds from exec until the node serves the tip block. Asked by
        the block route, which reads one block: "/api/status" would recount
        the store's fork variants at every new generation while it syncs."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                sys.exit("varnel in %s ended early" % self.dir)
            if member(get(port, "/api/blocks/%d" % tip), "hash") == tip_hash:
                return time.time() - self.started
            time.sleep(0.05)
        sys.exit("no tip %s in %s within %d s" % (tip, self.dir, timeout))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t1", "-c8", "-d%ds" % seconds, "-H", "Connection: close", url],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    m = re.search(r"Requests/sec:\s*([0-9.]+)", out)
    return float(m.group(1)) if m else 0.0


def main():
    global BUILD
    BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    sizes = [int(a) for a in sys.argv[2:]] or [10000, 100000]
    if shutil.which("wrk") is None:
        subprocess.run(["apt-get", "install", "-y", "-qq", "wrk"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "varnel", "peerpull_bench", "rebuild_bench",
                    "reference_server"], check=True, stdout=subprocess.DEVNULL)
    print("load average at start: %s" % open("/proc/loadavg").read().split()[:3])

    # The stores (generated once by rebuild_bench) and the cold rebuild of the largest.
    largest = max(sizes)
    for n in sizes:
        if not os.path.isdir(os.path.join(STORES, "%s-%d" % (FORMAT, n))):
            bench_json(os.path.join(BUILD, "bench", "rebuild_bench"), "BM_RebuildUnchanged/%d$" % n)
    cold = bench_json(os.path.join(BUILD, "bench", "rebuild_bench"),
                      "BM_RebuildCold/blocks:%d/drop_verify_cache:1" % largest)[0]
    cold_s = cold["real_time"] / 1000.0  # reported in ms
    pull = bench_json(os.path.join(BUILD, "bench", "peerpull_bench"),
                      "BM_PullFreshStore/blocks:10000/transfers:0/verified:0")[0]
    bench_rate = pull["blocks_per_s"]
    print("peerpull_bench, 10k blocks into a fresh store: %.0f blocks/s" % bench_rate)
    # The same pull at the largest size, when the bench has it: how far the
    # pull's own rate falls as the store grows, beside the node's sync.
    large_rate = 0.0
    if largest > 10000:
        large = bench_json(os.path.join(BUILD, "bench", "peerpull_bench"),
                           "BM_PullFreshStore/blocks:%d/transfers:0/verified:0" % largest)
        if large:
            large_rate = large[0]["blocks_per_s"]
            print("peerpull_bench, %d blocks into a fresh store: %.0f blocks/s (%.3f of its 10k rate)" %
                  (largest, large_rate, large_rate / bench_rate))
    print("rebuild_bench, cold rebuild of %d blocks (verification cache dropped): %.2f s" % (largest, cold_s))

    work = tempfile.mkdtemp(prefix="varnel-firstsync-")
    times = {}
    result = {}
    try:
        for n in sizes:
            a_dir = os.path.join(work, "a-%d" % n)
            b_dir = os.path.join(work, "b-%d" % n)
            shutil.copytree(os.path.join(STORES, "%s-%d" % (FORMAT, n)), a_dir)
            os.makedirs(b_dir)
            # Neither node creates blocks; both take the same configuration.
            for d in (a_dir, b_dir):
                with open(os.path.join(d, "varnel.conf"), "w") as f:
                    f.write("network=testnet\ncreator_mode=0\n")
            a_port, b_port = free_port(), free_port()
            a = Node(a_dir, ["--node-port", str(a_port), "--headless"])
            deadline = time.time() + 600
            while not member(status(a_port), "latest_block_id") and time.time() < deadline:
                time.sleep(0.1)
            a_status = status(a_port)
            tip, tip_hash = int(member(a_status, "latest_block_id")), member(a_status, "latest_block_hash")
            b = Node(b_dir, ["--node-port", str(b_port), "--peer", "http://127.0.0.1:%d" % a_port, "--headless"])
            took = b.wait_tip(b_port, tip, tip_hash, 1800)
            times[n] = took
            synced_rss = rss_mb(b.proc.pid)
            print("first sync of %d blocks: %.2f s, %.0f blocks/s (%.3f of the bench), B's memory %.0f MB" %
                  (n, took, n / took, n / took / bench_rate, synced_rss))
            if n == largest and large_rate > 0:
                print("  the same sync against the bench's own pull of %d blocks: %.3f" % (n, n / took / large_rate))
            b.stop()
            a.stop()
            if n == largest:
                b = Node(b_dir, ["--node-port", str(b_port), "--headless"])
                start_s = b.wait_tip(b_port, tip, tip_hash, 600)
                start_rss = rss_mb(b.proc.pid)
                print("start-up on the synced %d-block store: %.2f s (%.2f of the cold rebuild), memory %.0f MB "
                      "(%.2f of the synced node's)" % (n, start_s, start_s / cold_s, start_rss,
                                                       start_rss / synced_rss))
                body = status(b_port)
                ref_port = free_port()
                ref = subprocess.Popen([os.path.join(BUILD, "bench", "reference_server"), str(ref_port),
                                        str(len(body))], stdout=subprocess.PIPE)
                ref.stdout.readline()
                node_rps = wrk("http://127.0.0.1:%d/api/status" % b_port, 5)
                ref_rps = wrk("http://127.0.0.1:%d/" % ref_port, 5)
                ref.kill()
                ref.wait()
                b.stop()
                print("\"/api/status\": %.0f req/s, reference server %.0f req/s: %.2f" %
                      (node_rps, ref_rps, node_rps / ref_rps))
                result.update(start=start_s / cold_s, memory=start_rss / synced_rss, status=node_rps / ref_rps,
                              rate=n / took / bench_rate)
        small = min(sizes)
        if largest != small:
            growth = times[largest] / times[small]
            print("growth of the sync, %d to %d blocks: %.1fx (linear: %.0fx)" %
                  (small, largest, growth, largest / small))
            result["growth"] = growth / (largest / small) * 10
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load average at end: %s" % open("/proc/loadavg").read().split()[:3])
    goals = [("sync rate >= 0.5 of the bench", result.get("rate", 0) >= 0.5),
             ("growth per 10x <= 11", result.get("growth", 0) <= 11),
             ("start-up <= 1.2x the cold rebuild", result.get("start", 9) <= 1.2),
             ("memory after start-up <= 1.2x the synced node's", result.get("memory", 9) <= 1.2),
             ("\"/api/status\" >= 0.7 of the reference", result.get("status", 0) >= 0.7)]
    for name, met in goals:
        print("  %-50s %s" % (name, "met" if met else "NOT met"))
    return 0 if all(met for _, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
