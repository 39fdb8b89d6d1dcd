#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the suites named by the ctest label given (default: ledger).
set -euo pipefail
cd "$(dirname "$0")/.."
label="${1:-ledger}"
scripts/deps.sh --test
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON -DVARNEL_BENCH=OFF >/dev/null
# Only the test programs of that label are built.
targets=$(ninja -C build-asan -t targets all | sed -n "s/^\(${label}_[A-Za-z0-9_]*_test\): .*/\1/p" | sort -u)
cmake --build build-asan --target $targets
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -L "$label" --timeout 600
