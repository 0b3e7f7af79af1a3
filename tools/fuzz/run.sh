#!/usr/bin/env bash
# Builds the libFuzzer driver of the .C entry points (dotc_fuzz.cpp, with the kernels they
# need and r_stubs.cpp in place of R) under ASan and UBSan, and runs it for a time.
# Needs R's headers and clang with its fuzzer runtime (installed when missing, see
# tools/clang.sh), not a running R.
#   bash tools/fuzz/run.sh [SECONDS, default 60] [more libFuzzer options]
# Fails on any sanitizer report or crash; the input that caused it is kept in a folder
# that the script names.
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
# shellcheck source=tools/clang.sh
. tools/clang.sh
find_clang fuzzer asan || { echo "fuzz: clang with its fuzzer runtime is not available"; exit 1; }
clang=$CLANGXX

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kernels="common/arguments.cpp common/interrupts.cpp common/lanes.cpp aggregate/group_means.cpp effects/effect_vectors.cpp
  effects/matrix_means.cpp effects/matrix_effects.cpp robust/weights.cpp"
srcs=""
for k in $kernels; do srcs="$srcs src/$k"; done
# shellcheck disable=SC2086
"$clang" -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itools/fuzz $(R CMD config --cppflags) \
  tools/fuzz/dotc_fuzz.cpp tools/fuzz/r_stubs.cpp $srcs -o "$work/dotc_fuzz"
mkdir -p "$work/corpus"
artifacts=$(mktemp -d "${TMPDIR:-/tmp}/kandrel-fuzz.XXXXXX")
if "$work/dotc_fuzz" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$work/corpus"; then
  rm -rf "$artifacts"
else
  echo "fuzz: failed; the input is in $artifacts"
  exit 1
fi
