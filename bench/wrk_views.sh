#!/usr/bin/env bash
# Load test of the wallet views, "/api/wallet/status" and the history of the
# generated chain's transfer recipient ("/api/wallet/history?wallet_id=K",
# one received transfer per block), over a small store (1k blocks) and a
# large one (100k blocks) served side by side in one run. Goals with 50
# connections: the large store's p99 at most 1.5 times the small one's,
# under 20 ms (the history under 50 ms). Then, 20 rounds: both servers
# append one block, and one timed request per route and server shows what
# the first answer after a new block costs (min/median/max; large at most
# 1.5 times small).
#
# Usage: bench/wrk_views.sh [build-dir] [small-blocks] [large-blocks] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
small="${2:-1000}"
large="${3:-100000}"
seconds="${4:-10}"
source bench/wrk_lib.sh

out=$(mktemp -d)
trap wrk_cleanup EXIT
wrk_prepare

# The recipient key of the generated transfers (testKey(2)); read from the
# wallet the server writes, as its second account.
start_appendable() {
  local blocks="$1" log="$out/server-$1"
  "$build/bench/api_server" "$blocks" --appendable >"$log" 2>"$log.err" &
  local pid=$!
  api_pids+=("$pid")
  for _ in $(seq 1 2400); do
    grep -q '^port=' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$log.err"; exit 1; }
    sleep 0.5
  done
  api_port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$log")
  api_pid=$pid
}
start_appendable "$small"
small_port=$api_port small_pid=$api_pid
start_appendable "$large"
large_port=$api_port large_pid=$api_pid
recipient=$(curl -fsS "http://127.0.0.1:$small_port/api/wallet/accounts" |
  sed 's/.*"wallet_id":"\([0-9A-F]\{66\}\)","label":"Recipient".*/\1/')
[ "${#recipient}" -eq 66 ] || { echo "no recipient account"; exit 1; }

routes=("/api/wallet/status" "/api/wallet/history?wallet_id=$recipient")
names=("status" "history")
goals=(20 50)
status=0
echo "wallet views, 50 connections, ${seconds} s per run"
for i in 0 1; do
  for port in "$small_port" "$large_port"; do curl -fsS -o /dev/null "http://127.0.0.1:$port${routes[$i]}"; done
  wrk_run "http://127.0.0.1:$small_port${routes[$i]}" "$seconds"
  printf '%-8s %8s blocks %12s req/s   p99 %s %s\n' "${names[$i]}" "$small" "$wrk_rps" "$wrk_p99" "$wrk_errors"
  small_p99="$wrk_p99_ms"
  wrk_run "http://127.0.0.1:$large_port${routes[$i]}" "$seconds"
  printf '%-8s %8s blocks %12s req/s   p99 %s %s\n' "${names[$i]}" "$large" "$wrk_rps" "$wrk_p99" "$wrk_errors"
  awk -v s="$small_p99" -v l="$wrk_p99_ms" -v g="${goals[$i]}" -v n="${names[$i]}" 'BEGIN {
    ratio = s > 0 ? l / s : 0
    printf "%s: p99 %s ms large, %s ms small: ratio %.2f (goal: under %s ms, ratio at most 1.5)\n", n, l, s, ratio, g
    exit (l < g && ratio <= 1.5) ? 0 : 1 }' || status=1
done

# After a new block: one request per route and server, 20 rounds.
for round in $(seq 1 20); do
  for pid in "$small_pid" "$large_pid"; do kill -USR1 "$pid"; done
  for blocks in "$small" "$large"; do
    for _ in $(seq 1 200); do
      grep -q "^appended=$round\$" "$out/server-$blocks" && break
      sleep 0.05
    done
  done
  for i in 0 1; do
    for port in "$small_port" "$large_port"; do
      curl -fsS -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$port${routes[$i]}" >>"$out/after-$i-$port"
    done
  done
done
for i in 0 1; do
  for port in "$small_port" "$large_port"; do
    sort -n "$out/after-$i-$port" | awk -v n="${names[$i]}" -v p="$port" -v sp="$small_port" '
      { v[NR] = $1 * 1000 }
      END { printf "%-8s after a new block, %s: min %.2f ms  median %.2f ms  max %.2f ms\n",
            n, (p == sp ? "small" : "large"), v[1], v[int((NR + 1) / 2)], v[NR] }'
  done
  small_median=$(sort -n "$out/after-$i-$small_port" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  large_median=$(sort -n "$out/after-$i-$large_port" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  awk -v s="$small_median" -v l="$large_median" -v n="${names[$i]}" 'BEGIN {
    ratio = s > 0 ? l / s : 0
    printf "%s after a new block: median ratio %.2f (goal: at most 1.5)\n", n, ratio
    exit ratio <= 1.5 ? 0 : 1 }' || status=1
done
exit "$status"
