#!/usr/bin/env bash
# Builds the libraries and the node program with clang's thread-safety
# analysis (VARNEL_THREAD_SAFETY) in build-threadsafety, every warning an
# error: an access without the lock that guards it, a call without the lock
# its caller must hold, or two of the chain's locks taken against their
# order fails the build. The tests are not built here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build-threadsafety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVARNEL_THREAD_SAFETY=ON -DVARNEL_WERROR=ON -DVARNEL_TESTS=OFF -DVARNEL_BENCH=OFF >/dev/null
cmake --build build-threadsafety --target varnel "$@"
