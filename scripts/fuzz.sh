#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang 14, libFuzzer, ASan+UBSan) and
# runs each in turn for SECONDS (default 20), or until RUNS executions if given,
# starting from its seed corpus in tests/fuzz/corpus/<name>. New inputs go to
# build-fuzz/corpus/<name>, findings to build-fuzz/findings/<name>/.
#   scripts/fuzz.sh [SECONDS] [RUNS]
# Exits non-zero when any target found a failing input.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
RUNS=${2:--1}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
OUT=build-fuzz
failed=()
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work=$OUT/corpus/$name findings=$OUT/findings/$name
  mkdir -p "$work" "$findings"
  log=$OUT/fuzz_$name.log
  echo "== fuzz_$name: ${SECONDS_EACH} s"
  set +e
  "$OUT/tests/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -runs="$RUNS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(awk '/stat::number_of_executed_units/{print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    failed+=("$name")
    echo "   FAILED (exit $rc) after ${execs:-?} executions; input in $findings/, log $log"
    grep -m3 -E 'ERROR|property failed|runtime error' "$log" | sed 's/^/   /' || true
  else
    echo "   ${execs:-?} executions, $cov, no finding"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran clean"
