#!/usr/bin/env bash
# Runs one fuzzer on a fresh copy of its seed corpus, so that the seeds in the
# source tree stay as they are; what it finds stays in WORK.
#
#   run_fuzzer.sh FUZZER SEEDS WORK [libFuzzer options...]
set -euo pipefail
fuzzer=${1:?fuzzer} seeds=${2:?seed folder} work=${3:?work folder}
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
cp -R "$seeds/." "$work/corpus/"
exec "$fuzzer" -artifact_prefix="$work/findings/" -print_final_stats=1 "$@" "$work/corpus"
