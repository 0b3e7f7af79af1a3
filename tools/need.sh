#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet, for
# the scripts of tools/ and .ci/run that call a program R does not ship (pandoc,
# checkbashisms, valgrind, clang and its runtimes).
#   bash tools/need.sh PACKAGE...
# Exits 0 when every package is installed afterwards. Otherwise it says which package is
# missing and why (not root, no apt-get, the registry did not answer in time, apt-get
# refused, with the end of its output) and exits 1: a phase that needs a tool fails, it
# is never skipped. Every wait is bounded: the package lists and the install each get
# NEED_TIMEOUT seconds (default 600), a busy dpkg lock 120 s, an unanswered connection
# 30 s. The package lists are refreshed first unless they are less than an hour old.
set -u

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "$@"; do installed "$p" || missing+=("$p"); done
[ "${#missing[@]}" -eq 0 ] && exit 0

what="${missing[*]}"
if ! command -v apt-get >/dev/null 2>&1; then
  echo "need: $what missing, and this machine has no apt-get: install it by hand" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "need: $what missing; installing needs root (apt-get install $what)" >&2
  exit 1
fi

limit=${NEED_TIMEOUT:-600}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt() {
  DEBIAN_FRONTEND=noninteractive timeout "$limit" apt-get -q -y \
    -o DPkg::Lock::Timeout=120 -o Acquire::http::Timeout=30 -o Acquire::Retries=2 "$@" \
    >"$log" 2>&1
}
# explain STEP STATUS: why a step failed, from its exit status and output.
explain() {
  if [ "$2" -eq 124 ]; then
    echo "need: apt-get $1 did not finish within $limit s (is Debian's package registry answering?)" >&2
  elif grep -qiE "Could not resolve|Temporary failure|Connection timed out|Unable to connect|Failed to fetch" "$log"; then
    echo "need: apt-get $1 could not reach Debian's package registry:" >&2
  else
    echo "need: apt-get $1 failed (status $2):" >&2
  fi
  tail -n 8 "$log" | sed 's/^/  /' >&2
}

echo "need: installing $what from Debian's packages"
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null | head -n 1)" ]; then
  apt update
  status=$?
  if [ "$status" -ne 0 ]; then explain update "$status"; exit 1; fi
fi
apt install --no-install-recommends "${missing[@]}"
status=$?
if [ "$status" -ne 0 ]; then explain "install $what" "$status"; exit 1; fi
for p in "${missing[@]}"; do
  installed "$p" || { echo "need: $p is still not installed after apt-get install" >&2; exit 1; }
done
echo "need: installed $what"
