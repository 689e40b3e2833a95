#!/usr/bin/env bash
# Sets up and builds the project, then runs every test: the default build's
# suite, then the same suite built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset, build-asan/), with the fuzzers
# of tests/fuzz, 30 s each. Arguments go to both ctest runs; QEL_JOBS sets the
# parallel jobs (default: nproc). At the end: what ran, what was skipped and
# why, and how long each suite took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/qt_env.sh
jobs=${QEL_JOBS:-$(nproc)}

summary=()
# Runs one suite (a ctest preset), its lines kept short (ctest pads each
# test's name with dots to the longest), and notes its counts and time.
run_suite() {
  local preset=$1
  shift
  local log="build-logs/ctest-$preset.log" start status=0
  mkdir -p build-logs
  start=$(date +%s)
  ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | sed -E 's/ \.{3,} / ... /' | tee "$log" || status=$?
  local took=$(($(date +%s) - start))
  local line skipped
  line=$(grep -E "tests passed|tests failed" "$log" | tail -1 || true)
  skipped=$(grep -cE '\(Skipped\)$|\*\*\*Skipped' "$log" || true)
  summary+=("$preset: ${line:-no tests ran}; $skipped skipped; $((took / 60)) min $((took % 60)) s")
  if ((skipped > 0)); then
    if grep -qE 'Tds|tds\.' <(grep -E '\(Skipped\)$|\*\*\*Skipped' "$log"); then
      summary+=("  server tests skipped: no T-SQL test server answered (it is started from ../shared/tds-server beside the project, or given by TDS_HOST and the other TDS_ variables); ctest --preset $preset -R NAME -V tells the reason")
    else
      summary+=("  ctest --preset $preset -R NAME -V tells why a test was skipped")
    fi
  fi
  return "$status"
}

finish() {
  echo
  echo "Summary:"
  for line in "${summary[@]}"; do echo "  $line"; done
}
trap finish EXIT

run_suite default "$@"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
run_suite asan "$@"
