#!/usr/bin/env bash
# Builds the libFuzzer target of the request-head parser with AddressSanitizer
# and UndefinedBehaviorSanitizer (clang) and runs it for a fixed time, from
# the seed corpus in fuzz/corpus. Seconds to run: first argument, default 20.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
scripts/deps.sh --test
out=build-fuzz
mkdir -p "$out/corpus"
clang++ -std=c++17 -O1 -g -Wall -Wextra -Werror -Isrc \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  fuzz/request_parser_fuzz.cpp src/http/server/request_parser.cpp -o "$out/request_parser_fuzz"
# New inputs go to the working corpus under build-fuzz; the seeds stay as
# they are. A crash leaves its input in build-fuzz and fails the run.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/request_parser_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" fuzz/corpus/request_parser
