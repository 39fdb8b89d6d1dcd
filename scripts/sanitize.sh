#!/usr/bin/env bash
# Builds the tests under sanitizers and runs the suites named by the ctest
# labels given (one, or several joined by commas; default: ledger). The
# second argument picks the sanitizers: "address" (the default) for
# AddressSanitizer and UndefinedBehaviorSanitizer in the checks' clang tree
# (build-clang, scripts/clang-tree.sh), "thread" for ThreadSanitizer in
# build-tsan. Both build with light optimisation and line tables. The node
# programs that the integration suites start come from the same build, so
# they run under the same sanitizers; a report of any process, test or node,
# lands in <build>/sanitizer-reports and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
label="${1:-ledger}"
kind="${2:-address}"
# The labels are the suites' directories under tests/ (tests/CMakeLists.txt).
IFS=, read -r -a labels <<<"$label"
for one in "${labels[@]}"; do
  case "$one" in
    ledger | chain | net | service | http | node | integration) ;;
    *) echo "$0: no suite is labelled \"$one\"" >&2; exit 2 ;;
  esac
done
case "$kind" in
  address) dir=build-clang ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 [label[,label...]] [address|thread]" >&2; exit 2 ;;
esac
scripts/deps.sh --test
if [ "$kind" = thread ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread -DVARNEL_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARNEL_BENCH=OFF >/dev/null
  build=(cmake --build "$dir" --target)
else
  scripts/clang-tree.sh
  build=(scripts/clang-tree.sh)
fi
# Only the test programs of those labels are built (and the node program,
# which the integration suites start).
pattern=$(IFS='|'; echo "${labels[*]}")
targets=$(ninja -C "$dir" -t targets all | sed -nE "s/^((${pattern})_[A-Za-z0-9_]*_test): .*/\1/p" | sort -u)
"${build[@]}" $targets varnel
reports="$PWD/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt:log_path=$reports/tsan" \
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -L "^(${pattern})$" --timeout 600 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report"
    cat "$report"
  done
  status=1
fi
exit "$status"
