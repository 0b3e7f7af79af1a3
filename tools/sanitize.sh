#!/usr/bin/env bash
# Builds Kandrel with clang's AddressSanitizer and UndefinedBehaviorSanitizer into a
# separate library and runs the whole test suite with the sanitizer runtime preloaded.
# Fails on any sanitizer report. Installs clang and its runtime when they are missing.
#   bash tools/sanitize.sh [extra arguments for tools/test.R]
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
KANDREL_SANITIZED=1 LD_PRELOAD="$ASAN_RT" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  Rscript tools/test.R --no-install --lib="$lib" --label=sanitizers "$@" 2>&1 | tee "$work/log"
status=${PIPESTATUS[0]}
if grep -qE "ERROR: AddressSanitizer|runtime error:|UndefinedBehaviorSanitizer" "$work/log"; then
  echo "sanitize: the sanitizers reported errors (see above)"
  exit 1
fi
exit "$status"
