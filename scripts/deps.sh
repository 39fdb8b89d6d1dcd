#!/usr/bin/env bash
# Installs the Debian packages the node needs to build and test, only when some
# are missing. Quiet and quick when everything is already there.
set -euo pipefail
# The packages to build the node; "--test" adds what only the tests use:
# locales (the source of a decimal-comma locale), tmux (the console under a
# real terminal), clang with its sanitizer and fuzzer runtimes, lld (which
# links the test programs much faster than the default linker), and iproute2,
# util-linux, nftables and miniupnpd-nftables for the router mapping test,
# which runs a real router inside network namespaces of its own, and
# chromium with chromium-driver and python3-selenium for the admin page's
# test in a headless browser. A node's machine never gets a router daemon.
pkgs=(g++ cmake ninja-build pkg-config python3 openssl
      libssl-dev libsecp256k1-dev libleveldb-dev libsnappy-dev libcurl4-openssl-dev
      libboost-system-dev libboost-thread-dev libboost-filesystem-dev
      zlib1g-dev libnice-dev libglib2.0-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
if [ "${1:-}" = "--test" ]; then
  pkgs+=(locales clang clang-format libclang-rt-14-dev lld tmux
         iproute2 util-linux nftables miniupnpd-nftables
         chromium chromium-driver python3-selenium)
fi
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
