#!/usr/bin/env bash
# Checks that every tracked C++ source and header is formatted as the
# project's .clang-format says. Prints each file that clang-format would
# change, with its first differing lines, and exits non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  if ! out=$(clang-format --dry-run -Werror "$file" 2>&1); then
    echo "$out" | head -n 6
    echo "$file: not formatted; run clang-format -i $file"
    bad=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
[ "$bad" -eq 0 ] && echo "format: every tracked source is formatted"
exit "$bad"
