#!/usr/bin/env bash
# Load test of the views over a small store (1k blocks) and a large one
# (100k blocks) served side by side in one run, each server with 1000
# records pending in its mempool: the wallet status and history (of the
# generated transfers' recipient, one received transfer per block), the
# exchange status, deposits (the same recipient), tx of a record in the first
# block and of one in the tip block, confirmations, the recent chain, the
# block explorer (latest, and a wrk script cycling through 50 epochs spread
# over the chain), users and the mempool.
#
# Goals with 50 connections: the large store's p99 at most 1.5 times the
# small one's, under 20 ms (history, deposits and block explorer under
# 50 ms), and the large wallet status's p50 at most 1.5 times that of
# bench/reference_server answering as many bytes. Then, 20 rounds: both
# servers append one block, and one timed request per route and server
# shows what the first answer after a new block costs (min/median/max; large median at most 1.5 times small). After
# the cycling explorer run, five times one more block and one wallet status
# on each (medians: large at most 1.5 times small). Then, 10 rounds on each
# server in turn: one more block, and at once a wrk run of one second on the
# wallet status; the median of the 10 windows' p99 shows what the window
# after a new block costs (large at most 1.5 times small).
# Last, the large server's resident memory.
#
# Usage: bench/wrk_views.sh [build-dir] [small-blocks] [large-blocks] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wrk_lib.sh
wrk_start_small_large "$@"

appended_small=0 appended_large=0
start_api_server "$small" --appendable --pending 1000
small_port=$api_port small_pid=$api_pid
start_api_server "$large" --appendable --pending 1000
large_port=$api_port large_pid=$api_pid
# The recipient key of the generated transfers: the wallet's second account.
recipient=$(curl -fsS "http://127.0.0.1:$small_port/api/wallet/accounts" |
  sed 's/.*"wallet_id":"\([0-9A-F]\{66\}\)","label":"Recipient".*/\1/')
[ "${#recipient}" -eq 66 ] || { echo "no recipient account"; exit 1; }

# The transfer's hash in a block text.
transfer_hash() {
  python3 -c '
import re, sys
text = sys.stdin.read()
records = re.findall(r"\{\"record\":\{[^}]*\}\}", text)
print(re.search(r"\"hash\":\"([0-9a-f]+)\"", [r for r in records if "\"typ\":\"2\"" in r][0]).group(1))'
}
first_hash=$(curl -fsS "http://127.0.0.1:$small_port/api/blocks/first" | transfer_hash)
small_tip=$(curl -fsS "http://127.0.0.1:$small_port/api/blocks/latest" | transfer_hash)
large_tip=$(curl -fsS "http://127.0.0.1:$large_port/api/blocks/latest" | transfer_hash)
# The first blocks of both generated chains are the same.
[ "$first_hash" = "$(curl -fsS "http://127.0.0.1:$large_port/api/blocks/first" | transfer_hash)" ] ||
  { echo "first blocks differ"; exit 1; }

# wrk script cycling through 50 epochs spread over the chain of a server.
cycle_script() {
  local port="$1" latest
  latest=$(curl -fsS "http://127.0.0.1:$port/api/block-explorer?count=1" | sed 's/.*"latest_epoch":"\([0-9]*\)".*/\1/')
  echo "$latest" >"$out/latest-epoch-$port"
  cat >"$out/cycle-$port.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/api/block-explorer?count=3&epoch=" .. math.floor((n % 50) * $latest / 49))
end
LUA
}
cycle_script "$small_port"
cycle_script "$large_port"

# Per route: name, path on the small server, path on the large one, goal.
names=(status history exchange deposits tx-first tx-tip confirm recent explorer users mempool)
small_paths=("/api/wallet/status" "/api/wallet/history?wallet_id=$recipient" "/api/exchange/status"
  "/api/exchange/deposits/$recipient" "/api/exchange/tx/$first_hash" "/api/exchange/tx/$small_tip"
  "/api/exchange/confirmations/$small_tip" "/api/blockchain/recent" "/api/block-explorer"
  "/api/network/users" "/api/mempool")
large_paths=("${small_paths[@]}")
large_paths[5]="/api/exchange/tx/$large_tip"
large_paths[6]="/api/exchange/confirmations/$large_tip"
goals=(20 50 20 50 20 20 20 20 50 20 20)

