#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck, then the fuzz test alone for longer
# from a random seed. Every process (forked fuzz children too) logs to a file of its own;
# any error that memcheck reports fails the run and is printed, together with the fuzz
# case that the failing child ran, and so does a run that ends without its result line.
# Failed tests are listed but do not fail this script: valgrind computes x87 long double
# in double precision, so R itself reads some decimal literals one bit off under it (the
# other CI phases judge the results). The robust fits' reference distributions are
# simulated from 200 samples a design there (KANDREL_REFERENCE_SAMPLES), not 2000: the
# numbers are not judged there. Installs valgrind when it is missing.
#   bash tools/valgrind.sh [extra arguments for tools/test.R]
# KANDREL_FUZZ_SECONDS: fuzz budget of the suite run (default 20); VALGRIND_FUZZ_SECONDS:
# budget of the long fuzz run (default 600, 0 skips it); VALGRIND_FUZZ_SEED (default
# random).
set -u
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null 2>&1 || bash tools/need.sh valgrind ||
  { echo "valgrind: not available"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
Rscript tools/install.R --lib="$lib" || exit 1

# R reads a script given with -f through a buffered stream whose file offset the forked
# children share; quitting explicitly keeps R from reading past the script's one line.
cat >"$work/run.R" <<'R'
source(file.path("tools", "test.R")); quit(save = "no", status = 0)
R

# run LABEL ENV... -- TEST.R-ARGUMENTS...: one run under memcheck, its logs in $work/LABEL.
run() {
  local label=$1
  shift
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  mkdir -p "$work/$label"
  echo "=== $label"
  local start=$SECONDS
  env "${env[@]}" KANDREL_VALGRIND=1 KANDREL_REFERENCE_SAMPLES=200 KANDREL_FUZZ_LOG="$work/$label/cases" KANDREL_FUZZ_DEADLINE=600 \
    R -d "valgrind --error-exitcode=1 --quiet --log-file=$work/$label/vg.%p" --vanilla \
    --no-echo -f "$work/run.R" --args --no-install --lib="$lib" --label="$label" "$@" 2>&1 |
    tee "$work/$label.log"
  local bad=0
  for f in "$work/$label"/vg.*; do
    # with --quiet a log holds only errors, and warnings about large allocations
    grep -vE "Warning: set address range perms" "$f" | grep -q . || continue
    bad=$((bad + 1))
    pid=${f##*.}
    echo "--- memcheck, process $pid: $(grep -m1 -E "^$pid " "$work/$label/cases" 2>/dev/null)"
    cat "$f"
  done
  grep -E "^fuzz: " "$work/$label.log" | sed "s/^/$label /" >>"$work/summary"
  echo "$label: $(ls "$work/$label"/vg.* 2>/dev/null | wc -l) processes checked, $bad with memcheck reports ($((SECONDS - start)) s)" |
    tee -a "$work/summary"
  grep -qE "^$label: [0-9]+ passed, [0-9]+ failed" "$work/$label.log" ||
    { echo "$label: the run ended without its result line"; return 1; }
  if grep -qE "^── [0-9]+\. (Failure|Error)" "$work/$label.log"; then
    echo "$label: tests that failed under valgrind (not memcheck errors, see the top of tools/valgrind.sh):"
    grep -E "^── [0-9]+\. (Failure|Error)" "$work/$label.log"
  fi
  [ "$bad" -eq 0 ]
}

status=0
suite_fuzz=KANDREL_FUZZ_SECONDS="${KANDREL_FUZZ_SECONDS:-20}"
# memcheck runs one thread: with two cores or more and no arguments for tools/test.R, the
# suite runs as two processes side by side, the many-feature files in one and
# every other file in the other (each log printed whole when both have ended)
if [ $# -eq 0 ] && [ "$(nproc 2>/dev/null || echo 1)" -ge 2 ]; then
  heavy="features"
  run valgrind-features "$suite_fuzz" -- --filter="$heavy" >"$work/shard1.out" 2>&1 &
  one=$!
  run valgrind "$suite_fuzz" -- --exclude="$heavy" >"$work/shard2.out" 2>&1 &
  two=$!
  wait "$one" || status=1
  wait "$two" || status=1
  cat "$work/shard1.out" "$work/shard2.out"
else
  run valgrind "$suite_fuzz" -- "$@" || status=1
fi
fuzz=${VALGRIND_FUZZ_SECONDS:-600}
if [ "$fuzz" -gt 0 ]; then
  run valgrind-fuzz KANDREL_FUZZ_SECONDS="$fuzz" KANDREL_FUZZ_SEED="${VALGRIND_FUZZ_SEED:-random}" \
    NOT_CRAN=true -- --filter=safety-fuzz || status=1
fi
cat "$work/summary"
exit "$status"
