#!/usr/bin/env bash
# The README's first command, tried as a new user would: ./scripts/run.sh
# without arguments in a new directory must give, within a minute of the
# build, a node that makes blocks and serves its admin page, and a second
# run there must go on with the same network. The node runs in a temporary
# directory on a free port (VARNEL_PORT) and is stopped by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d /tmp/varnel-run-check.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
api="http://127.0.0.1:$port"

fail() {
  echo "check-run: $1" >&2
  for out in "$work"/out.*; do
    [ -f "$out" ] && { echo "--- $out" >&2; tail -n 40 "$out" >&2; }
  done
  exit 1
}
# A member of the node's "/api/status"; empty while it does not answer (a
# refused connection is no failure of the check while the node starts).
member() {
  { curl -s --max-time 5 "$api/api/status" || true; } | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"
}

# Starts run.sh without arguments in the node directory, its input closed
# (the console then leaves the node running on its API), and waits at most a
# minute from the end of the build until the latest block is past `after`
# ("first": past the first block) and the admin page answers. Sets latest.
latest=""
run_until_a_block_after() {
  local round="$1" after="$2"
  VARNEL_NODE_DIR="$work/node" VARNEL_PORT="$port" ./scripts/run.sh </dev/null >"$work/out.$round" 2>&1 &
  pid=$!
  local built="" since
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2>/dev/null || fail "run $round ended early"
    if [ -z "$built" ] && grep -q "Admin page: $api/admin" "$work/out.$round"; then built="$(date +%s)"; fi
    if [ -n "$built" ]; then
      latest="$(member latest_block_id)"
      since="$after"
      [ "$after" = first ] && since="$(member first_block_id)"
      if [ -n "$latest" ] && [ -n "$since" ] && [ "$latest" -gt "$since" ] &&
         curl -sf --max-time 5 "$api/admin" | grep -qi "<html"; then
        return 0
      fi
      [ $(( $(date +%s) - built )) -le 60 ] || fail "run $round: no block past $after and admin page within a minute"
    fi
    sleep 0.5
  done
  fail "run $round: the build took too long"
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || fail "the node did not stop cleanly"
  pid=""
}

# The first run makes a new network: its genesis, then blocks of its own.
run_until_a_block_after 1 first
genesis="$(member first_block_hash)"
grep -q "Creating genesis block" "$work/out.1" || fail "run 1 made no new network"
stop

# The second goes on with it.
run_until_a_block_after 2 "$latest"
[ "$(member first_block_hash)" = "$genesis" ] || fail "run 2 is on another network"
if grep -q "Creating genesis block" "$work/out.2"; then fail "run 2 made a new network"; fi
stop
echo "check-run: the first command makes blocks and serves /admin, and a second run goes on with its network"