status=0
compare() {  # name small_ms large_ms goal
  awk -v n="$1" -v s="$2" -v l="$3" -v g="$4" 'BEGIN {
    ratio = s > 0 ? l / s : 0
    printf "%-10s p99 %8.2f ms large %8.2f ms small  ratio %.2f  (goal: under %s ms, ratio at most 1.5)\n", n, l, s, ratio, g
    exit (l < g && ratio <= 1.5) ? 0 : 1 }' || status=1
}
run_pair() {  # name small-url large-url goal [small-script large-script]
  wrk_run "$2" "$seconds" "${5:-}"
  printf '%-10s %8s blocks %10s req/s  p99 %s %s\n' "$1" "$small" "$wrk_rps" "$wrk_p99" "$wrk_errors"
  local s="$wrk_p99_ms"
  wrk_run "$3" "$seconds" "${6:-}"
  printf '%-10s %8s blocks %10s req/s  p99 %s %s\n' "$1" "$large" "$wrk_rps" "$wrk_p99" "$wrk_errors"
  compare "$1" "$s" "$wrk_p99_ms" "$4"
}

# append: one more block on both servers, waiting for both.
append() {
  appended_small=$((appended_small + 1)) appended_large=$((appended_large + 1))
  for pid in "$small_pid" "$large_pid"; do kill -USR1 "$pid"; done
  for blocks in "$small" "$large"; do
    for _ in $(seq 1 200); do
      grep -q "^appended=$appended_small\$" "$out/server-$blocks" && break
      sleep 0.05
    done
  done
}

echo "views, 50 connections, ${seconds} s per run, 1000 records pending"
for i in "${!names[@]}"; do
  for url in "http://127.0.0.1:$small_port${small_paths[$i]}" "http://127.0.0.1:$large_port${large_paths[$i]}"; do
    curl -fsS -o /dev/null "$url"
  done
  run_pair "${names[$i]}" "http://127.0.0.1:$small_port${small_paths[$i]}" \
    "http://127.0.0.1:$large_port${large_paths[$i]}" "${goals[$i]}"
done
# The wallet status of the large server beside bench/reference_server (one
# thread, a fixed answer of the same size), one run after the other: the
# status's p50 at most 1.5 times the reference's.
cmake --build "$build" -j4 --target reference_server >/dev/null
status_bytes=$(curl -fsS "http://127.0.0.1:$large_port/api/wallet/status" | wc -c)
"$build/bench/reference_server" 0 "$status_bytes" >"$out/reference" &
api_pids+=("$!")
for _ in $(seq 1 100); do grep -q '^port=' "$out/reference" 2>/dev/null && break; sleep 0.1; done
reference_port=$(sed 's/^port=//' "$out/reference")
wrk_run "http://127.0.0.1:$reference_port/" "$seconds"
ref_p50="$wrk_p50_ms" ref_p99="$wrk_p99_ms"
wrk_run "http://127.0.0.1:$large_port/api/wallet/status" "$seconds"
awk -v r="$ref_p50" -v rr="$ref_p99" -v s="$wrk_p50_ms" -v ss="$wrk_p99_ms" -v b="$status_bytes" 'BEGIN {
  ratio = r > 0 ? s / r : 0
  printf "wallet status (large) p50 %.2f ms p99 %.2f ms, reference server (%d bytes) p50 %.2f ms p99 %.2f ms: p50 ratio %.2f (goal: at most 1.5)\n",
    s, ss, b, r, rr, ratio
  exit ratio <= 1.5 ? 0 : 1 }' || status=1
# The cycle's 50 requests once each, one by one, before its run, as every
# route above is asked once before its own: the first pass computes epochs
# that the run then reads kept. A 1k chain has fewer epochs than the cycle
# has steps, so without it the large server alone would pay 50 first
# computations inside its run. Their total is printed.
cycle_first_pass() {  # port
  local latest n total=0 t
  latest=$(cat "$out/latest-epoch-$1")
  for n in $(seq 1 50); do
    t=$(curl -fsS -o /dev/null -w "%{time_total}" \
      "http://127.0.0.1:$1/api/block-explorer?count=3&epoch=$(((n % 50) * latest / 49))")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
  done
  echo "$total"
}
first_small=$(cycle_first_pass "$small_port")
first_large=$(cycle_first_pass "$large_port")
awk -v s="$first_small" -v l="$first_large" 'BEGIN {
  printf "explorer-50 first pass (50 requests one by one): %.2f ms large, %.2f ms small\n", l * 1000, s * 1000 }'
