#!/usr/bin/env bash
# Installs what is missing, builds the node and runs it in a working directory
# of its own: "node/" in this checkout, or the directory VARNEL_NODE_DIR names,
# created on first use. Every argument goes to the node ("genesis NAME",
# "--headless", "--node-port 8080", "--peer URL", ...).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target varnel
dir="${VARNEL_NODE_DIR:-node}"
mkdir -p "$dir"
cd "$dir"
exec "$root/build/varnel" "$@"
