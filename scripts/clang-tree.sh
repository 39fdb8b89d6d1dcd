#!/usr/bin/env bash
# Configures build-clang, the one clang tree of the checks, and builds the
# targets given (none: configures only): everything under AddressSanitizer and
# UndefinedBehaviorSanitizer with libFuzzer's instrumentation (VARNEL_FUZZ),
# clang's thread-safety analysis on (VARNEL_THREAD_SAFETY), every warning an
# error, light optimisation with line tables for the sanitizers' stacks. The
# sanitized suites (scripts/sanitize.sh), the thread-safety build
# (scripts/thread-safety.sh) and the fuzz targets (scripts/fuzz.sh) share
# it, so that the sources are compiled once for all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DVARNEL_SANITIZE=address -DVARNEL_FUZZ=ON -DVARNEL_THREAD_SAFETY=ON -DVARNEL_WERROR=ON -DVARNEL_BENCH=OFF >/dev/null
[ $# -eq 0 ] || cmake --build build-clang --target "$@"
