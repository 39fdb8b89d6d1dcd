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

if ! command -v wrk >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -qq wrk >/dev/null
fi
cmake --build "$build" -j4 --target api_server >/dev/null

out=$(mktemp -d)
server_pid=""
idle_pid=""
cleanup() {
  [ -n "$idle_pid" ] && kill "$idle_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

"$build/bench/api_server" "$blocks" >"$out/server" 2>"$out/server.err" &
server_pid=$!
# The server prints its port once it serves; generating the store the first
# time takes a while.
for _ in $(seq 1 1200); do
  grep -q '^port=' "$out/server" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$out/server.err"; exit 1; }
  sleep 0.5
done
line=$(grep '^port=' "$out/server") || { echo "server did not start"; exit 1; }
port=$(sed 's/^port=\([0-9]*\).*/\1/' <<<"$line")
hash=$(sed 's/.*batch_hash=\([0-9a-f]*\).*/\1/' <<<"$line")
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
  local name="$1" path="$2"
  wrk -t4 -c50 -d"${seconds}s" --latency "$base$path" >"$out/wrk" 2>&1
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$out/wrk")
  errors=$(awk '/Non-2xx|Socket errors/' "$out/wrk")
  printf '%-28s %12s req/s   p99 %s %s\n' "$name" "$rps" "$p99" "$errors"
}

echo "store: $blocks blocks; 50 connections, ${seconds} s per run"
run "latest" "/api/blocks/latest"
run "batch of 100" "/api/blocks/batch-after-hash/$hash/100"

hold_idle 200
wait_idle_ready
echo "with 200 idle sockets held open:"
run "latest" "/api/blocks/latest"
run "batch of 100" "/api/blocks/batch-after-hash/$hash/100"
