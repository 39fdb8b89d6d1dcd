#!/usr/bin/env bash
# Compares the instruction counts (callgrind's Ir) of the storage and rebuild
# benchmarks in two build directories, case by case:
#
#   scripts/callgrind-compare.sh BASE_BUILD NEW_BUILD
#
# The cases are those at 1k blocks of bench/chainstore_bench,
# bench/rebuild_bench and bench/peerpull_bench. The pull's peer is the
# program started again; VARNEL_CHILD_PROGRAM names it, since under valgrind
# /proc/self/exe is valgrind's own binary, and the peer runs natively, so
# only the pulling process is counted. Each case runs alone in a
# program of its own, once natively (which leaves the generated chains in
# their caches under /tmp, so neither counted run pays for making them) and
# then under callgrind, with a minimal --benchmark_min_time so that a case
# without a fixed iteration count runs exactly one iteration. The count is the
# whole program's (all its threads, scheduled fairly), so the start-up and
# the case's own set-up are in both sides alike.
#
# Prints one line per case: base Ir, new Ir and new/base. Environment:
# JOBS (cases counted at once, default 4), FILTER (an extended regex that picks
# cases by "program name", e.g. FILTER=chainstore, default all), KEEP=1 to
# keep the callgrind files.
# Both builds need the benchmarks (RelWithDebInfo, VARNEL_BENCH on).
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BASE_BUILD NEW_BUILD" >&2
  exit 2
fi
base=$(cd "$1" && pwd) || exit 2
new=$(cd "$2" && pwd) || exit 2
jobs=${JOBS:-4}
filter=${FILTER:-.}
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }

# bench program and the regex of its cases
specs=(
  "chainstore_bench:/1000(/|$)"
  "rebuild_bench:blocks:1000/|/1000(/|$)"
  "peerpull_bench:blocks:1000/"
)
for dir in "$base" "$new"; do
  for spec in "${specs[@]}"; do
    program="$dir/bench/${spec%%:*}"
    [ -x "$program" ] || { echo "missing $program (build with benchmarks on)" >&2; exit 2; }
  done
done

work=$(mktemp -d /tmp/varnel-callgrind.XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# The cases, "program<TAB>name", in the base build's list (both builds must
# register the same cases).
: >"$work/cases"
for spec in "${specs[@]}"; do
  program=${spec%%:*}
  pattern=${spec#*:}
  "$base/bench/$program" --benchmark_list_tests=true | grep -E -- "$pattern" |
    while IFS= read -r name; do
      if printf '%s %s\n' "$program" "$name" | grep -qE -- "$filter"; then printf '%s\t%s\n' "$program" "$name"; fi
    done >>"$work/cases"
done
[ -s "$work/cases" ] || { echo "no case matches" >&2; exit 2; }

# The exact-name filter of a case: its regex characters escaped.
exact() { printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$(){}+?|]/\\&/g')"; }

# Counts one case of one build: writes "<Ir>" into $work/<side>.<index>.
count() {
  local side=$1 dir=$2 index=$3 program=$4 name=$5
  local out="$work/$side.$index" filterArg file ir lock pid rc
  filterArg=$(exact "$name")
  (
    cd "$work" || exit 1
    # The storage benchmarks open their cached store in place and write to
    # it (leveldb's log and files change even where the blocks go back), so
    # they run one at a time, each on the store as the native runs left it.
    lock=/dev/null
    restore=true
    if [ "$program" = chainstore_bench ]; then
      lock="$work/chainstore.lock"
      restore="rm -rf $storeCache/*-1000 && cp -a $work/pristine/. $storeCache/"
    fi
    flock "$lock" bash -c "$restore && VARNEL_CHILD_PROGRAM='$dir/bench/$program' exec valgrind --tool=callgrind --fair-sched=yes \
      --callgrind-out-file='$out.cg.%p' '$dir/bench/$program' \
      --benchmark_filter='$filterArg' --benchmark_min_time=0.000000001" >"$out.log" 2>&1 &
    pid=$!
    wait "$pid"
    rc=$?
    # The program's own file is the one whose command line holds the filter.
    file=$(grep -l -e "^cmd:.*--benchmark_filter" "$out".cg.* 2>/dev/null | head -n 1)
    ir=
    [ -n "$file" ] && ir=$(grep -m1 -E '^(summary|totals):' "$file" | awk '{print $2}')
    if [ "$rc" -ne 0 ] || [ -z "$ir" ] || grep -q "error_message" "$out.log"; then
      echo "FAILED" >"$out"
    else
      echo "$ir" >"$out"
    fi
  )
}

# Native runs first, one at a time: they fill the benchmarks' chain caches.
index=0
while IFS=$'\t' read -r program name; do
  for dir in "$base" "$new"; do
    "$dir/bench/$program" --benchmark_filter="$(exact "$name")" --benchmark_min_time=0.000000001 \
      >"$work/native.$index.log" 2>&1 || echo "native run failed: $program $name" >&2
  done
  index=$((index + 1))
done <"$work/cases"

# The storage benchmarks' cached 1k store as the native runs left it.
storeCache=/tmp/varnel-chainstore-bench
mkdir -p "$work/pristine"
cp -a "$storeCache"/*-1000 "$work/pristine/" 2>/dev/null

# Then the counted runs, JOBS at a time.
index=0
while IFS=$'\t' read -r program name; do
  for side in base new; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    if [ "$side" = base ]; then dir=$base; else dir=$new; fi
    count "$side" "$dir" "$index" "$program" "$name" &
  done
  index=$((index + 1))
done <"$work/cases"
wait

printf '%-64s %16s %16s %8s\n' "benchmark" "base Ir" "new Ir" "new/base"
index=0
status=0
while IFS=$'\t' read -r program name; do
  b=$(cat "$work/base.$index" 2>/dev/null || echo FAILED)
  n=$(cat "$work/new.$index" 2>/dev/null || echo FAILED)
  if [ "$b" = FAILED ] || [ "$n" = FAILED ]; then
    ratio="-"
    status=1
  else
    ratio=$(awk -v b="$b" -v n="$n" 'BEGIN { printf "%.4f", n / b }')
  fi
  printf '%-64s %16s %16s %8s\n' "${program%_bench} $name" "$b" "$n" "$ratio"
  index=$((index + 1))
done <"$work/cases"
[ "${KEEP:-0}" = 1 ] && echo "callgrind files kept in $work"
exit "$status"
