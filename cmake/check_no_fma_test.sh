#!/usr/bin/env bash
# Runs the fused multiply-add scan (fma_candidates.py) and the whole check
# (check_no_fma.sh) on small objects assembled here, so that an opcode the
# scan's ranges miss fails here: the project's own libraries hold no fused
# instruction, so the check passes on them whatever the scan misses.
#
#   check_no_fma_test.sh --objdump PROGRAM --cc COMPILER --ar ARCHIVER
#
# Each fused object holds one instruction, given by its bytes: VEX and EVEX,
# maps 0F38, 0F3A and 6, the first and the last opcode of each range, packed
# and scalar. The clean objects hold vector instructions of the same maps
# whose opcodes lie next to the ranges; neither the scan nor the check may
# report them.
set -euo pipefail
objdump=objdump
cc=cc
ar=ar
while [ $# -gt 0 ]; do
  case "$1" in
    --objdump) objdump="$2"; shift 2 ;;
    --cc) cc="$2"; shift 2 ;;
    --ar) ar="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|bytes|mnemonic the disassembler prints
fused=(
  # VEX, map 0F38: 96-9F, A6-AF, B6-BF (132, 213 and 231 forms).
  "vex_0f38_96|c4 e2 71 96 c2|vfmaddsub132ps"
  "vex_0f38_98|c4 e2 71 98 c2|vfmadd132ps"
  "vex_0f38_9f|c4 e2 f1 9f c2|vfnmsub132sd"
  "vex_0f38_a6|c4 e2 f5 a6 c2|vfmaddsub213pd"
  "vex_0f38_af|c4 e2 71 af c2|vfnmsub213ss"
  "vex_0f38_b6|c4 e2 75 b6 c2|vfmaddsub231ps"
  "vex_0f38_b9|c4 e2 71 b9 c2|vfmadd231ss"
  "vex_0f38_bf|c4 e2 f1 bf c2|vfnmsub231sd"
  # VEX, map 0F3A, four operands: 5C-5F, 68-6F, 78-7F.
  "vex_0f3a_5c|c4 e3 f1 5c c3 20|vfmaddsubps"
  "vex_0f3a_5f|c4 e3 f1 5f c3 20|vfmsubaddpd"
  "vex_0f3a_68|c4 e3 f1 68 c3 20|vfmaddps"
  "vex_0f3a_6f|c4 e3 f1 6f c3 20|vfmsubsd"
  "vex_0f3a_78|c4 e3 f1 78 c3 20|vfnmaddps"
  "vex_0f3a_7f|c4 e3 f1 7f c3 20|vfnmsubsd"
  # EVEX, map 0F38: single and double precision.
  "evex_0f38_96|62 f2 75 48 96 c2|vfmaddsub132ps"
  "evex_0f38_9f|62 f2 f5 18 9f c2|vfnmsub132sd"
  "evex_0f38_a6|62 f2 f5 48 a6 c2|vfmaddsub213pd"
  "evex_0f38_af|62 b2 75 08 af c2|vfnmsub213ss"
  "evex_0f38_b6|62 f2 75 48 b6 c2|vfmaddsub231ps"
  "evex_0f38_bf|62 f2 f5 00 bf c2|vfnmsub231sd"
  # EVEX, map 6: half precision.
  "evex_map6_96|62 f6 75 48 96 c2|vfmaddsub132ph"
  "evex_map6_9f|62 f6 75 08 9f c2|vfnmsub132sh"
  "evex_map6_a6|62 f6 75 28 a6 c2|vfmaddsub213ph"
  "evex_map6_a8|62 f6 75 48 a8 c2|vfmadd213ph"
  "evex_map6_af|62 f6 75 08 af c2|vfnmsub213sh"
  "evex_map6_b6|62 f6 75 48 b6 c2|vfmaddsub231ph"
  "evex_map6_bf|62 f6 75 08 bf c2|vfnmsub231sh"
)
clean=(
  "vex_0f38_00|c4 e2 71 00 c2|vpshufb"
  "vex_0f38_90|c4 e2 69 90 04 88|vpgatherdd"
  "evex_0f38_a0|62 f2 7d 49 a0 04 88|vpscatterdd"
  "evex_0f38_b5|62 f2 f5 48 b5 c2|vpmadd52huq"
  "evex_0f38_c4|62 f2 7d 48 c4 c1|vpconflictd"
  "vex_0f3a_04|c4 e3 79 04 c1 01|vpermilps"
  "vex_0f3a_48|c4 e3 71 48 c2 30|vpermil2ps"
  "vex_0f3a_60|c4 e3 79 60 c1 00|vpcmpestrm"
  "evex_map5_58|62 f5 74 48 58 c2|vaddph"
  "evex_map6_2c|62 f6 75 48 2c c2|vscalefph"
)

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Assembles the entry into $work/<prefix>_<name>.o: one function of its own
# name, in a section of its own (as -ffunction-sections gives), holding the
# instruction and a return.
assemble() {
  local prefix="$1" name="$2" bytes="$3"
  local fn="${prefix}_${name}"
  {
    echo ".section .text.$fn,\"ax\",@progbits"
    echo ".globl $fn"
    echo ".type $fn, @function"
    echo "$fn:"
    echo "  .byte 0x${bytes// /, 0x}"
    echo "  ret"
    echo ".size $fn, . - $fn"
  } > "$work/$fn.s"
  "$cc" -c -x assembler -o "$work/$fn.o" "$work/$fn.s"
}

