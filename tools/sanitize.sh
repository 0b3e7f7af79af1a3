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

find_clang() {
  for v in "" -19 -18 -17 -16 -15 -14; do
    if command -v "clang++$v" >/dev/null 2>&1 && command -v "clang$v" >/dev/null 2>&1; then
      rt=$("clang$v" -print-file-name=libclang_rt.asan-x86_64.so)
      if [ -f "$rt" ]; then
        CLANG="clang$v" CLANGXX="clang++$v" ASAN_RT="$rt"
        return 0
      fi
    fi
  done
  return 1
}

if ! find_clang; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing clang and its sanitizer runtime"
    apt-get update -qq >/dev/null 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
    v=$(clang --version | sed -nE 's/.*clang version ([0-9]+).*/\1/p' | head -n 1)
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$v-dev" >/dev/null
  fi
  find_clang || { echo "sanitize: clang with its ASan runtime is not available"; exit 1; }
fi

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