run_pair "explorer-50" "http://127.0.0.1:$small_port/" "http://127.0.0.1:$large_port/" 50 \
  "$out/cycle-$small_port.lua" "$out/cycle-$large_port.lua"
# After the cycling run, five times: a new block, then the first wallet
# status on each server (medians compared).
for _ in 1 2 3 4 5; do
  append
  curl -fsS -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$small_port/api/wallet/status" >>"$out/cycled-small"
  curl -fsS -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$large_port/api/wallet/status" >>"$out/cycled-large"
done
s=$(sort -n "$out/cycled-small" | awk '{ v[NR] = $1 } END { print v[3] }')
l=$(sort -n "$out/cycled-large" | awk '{ v[NR] = $1 } END { print v[3] }')
awk -v s="$s" -v l="$l" 'BEGIN {
  ratio = s > 0 ? l / s : 0
  printf "wallet status after the explorer run and a new block (median of 5): %.2f ms large, %.2f ms small, ratio %.2f (goal: at most 1.5)\n",
    l * 1000, s * 1000, ratio
  exit ratio <= 1.5 ? 0 : 1 }' || status=1

# After a new block: one request per route and server, 20 rounds.
for round in $(seq 1 20); do
  append
  for i in "${!names[@]}"; do
    curl -fsS -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$small_port${small_paths[$i]}" >>"$out/after-$i-small"
    curl -fsS -o /dev/null -w "%{time_total}\n" "http://127.0.0.1:$large_port${large_paths[$i]}" >>"$out/after-$i-large"
  done
done
for i in "${!names[@]}"; do
  read -r smin smed smax < <(sort -n "$out/after-$i-small" | awk '{ v[NR] = $1 * 1000 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }')
  read -r lmin lmed lmax < <(sort -n "$out/after-$i-large" | awk '{ v[NR] = $1 * 1000 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }')
  awk -v n="${names[$i]}" -v a="$smin" -v b="$smed" -v c="$smax" -v d="$lmin" -v e="$lmed" -v f="$lmax" 'BEGIN {
    ratio = b > 0 ? e / b : 0
    printf "%-10s after a new block: small %.2f/%.2f/%.2f ms, large %.2f/%.2f/%.2f ms (min/median/max), median ratio %.2f (goal: at most 1.5)\n",
      n, a, b, c, d, e, f, ratio
    exit ratio <= 1.5 ? 0 : 1 }' || status=1
done
# append_one small|large: one more block on that server alone, waiting for it.
append_one() {
  local blocks pid n
  if [ "$1" = small ]; then
    appended_small=$((appended_small + 1)) n=$appended_small blocks=$small pid=$small_pid
  else
    appended_large=$((appended_large + 1)) n=$appended_large blocks=$large pid=$large_pid
  fi
  kill -USR1 "$pid"
  for _ in $(seq 1 200); do
    grep -q "^appended=$n\$" "$out/server-$blocks" && break
    sleep 0.05
  done
}
for _ in $(seq 1 10); do
  append_one small
  wrk_run "http://127.0.0.1:$small_port/api/wallet/status" 1
  echo "$wrk_p99_ms" >>"$out/window-small"
  append_one large
  wrk_run "http://127.0.0.1:$large_port/api/wallet/status" 1
  echo "$wrk_p99_ms" >>"$out/window-large"
done
# The median and the highest of the 10 windows' p99.
windows_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[NR] }'; }
read -r smed smax < <(windows_of "$out/window-small")
read -r lmed lmax < <(windows_of "$out/window-large")
awk -v s="$smed" -v l="$lmed" -v sm="$smax" -v lm="$lmax" 'BEGIN {
  ratio = s > 0 ? l / s : 0
  printf "wallet status p99 in the second after a new block (median/max of 10): %.2f/%.2f ms large, %.2f/%.2f ms small, median ratio %.2f (goal: at most 1.5)\n",
    l, lm, s, sm, ratio
  exit ratio <= 1.5 ? 0 : 1 }' || status=1
echo "large server resident memory: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$large_pid/status")"
exit "$status"