fused_objects=()
clean_objects=()
for entry in "${fused[@]}"; do
  IFS='|' read -r name bytes mnemonic <<< "$entry"
  assemble fused "$name" "$bytes"
  fused_objects+=("$work/fused_$name.o")
done
for entry in "${clean[@]}"; do
  IFS='|' read -r name bytes mnemonic <<< "$entry"
  assemble clean "$name" "$bytes"
  clean_objects+=("$work/clean_$name.o")
done

# The disassembler reads each instruction as the table says (so the bytes
# are the instruction they stand for): one run over all objects, each
# object's part opening with its "PATH: file format" line.
"$objdump" -d --no-show-raw-insn "${fused_objects[@]}" "${clean_objects[@]}" \
  > "$work/all.dis"
for entry in "${fused[@]/#/fused|}" "${clean[@]/#/clean|}"; do
  IFS='|' read -r prefix name bytes mnemonic <<< "$entry"
  disassembly=$(awk -v header="$work/${prefix}_$name.o:" '
      /:[ \t]+file format / { inside = index($0, header) == 1 }
      inside' "$work/all.dis")
  if ! grep -qP "^\S+ <${prefix}_$name>:$" <<< "$disassembly" ||
     ! grep -qP "\t$mnemonic\s" <<< "$disassembly"; then
    fail "$prefix $name ($bytes) does not disassemble as $mnemonic"
  fi
done

# The scan, on a static archive (the form of the project's libraries; the
# member names are longer than the archive header holds) and on one object:
# each fused object is written out with its section, no clean one.
"$ar" rc "$work/libmixed.a" "${clean_objects[@]}" "${fused_objects[@]}"
mkdir "$work/scan"
python3 "$here/fma_candidates.py" "$work/scan" "$work/libmixed.a" \
  "${fused_objects[0]}" > "$work/scan.out"
for entry in "${fused[@]}"; do
  IFS='|' read -r name bytes mnemonic <<< "$entry"
  if ! grep -qP "^\Q$work/libmixed.a\E\t\S*_fused_$name\.o\t\.text\.fused_$name$" \
       "$work/scan.out"; then
    fail "the scan misses fused_$name ($bytes, $mnemonic) in the archive"
  fi
done
if ! grep -qP "^\Q${fused_objects[0]}\E\t\S+\t\.text\.fused_${fused[0]%%|*}$" \
     "$work/scan.out"; then
  fail "the scan misses the single object ${fused_objects[0]}"
fi
for entry in "${clean[@]}"; do
  IFS='|' read -r name bytes mnemonic <<< "$entry"
  if grep -q "clean_$name" "$work/scan.out"; then
    fail "the scan reports clean_$name ($bytes, $mnemonic)"
  fi
done
written=$(find "$work/scan" -type f | wc -l)
if [ "$written" -ne $((${#fused[@]} + 1)) ]; then
  fail "the scan wrote $written objects, not $((${#fused[@]} + 1))"
fi

# The whole check, as the build runs it: each fused object alone is a
# library with a fused instruction, named with its function and mnemonic.
status=0
bash "$here/check_no_fma.sh" --objdump "$objdump" "${fused_objects[@]}" \
  > "$work/check.out" || status=$?
if [ "$status" -ne 1 ]; then
  fail "the check exits with $status on the fused objects"
fi
for entry in "${fused[@]}"; do
  IFS='|' read -r name bytes mnemonic <<< "$entry"
  hit=$({ grep -A1 -F "fused multiply-add in $work/fused_$name.o:" \
            "$work/check.out" || true; } | sed -n 2p)
  if ! grep -qP "<fused_$name>.*\t$mnemonic\s" <<< "$hit"; then
    fail "the check does not report $mnemonic in fused_$name ($bytes): $hit"
  fi
done

# On the clean objects the check passes; on an archive of them and two
# fused objects it fails, reporting the fused functions only.
if ! bash "$here/check_no_fma.sh" --objdump "$objdump" "${clean_objects[@]}" \
     > "$work/clean.out"; then
  fail "the check reports clean objects: $(cat "$work/clean.out")"
fi
"$ar" rc "$work/libfew.a" "${clean_objects[@]:0:5}" "${fused_objects[0]}" \
  "${clean_objects[@]:5}" "${fused_objects[-1]}"
status=0
bash "$here/check_no_fma.sh" --objdump "$objdump" "$work/libfew.a" \
  > "$work/few.out" || status=$?
last="${fused[-1]%%|*}"
if [ "$status" -ne 1 ] ||
   ! grep -q "^fused multiply-add in $work/libfew.a:" "$work/few.out" ||
   ! grep -q "<fused_${fused[0]%%|*}>" "$work/few.out" ||
   ! grep -q "<fused_$last>" "$work/few.out" ||
   grep -q "<clean_" "$work/few.out"; then
  fail "the check on the archive (status $status): $(cat "$work/few.out")"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the check finds each of ${#fused[@]} fused instructions and none of" \
     "${#clean[@]} others"
