#!/usr/bin/env bash
# Checks the layering of the sources: a subsystem includes only itself and the
# subsystems below it (ledger, chain, net, service, http, node, in that order), and
# inside src/chain a file includes nothing from a layer above its own (store,
# rules, replay, then the files directly in src/chain). Prints each offending
# include with its file and line, and exits non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."
rank_subsystem() {
  case "$1" in ledger) echo 1 ;; chain) echo 2 ;; net) echo 3 ;; service) echo 4 ;; http) echo 5 ;; node) echo 6 ;; *) echo 0 ;; esac
}
rank_chain_layer() {
  case "$1" in store) echo 1 ;; rules) echo 2 ;; replay) echo 3 ;; *) echo 4 ;; esac
}
bad=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  sub=${rel%%/*}
  own=$(rank_subsystem "$sub")
  layer=""
  if [ "$sub" = chain ]; then
    rest=${rel#chain/}
    case "$rest" in */*) layer=${rest%%/*} ;; *) layer=top ;; esac
  fi
  while IFS=: read -r line inc; do
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$inc")
    tsub=${target%%/*}
    trank=$(rank_subsystem "$tsub")
    [ "$trank" -eq 0 ] && continue
    if [ "$trank" -gt "$own" ]; then
      echo "$file:$line: includes \"$target\" from a higher subsystem ($tsub above $sub)"
      bad=1
    elif [ "$sub" = chain ] && [ "$tsub" = chain ]; then
      trest=${target#chain/}
      case "$trest" in */*) tlayer=${trest%%/*} ;; *) tlayer=top ;; esac
      if [ "$(rank_chain_layer "$tlayer")" -gt "$(rank_chain_layer "$layer")" ]; then
        echo "$file:$line: includes \"$target\" from a higher layer of src/chain ($tlayer above $layer)"
        bad=1
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include "' "$file")
done < <(find src \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
[ "$bad" -eq 0 ] && echo "layering: every include stays in its subsystem or below"
exit "$bad"
