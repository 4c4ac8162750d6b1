#!/usr/bin/env bash
# Fails when any of the given libraries holds a fused multiply-add
# instruction; prints the library, the function and the instruction.
set -euo pipefail
status=0
for lib in "$@"; do
  # grep keeps the function headers and the candidate lines only, so the
  # awk pass reads a few lines instead of the whole disassembly.
  hits=$(objdump -d --no-show-raw-insn "$lib" |
         grep -E '^[0-9a-f]+ <.*>:$|fn?m(add|sub)' |
         awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 }
              /\tv?fn?m(add|sub)[0-9]*[sp][sd]|\tvfm(addsub|subadd)[0-9]*p[sd]/ { print fn ": " $0 }' |
         head -20)
  if [ -n "$hits" ]; then
    echo "fused multiply-add in $lib:"
    echo "$hits"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no fused multiply-add in $# libraries"
exit $status
