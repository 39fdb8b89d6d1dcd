#!/usr/bin/env bash
# Installs what is missing, builds the node and runs it in a working directory
# of its own: "node/" in this checkout, or the directory VARNEL_NODE_DIR names,
# created on first use.
#
# Without arguments it runs a local network of its own with its API on port
# 8080 (or the port VARNEL_PORT names) and prints the admin page's address:
# in a directory that holds no chain yet it starts the new network "local"
# (its genesis block, then a block in each 15-second slot); later runs go on
# with that network. Arguments go to the node unchanged, and then nothing is
# added ("genesis NAME", "--headless", "--node-port 8080", "--peer URL", ...).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

# Without arguments the script picks the port: one that something already
# answers on (another node, most often) is found here, before anything is
# installed, built, started or printed, since this node would then run
# without its API and the address printed would be the other one's.
if [ $# -eq 0 ]; then
  port="${VARNEL_PORT:-8080}"
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port is already in use on this machine (another node may be running there)." >&2
    echo "Stop that program, or pick a free port: VARNEL_PORT=8081 ./scripts/run.sh" >&2
    exit 1
  fi
fi
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target varnel
dir="${VARNEL_NODE_DIR:-node}"
mkdir -p "$dir"
cd "$dir"

# Whether this directory holds a chain: it has a block store, and the store's
# index file does not say it is empty. A store without that file counts as a
# chain, so that no run without arguments ever erases one.
holds_chain() {
  [ -d blockdb ] || return 1
  if [ -f chain.index ] && grep -qx 'latestBlock:-1' chain.index; then return 1; fi
  return 0
}

if [ $# -eq 0 ]; then
  if holds_chain; then
    set -- --node-port "$port"
  else
    echo "Starting a new local network in $(pwd)."
    set -- genesis local --node-port "$port"
  fi
  echo "Admin page: http://127.0.0.1:$port/admin"
fi
exec "$root/build/varnel" "$@"
