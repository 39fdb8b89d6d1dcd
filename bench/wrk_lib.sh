# Shared parts of the wrk load tests of the node API (sourced by
# the bench/wrk_*.sh scripts): wrk itself, the API server over
# a cached generated store, one timed wrk run, and the cleanup.
#
# The caller sets `build` (the build directory) and `out` (a scratch
# directory removed on exit) before calling these, and installs
# `trap wrk_cleanup EXIT`; wrk_start does both of the latter, and
# wrk_start_small_large all three for the tests over two stores.

api_pids=()

# Installs wrk from Debian when it is missing, and builds the API server.
wrk_prepare() {
  if ! command -v wrk >/dev/null; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y -qq wrk >/dev/null
  fi
  cmake --build "$build" -j4 --target api_server >/dev/null
}

# Makes the scratch directory `out`, installs `trap wrk_cleanup EXIT` and
# prepares (wrk_prepare); `build` is set before.
wrk_start() {
  out=$(mktemp -d)
  trap wrk_cleanup EXIT
  wrk_prepare
}

# wrk_start_small_large [build-dir] [small-blocks] [large-blocks] [seconds]:
# the arguments of the load tests over a small and a large store served side
# by side, as `build`, `small`, `large` and `seconds` (build, 1000, 100000
# and 10 when not given), then wrk_start.
wrk_start_small_large() {
  build="${1:-build}"
  small="${2:-1000}"
  large="${3:-100000}"
  seconds="${4:-10}"
  wrk_start
}

# Stops every API server started here (by its pid) and removes `out`.
wrk_cleanup() {
  local pid
  for pid in "${api_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${api_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}

# start_api_server BLOCKS [OPTIONS...]: serves a cached store of BLOCKS
# generated blocks (made the first time, which takes a while), with the
# server's further options, and sets api_pid, api_port and api_batch_hash (a
# block with at least 100 blocks after it). Its output is in
# $out/server-BLOCKS.
start_api_server() {
  local blocks="$1" log="$out/server-$1"
  shift
  "$build/bench/api_server" "$blocks" "$@" >"$log" 2>"$log.err" &
  local pid=$!
  api_pids+=("$pid")
  api_pid=$pid
  for _ in $(seq 1 2400); do
    grep -q '^port=' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$log.err"; exit 1; }
    sleep 0.5
  done
  local line
  line=$(grep '^port=' "$log") || { echo "server over $blocks blocks did not start"; exit 1; }
  api_port=$(sed 's/^port=\([0-9]*\).*/\1/' <<<"$line")
  api_batch_hash=$(sed 's/.*batch_hash=\([0-9a-f]*\).*/\1/' <<<"$line")
}

# wrk_ms PERCENTILE: that latency percentile of the last wrk run ("50%",
# "99%"), in ms.
wrk_ms() {
  awk -v p="$1" '$1 == p {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
      printf "%.3f", v }' "$out/wrk"
}

# wrk_run URL SECONDS [SCRIPT]: 4 threads and 50 connections for SECONDS
# (with the wrk lua SCRIPT when given); sets wrk_rps, wrk_p99 (as wrk
# prints it), wrk_p50_ms, wrk_p99_ms and wrk_errors.
wrk_run() {
  local extra=()
  [ -n "${3:-}" ] && extra=(-s "$3")
  wrk -t4 -c50 -d"${2}s" --latency "${extra[@]}" "$1" >"$out/wrk" 2>&1
  wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' "$out/wrk")
  wrk_p99=$(awk '$1 == "99%" {print $2}' "$out/wrk")
  wrk_p50_ms=$(wrk_ms "50%")
  wrk_p99_ms=$(wrk_ms "99%")
  wrk_errors=$(awk '/Non-2xx|Socket errors/' "$out/wrk")
}
