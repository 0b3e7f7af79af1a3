# Sourced by the scripts that build with clang (tools/sanitize.sh, tools/fuzz/run.sh):
#   find_clang RUNTIME...   e.g. find_clang asan fuzzer
# sets CLANG and CLANGXX to a clang whose compiler-rt has libclang_rt.RUNTIME-x86_64 for
# every RUNTIME named, and ASAN_RT to the shared ASan runtime. When there is none it
# installs Debian's clang and the matching libclang-rt-N-dev through tools/need.sh and
# looks again; it returns 1, with a message, when that fails too.
clang_has() {
  local v=$1 rt
  shift
  command -v "clang$v" >/dev/null 2>&1 && command -v "clang++$v" >/dev/null 2>&1 || return 1
  for rt in "$@"; do
    case $rt in
      asan) [ -f "$("clang$v" -print-file-name=libclang_rt.asan-x86_64.so)" ] || return 1 ;;
      *) [ -f "$("clang$v" -print-file-name="libclang_rt.$rt-x86_64.a")" ] || return 1 ;;
    esac
  done
}

clang_pick() {
  local v
  for v in "" -19 -18 -17 -16 -15 -14; do
    if clang_has "$v" "$@"; then
      CLANG="clang$v" CLANGXX="clang++$v"
      ASAN_RT=$("clang$v" -print-file-name=libclang_rt.asan-x86_64.so)
      return 0
    fi
  done
  return 1
}

find_clang() {
  local here v
  clang_pick "$@" && return 0
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  bash "$here/need.sh" clang || return 1
  v=$(clang --version | sed -nE 's/.*clang version ([0-9]+).*/\1/p' | head -n 1)
  bash "$here/need.sh" "libclang-rt-$v-dev" || return 1
  clang_pick "$@" && return 0
  echo "clang: clang $v is installed, but not its runtimes for: $*" >&2
  return 1
}
