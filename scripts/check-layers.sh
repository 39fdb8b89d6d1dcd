#!/usr/bin/env bash
# Checks the layering of the sources and the tests. Prints each offending
# include with its file and line, and exits non-zero when there is one.
#
# Sources: a subsystem includes only itself and the subsystems below it
# (ledger, chain, net, service, http, node, in that order). Inside a subsystem the
# rooms are ranked too, and a file includes nothing from a room above its own:
#   src/chain: store, rules, replay, then the files directly in src/chain;
#   src/net:   the files directly in src/net (the peer client, outbound
#              gossip), then inbound (what peers announce and send this node);
#   src/http:  server (the server core), then api (the routes and what they
#              use); every file sits in one of the two;
#   src/node:  the workers directly in src/node, then console, then the
#              start-up (noderuntime.*, main.cpp).
#
# Tests: a test under tests/<subsystem>/ includes only its subsystem and the
# lower ones, and a helper of tests/support only when the helper stays at or
# below that subsystem; a helper is ranked by what it and its source file
# include, helpers included transitively. tests/integration may include
# anything.
set -uo pipefail
cd "$(dirname "$0")/.."
# Each function below sets its answer in a variable of its own name in
# capitals (no subshells: the script runs them for every include).
rank_subsystem() {  # RANK_SUBSYSTEM of a subsystem's name; 0 for anything else
  case "$1" in
    ledger) RANK_SUBSYSTEM=1 ;; chain) RANK_SUBSYSTEM=2 ;; net) RANK_SUBSYSTEM=3 ;; service) RANK_SUBSYSTEM=4 ;;
    http) RANK_SUBSYSTEM=5 ;; node) RANK_SUBSYSTEM=6 ;; *) RANK_SUBSYSTEM=0 ;;
  esac
}
rank_top=99  # above every subsystem: the integration tests

# ROOM of a path relative to src/ ("chain/store/blockdb.h" -> store); "top"
# for a file directly in its subsystem, in src/node "workers" or "start-up".
room_of() {
  local sub=${1%%/*} rest=${1#*/}
  case "$rest" in
    */*) ROOM=${rest%%/*} ;;
    *) ROOM=top
      if [ "$sub" = node ]; then
        case "$rest" in noderuntime.* | main.cpp) ROOM=start-up ;; *) ROOM=workers ;; esac
      fi ;;
  esac
}
# RANK_ROOM of a room inside its subsystem; 0 for a place that is no room.
rank_room() {
  case "$1/$2" in
    chain/store) RANK_ROOM=1 ;; chain/rules) RANK_ROOM=2 ;; chain/replay) RANK_ROOM=3 ;; chain/top) RANK_ROOM=4 ;;
    http/server) RANK_ROOM=1 ;; http/api) RANK_ROOM=2 ;;
    node/workers) RANK_ROOM=1 ;; node/console) RANK_ROOM=2 ;; node/start-up) RANK_ROOM=3 ;;
    net/top) RANK_ROOM=1 ;; net/inbound) RANK_ROOM=2 ;;
    ledger/top | service/top) RANK_ROOM=1 ;;
    *) RANK_ROOM=0 ;;
  esac
}
# "file:line:target" for each quoted include of the files named on stdin.
includes() {
  xargs -0 grep -Hn '^[[:space:]]*#[[:space:]]*include "' |
    sed -E 's/^([^:]+):([0-9]+):.*#[[:space:]]*include "([^"]+)".*/\1:\2:\3/'
}

bad=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  rank_subsystem "${rel%%/*}"
  room_of "$rel"
  rank_room "${rel%%/*}" "$ROOM"
  if [ "$RANK_SUBSYSTEM" -ne 0 ] && [ "$RANK_ROOM" -eq 0 ]; then
    echo "$file: lies outside the rooms of src/${rel%%/*}"
    bad=1
  fi
done < <(find src \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

while IFS=: read -r file line target; do
  rel=${file#src/}
  sub=${rel%%/*}
  tsub=${target%%/*}
  rank_subsystem "$tsub"
  trank=$RANK_SUBSYSTEM
  [ "$trank" -eq 0 ] && continue
  rank_subsystem "$sub"
  if [ "$trank" -gt "$RANK_SUBSYSTEM" ]; then
    echo "$file:$line: includes \"$target\" from a higher subsystem ($tsub above $sub)"
    bad=1
  elif [ "$tsub" = "$sub" ]; then
    room_of "$rel"
    room=$ROOM
    rank_room "$sub" "$room"
    own=$RANK_ROOM
    room_of "$target"
    rank_room "$sub" "$ROOM"
    if [ "$RANK_ROOM" -gt "$own" ]; then
      echo "$file:$line: includes \"$target\" from a higher room of src/$sub ($ROOM above $room)"
      bad=1
    fi
  fi
done < <(find src \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z | includes)

# The rank of each tests/support helper ("support/chainfixture"): the
# highest subsystem that its header or source file includes, directly or
# through other helpers. Worked out by raising the ranks until none changes.
declare -A helper_rank=() helper_uses=()
while IFS=: read -r file _ target; do
  stem=support/$(basename "${file%.*}")
  helper_rank[$stem]=${helper_rank[$stem]:-0}
  case "$target" in
    support/*) helper_uses[$stem]+=" ${target%.*}" ;;
    *) rank_subsystem "${target%%/*}"
      [ "$RANK_SUBSYSTEM" -gt "${helper_rank[$stem]}" ] && helper_rank[$stem]=$RANK_SUBSYSTEM ;;
  esac
done < <(find tests/support \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z | includes)
changed=1
while [ "$changed" -eq 1 ]; do
  changed=0
  for stem in "${!helper_uses[@]}"; do
    for used in ${helper_uses[$stem]}; do
      r=${helper_rank[$used]:-0}
      if [ "$r" -gt "${helper_rank[$stem]}" ]; then
        helper_rank[$stem]=$r
        changed=1
      fi
    done
  done
done

while IFS=: read -r file line target; do
  rel=${file#tests/}
  suite=${rel%%/*}
  rank_subsystem "$suite"
  own=$RANK_SUBSYSTEM
  [ "$own" -eq 0 ] && own=$rank_top
  case "$target" in
    support/*)
      if [ "${helper_rank[${target%.*}]:-0}" -gt "$own" ]; then
        echo "$file:$line: includes \"$target\", a helper that reaches above the $suite tests"
        bad=1
      fi
      ;;
    *)
      rank_subsystem "${target%%/*}"
      if [ "$RANK_SUBSYSTEM" -gt "$own" ]; then
        echo "$file:$line: includes \"$target\" from a higher subsystem (${target%%/*} above the $suite tests)"
        bad=1
      fi
      ;;
  esac
done < <(find tests -path tests/support -prune -o -path tests/integration -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0 |
  sort -z | includes)

[ "$bad" -eq 0 ] && echo "layering: every include stays in its subsystem and room or below"
exit "$bad"
