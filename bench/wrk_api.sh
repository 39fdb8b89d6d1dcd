#!/usr/bin/env bash
# Load test of the node API with wrk: requests per second and p99 latency of
# "/api/blocks/latest" and of a batch of 100 blocks ("/api/blocks/
# batch-after-hash/H") over a 10k-block store, with 50 connections, first on
# their own and then while 200 idle sockets are held open.
#
# Usage: bench/wrk_api.sh [build-dir] [blocks] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
blocks="${2:-10000}"
seconds="${3:-10}"

source bench/wrk_lib.sh

idle_pid=""
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null || true
  wrk_cleanup
}
wrk_start
trap cleanup EXIT

start_api_server "$blocks"
port="$api_port"
hash="$api_batch_hash"
base="http://127.0.0.1:$port"

# Holds `count` connections open without sending a byte, opening a new one
# whenever the server closes one (it closes a silent connection after 30 s).
hold_idle() {
  python3 - "$port" "$1" >"$out/idle" <<'PY' &
import selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_READ)
for _ in range(count):
    connect()
print("ready", flush=True)
while True:
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s)
            s.close()
            connect()
PY
  idle_pid=$!
}

# Waits until the idle holder has opened every socket.
wait_idle_ready() {
  for _ in $(seq 1 200); do
    grep -q '^ready' "$out/idle" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "idle sockets not opened"; exit 1
}

run() {
  wrk_run "$base$2" "$seconds"
  printf '%-28s %12s req/s   p99 %s %s\n' "$1" "$wrk_rps" "$wrk_p99" "$wrk_errors"
}

echo "store: $blocks blocks; 50 connections, ${seconds} s per run"
run "latest" "/api/blocks/latest"
run "batch of 100" "/api/blocks/batch-after-hash/$hash/100"

hold_idle 200
wait_idle_ready
echo "with 200 idle sockets held open:"
run "latest" "/api/blocks/latest"
run "batch of 100" "/api/blocks/batch-after-hash/$hash/100"
