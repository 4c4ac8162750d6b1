#!/usr/bin/env bash
# What a fresh clone's `make test` costs everyone who builds the project:
# clones the current commit into a temporary directory, runs the README's
# test command there pinned to two cores with ccache disabled, and prints
# the wall, user and system time and the slowest compile steps.
#
#   scripts/build_time.sh [--cores LIST] [--keep]
#
# --cores LIST  the CPUs to pin to, as taskset reads them (default 0,1)
# --keep        keep the temporary clone (its path is printed)
set -euo pipefail

cores=0,1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores LIST] [--keep]" >&2; exit 2 ;;
  esac
done

top=$(git rev-parse --show-toplevel)
commit=$(git -C "$top" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/build_time.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
fi

git clone -q --no-local "$top" "$work/src"
git -C "$work/src" checkout -q --detach "$commit"
# The README's test command reads nothing outside the clone but the
# installed packages; a sibling shared/ is not needed.
cd "$work/src"

export CCACHE_DISABLE=1
log="$work/make_test.log"
TIMEFORMAT='%R %U %S'
status=0
{ time taskset -c "$cores" make test >"$log" 2>&1 || status=$?; } 2>"$work/time"
read -r wall user sys <"$work/time"

steps=$(grep -c '' build/.ninja_log 2>/dev/null || echo 0)
printf 'commit %s on cores %s (ccache disabled)\n' "$commit" "$cores"
printf 'make test: wall %.0f s (%d min %02d s), user %.0f s, system %.0f s, %d build steps\n' \
  "$wall" "$(( ${wall%.*} / 60 ))" "$(( ${wall%.*} % 60 ))" "$user" "$sys" "$(( steps - 1 ))"
grep -E '^(100% tests passed|[0-9]+% tests passed)|Total Test time' "$log" || true

echo "slowest compile steps (seconds, target):"
# .ninja_log: start and end in milliseconds, then the output's mtime and path.
awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' build/.ninja_log \
  | sort -rn | head -20

if [ "$keep" -eq 1 ]; then
  echo "clone kept in $work/src (log: $log)"
fi
if [ "$status" -ne 0 ]; then
  echo "make test failed with status $status; the last lines of its log:" >&2
  tail -40 "$log" >&2
  exit "$status"
fi
