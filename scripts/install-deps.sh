#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and apt-get runs only when
# something is missing.
#
#   scripts/install-deps.sh          the default build (GCC)
#   scripts/install-deps.sh --fuzz   also clang and its sanitizer and libFuzzer
#                                    runtimes, for the fuzzing build
#                                    (-DZELVAR_FUZZ=ON, fuzz/README.md)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld llvm pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  zlib1g-dev
  libfst-dev libfst-tools
  libjsoncpp-dev libre2-dev libmarisa-dev marisa
  libeigen3-dev libfftw3-dev
  libcereal-dev libsparsehash-dev
  sox
  libboost-dev libwebsocketpp-dev
  libgoogle-perftools-dev
)

# The fuzzing build only: clang (14, with the `clang`/`clang++` names) and the
# runtimes of -fsanitize=fuzzer, address and undefined, which Debian ships
# apart from the compiler (only recommended by it, and recommendations are
# not installed below).
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    *) echo "install-deps.sh: unknown option '$arg' (known: --fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
