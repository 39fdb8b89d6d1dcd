#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the checks' clang tree, under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-clang,
# scripts/clang-tree.sh), and runs each for a fixed time from its seeds in
# fuzz/corpus/<name>. Seconds per target: first argument, default 20; further
# arguments name the targets to run (default: every one). New inputs go to a
# working corpus under build-clang, the seeds stay as they are; a crash
# leaves its input in build-clang/<name>- and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request_parser jsontext block_reader peer_replies upnp natpmp ice_candidate peer_url form_decode)
out=build-clang
scripts/clang-tree.sh "${targets[@]/%/_fuzz}"
for name in "${targets[@]}"; do
  mkdir -p "$out/corpus/$name"
  echo "== $name"
  # Standard output is closed: the block reader names implausible block
  # numbers there, which a fuzzer meets on every other input.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$out/$name-" "$out/corpus/$name" "fuzz/corpus/$name"
done
