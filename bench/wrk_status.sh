#!/usr/bin/env bash
# Load test of "/api/status", the route every peer polls each sync cycle:
# p99 latency with 50 concurrent clients over a small store (1k blocks) and
# a large one (100k blocks), served side by side in the same run. The goal
# is a p99 under 5 ms with the large store at most 1.5 times the small one:
# the answer must not cost more as the chain grows. A run of "/api/time",
# which reads nothing, shows what the server and the machine cost alone.
#
# Usage: bench/wrk_status.sh [build-dir] [small-blocks] [large-blocks] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/wrk_lib.sh
wrk_start_small_large "$@"

start_api_server "$small"
small_url="http://127.0.0.1:$api_port/api/status"
start_api_server "$large"
large_url="http://127.0.0.1:$api_port/api/status"
# The first answer of each server reads its store once (fork count, public
# name); every later one comes from what that read kept.
curl -fsS -o /dev/null "$small_url"
curl -fsS -o /dev/null "$large_url"

echo "\"/api/status\", 50 connections, ${seconds} s per run"
wrk_run "$small_url" "$seconds"
printf '%8s blocks %12s req/s   p99 %s %s\n' "$small" "$wrk_rps" "$wrk_p99" "$wrk_errors"
small_p99="$wrk_p99_ms"
wrk_run "$large_url" "$seconds"
printf '%8s blocks %12s req/s   p99 %s %s\n' "$large" "$wrk_rps" "$wrk_p99" "$wrk_errors"
large_p99="$wrk_p99_ms"
wrk_run "${large_url%/status}/time" "$seconds"
printf '%8s %-6s %12s req/s   p99 %s %s\n' "/api/time" "" "$wrk_rps" "$wrk_p99" "$wrk_errors"

awk -v s="$small_p99" -v l="$large_p99" -v sb="$small" -v lb="$large" 'BEGIN {
  ratio = s > 0 ? l / s : 0
  printf "p99 %s ms at %s blocks, %s ms at %s blocks: ratio %.2f (goal: under 5 ms, ratio at most 1.5)\n", \
         l, lb, s, sb, ratio
  exit (l < 5 && ratio <= 1.5) ? 0 : 1 }'
