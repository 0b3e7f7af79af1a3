#!/usr/bin/env bash
# Builds Kandrel with clang's AddressSanitizer and UndefinedBehaviorSanitizer into a
# separate library and runs the whole test suite, the fuzz test included, with the
# sanitizer runtime preloaded. Every process (forked fuzz children too) writes its reports
# to a file of its own; any report fails the run and is printed. Installs clang and its
# runtime when they are missing.
#   bash tools/sanitize.sh [extra arguments for tools/test.R]
# KANDREL_FUZZ_SECONDS sets the fuzz budget here (default 30).
set -u
cd "$(dirname "$0")/.."

# shellcheck source=tools/clang.sh
. tools/clang.sh
find_clang asan || { echo "sanitize: clang with its ASan runtime is not available"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No float-divide-by-zero: the kernels rely on IEEE division (clang leaves it out of
# "undefined"). Every UBSan finding aborts the process, like an ASan one.
flags="-O1 -g -fsanitize=address,undefined -shared-libasan -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MK
CC = $CLANG
CXX = $CLANGXX
CXX11 = $CLANGXX
CXX14 = $CLANGXX
CXX17 = $CLANGXX
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined -shared-libasan
MK

lib="${SANITIZE_LIB:-$work/lib}"
Rscript tools/install.R --lib="$lib" --makevars="$work/Makevars" || exit 1

# Reports go to $reports/asan.PID and $reports/ubsan.PID. allocator_may_return_null lets
# an allocation that R cannot satisfy end in R's own error instead of an ASan abort.
reports="$work/reports"
mkdir -p "$reports"
KANDREL_SANITIZED=1 KANDREL_SANITIZER_LOG="$reports" \
  KANDREL_FUZZ_SECONDS="${KANDREL_FUZZ_SECONDS:-30}" \
  LD_PRELOAD="$ASAN_RT" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  Rscript tools/test.R --no-install --lib="$lib" --label=sanitizers "$@" 2>&1 | tee "$work/log"
status=${PIPESTATUS[0]}
if [ -n "$(ls -A "$reports")" ] ||
  grep -qE "ERROR: AddressSanitizer|runtime error:|UndefinedBehaviorSanitizer" "$work/log"; then
  for f in "$reports"/*; do
    [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  echo "sanitize: the sanitizers reported errors (see above)"
  exit 1
fi
exit "$status"
