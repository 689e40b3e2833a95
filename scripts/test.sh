#!/usr/bin/env bash
# Sets up and builds the project, then runs every test: the default build's
# suite, then the same suite built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset, build-asan/), with the fuzzers
# of tests/fuzz, 30 s each. Arguments go to both ctest runs; QEL_JOBS sets the
# parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/qt_env.sh
jobs=${QEL_JOBS:-$(nproc)}
ctest --preset default -j "$jobs" "$@"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" "$@"
