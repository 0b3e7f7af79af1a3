#!/usr/bin/env bash
# Lays out the C++ sources under src/ by .clang-format, or with --check lists the files
# that depart from it (and fails).
#   bash tools/format.sh [--check]
set -eu
cd "$(dirname "$0")/.."
cf=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$cf" ] || { echo "format: clang-format is not available (bash tools/need.sh clang-format)"; exit 1; }
files=$(find src -name '*.cpp' -o -name '*.h' | sort)
if [ "${1:-}" = "--check" ]; then
  # shellcheck disable=SC2086
  "$cf" --dry-run -Werror $files
else
  # shellcheck disable=SC2086
  "$cf" -i $files
fi
