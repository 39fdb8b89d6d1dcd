#!/usr/bin/env bash
# Load test of what an open admin page costs the node: its three refresh
# answers ("/api/exchange/status", "/api/network/users", "/api/peers"; the
# page asks for all three every 5 s) and "/api/forks", p99 with 50
# connections over a small store (1k blocks) and a large one (100k blocks)
# served side by side in one run. Goal: each large-store p99 at most 1.5
# times its small-store p99 (the answers must not grow with the chain).
# A route whose group is not part of the build answers the legacy page; its
# line says so.
#
# Usage: bench/wrk_admin.sh [build-dir] [small-blocks] [large-blocks] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wrk_lib.sh
wrk_start_small_large "$@"

start_api_server "$small"
small_port=$api_port
start_api_server "$large"
large_port=$api_port

routes=("/api/exchange/status" "/api/network/users" "/api/peers" "/api/forks")
status=0
echo "admin page refresh and fork view, 50 connections, ${seconds} s per run"
for route in "${routes[@]}"; do
  note=""
  # The first answer of each server reads its store once; later ones come
  # from what that read kept.
  for port in "$small_port" "$large_port"; do
    first=$(curl -fsS "http://127.0.0.1:$port$route" | head -c 14)
    [ "$first" = "Varnel Client " ] && note="(not built: legacy page)"
  done
  wrk_run "http://127.0.0.1:$small_port$route" "$seconds"
  printf '%-22s %8s blocks %12s req/s   p99 %s %s %s\n' "$route" "$small" "$wrk_rps" "$wrk_p99" "$wrk_errors" "$note"
  small_p99="$wrk_p99_ms"
  wrk_run "http://127.0.0.1:$large_port$route" "$seconds"
  printf '%-22s %8s blocks %12s req/s   p99 %s %s %s\n' "$route" "$large" "$wrk_rps" "$wrk_p99" "$wrk_errors" "$note"
  awk -v s="$small_p99" -v l="$wrk_p99_ms" -v r="$route" 'BEGIN {
    ratio = s > 0 ? l / s : 0
    printf "%-22s ratio %.2f (goal: at most 1.5)\n", r, ratio
    exit ratio <= 1.5 ? 0 : 1 }' || status=1
done
exit $status
