#!/usr/bin/env bash
# Fails when any of the given libraries holds a fused multiply-add
# instruction; prints the library, the function and the instruction.
#
#   check_no_fma.sh [--objdump PROGRAM] LIBRARY...
#
# PROGRAM disassembles (default objdump); the LLVM disassembler and GNU
# objdump both print the function headers and the AT&T mnemonics that the
# patterns below match. Disassembling every library whole costs about twenty
# CPU-seconds, most of it the disassembler writing each line on its own, so
# fma_candidates.py first picks the objects and sections whose bytes hold
# the start of a fused multiply-add encoding (a superset of the
# instructions); only those are disassembled, and the disassembler decides.
set -euo pipefail
objdump=objdump
if [ "${1:-}" = "--objdump" ]; then
  objdump="$2"
  shift 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/fma_candidates.py" "$work" "$@" > "$work/candidates"
status=0
for lib in "$@"; do
  # Each line names an object of lib and its sections to disassemble (no
  # sections: the whole file).
  : > "$work/disassembly"
  while IFS=$'\t' read -r -a fields; do
    [ "${fields[0]}" = "$lib" ] || continue
    sections=()
    for section in "${fields[@]:2}"; do
      sections+=("--section=$section")
    done
    "$objdump" -d --no-show-raw-insn "${sections[@]}" "${fields[1]}" \
      >> "$work/disassembly"
  done < "$work/candidates"
  # grep keeps the function headers and the candidate lines only, so the
  # awk pass reads a few lines; it finds none in a library without
  # candidates. The mnemonics end in the precision: s, d or h (half, the
  # forms of map 6).
  hits=$({ grep -E '^[0-9a-f]+ <.*>:$|fn?m(add|sub)' "$work/disassembly" || true; } |
         awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 }
              /\tv?fn?m(add|sub)[0-9]*[sp][sdh]|\tvfm(addsub|subadd)[0-9]*p[sdh]/ { print fn ": " $0 }' |
         head -20)
  if [ -n "$hits" ]; then
    echo "fused multiply-add in $lib:"
    echo "$hits"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no fused multiply-add in $# libraries"
exit $status
