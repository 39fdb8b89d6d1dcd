#!/usr/bin/env bash
# Builds the tests under sanitizers and runs the suites named by the ctest
# label given (default: ledger). The second argument picks the sanitizers:
# "address" (the default) for AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan, "thread" for ThreadSanitizer in build-tsan. The node
# programs that the integration suites start come from the same build, so
# they run under the same sanitizers; a report of any process, test or
# node, lands in <build>/sanitizer-reports and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
label="${1:-ledger}"
kind="${2:-address}"
# The labels are the suites' directories under tests/ (tests/CMakeLists.txt).
case "$label" in
  ledger | chain | net | service | http | node | integration) ;;
  *) echo "$0: no suite is labelled \"$label\"" >&2; exit 2 ;;
esac
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 [label] [address|thread]" >&2; exit 2 ;;
esac
scripts/deps.sh --test
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE="$kind" -DVARNEL_WERROR=ON \
  -DVARNEL_BENCH=OFF >/dev/null
# Only the test programs of that label are built (and the node program, which
# the integration suites start).
targets=$(ninja -C "$dir" -t targets all | sed -n "s/^\(${label}_[A-Za-z0-9_]*_test\): .*/\1/p" | sort -u)
[ "$label" = integration ] && targets="$targets varnel"
cmake --build "$dir" --target $targets
reports="$PWD/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt:log_path=$reports/tsan" \
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -L "$label" --timeout 600 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
