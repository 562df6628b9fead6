#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) over the sources of the libraries
# and the service, with the compile commands of a configured build (default
# build/, which scripts/build.sh makes). Prints the findings and exits
# non-zero when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
files=$(git ls-files 'common/src/*.cpp' 'vigilor/src/*.cpp' 'zorvane_ledger_common/src/*.cpp')
if echo "$files" | xargs -P "$(nproc)" -n 1 clang-tidy-14 -p "$build" --quiet >"$out" 2>&1; then
  echo "clang-tidy: $(echo "$files" | wc -l) files, no findings"
else
  grep -v ' warnings\? generated\.$' "$out"
  exit 1
fi
