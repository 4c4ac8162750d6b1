#!/usr/bin/env bash
# Fails when any of the given libraries holds a fused multiply-add
# instruction; prints the library, the function and the instruction.
#
#   check_no_fma.sh [--objdump PROGRAM] LIBRARY...
#
# PROGRAM disassembles (default objdump). The LLVM disassembler reads the
# libraries' thousands of template sections in about a second where GNU
# objdump takes most of a minute; both print the function headers and the
# AT&T mnemonics that the patterns below match.
set -euo pipefail
objdump=objdump
if [ "${1:-}" = "--objdump" ]; then
  objdump="$2"
  shift 2
fi
status=0
for lib in "$@"; do
  # grep keeps the function headers and the candidate lines only, so the
  # awk pass reads a few lines instead of the whole disassembly.
  hits=$("$objdump" -d --no-show-raw-insn "$lib" |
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
