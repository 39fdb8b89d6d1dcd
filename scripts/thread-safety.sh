#!/usr/bin/env bash
# Builds the libraries and the node program with clang's thread-safety
# analysis (VARNEL_THREAD_SAFETY), every warning an error: an access without
# the lock that guards it, a call without the lock its caller must hold, or
# two of the chain's locks taken against their order fails the build. The
# tree is the checks' clang tree, build-clang (scripts/clang-tree.sh), whose
# sanitized suites are built with the same analysis on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/clang-tree.sh varnel "$@"
