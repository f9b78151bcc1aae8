#!/usr/bin/env bash
# Builds the daemon and its tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (preset asan, build-asan/) and with ThreadSanitizer (preset tsan, build-tsan/),
# and runs the unit tests and the end-to-end tests of the live audio, the
# settings watch and idle loop, the control channel and the daemon's life.
# Every process writes its reports to build-<preset>/sanitizer-reports/ (the
# daemons the tests start among them, however they end).
#   scripts/sanitize.sh [asan|tsan]...      (default: asan tsan)
# Exit status 1 when any report was written; 3 when tests failed without one.
# The builds are Debug and several times slower than the release one: a test
# that holds the daemon to real-time margins may miss them on a busy machine
# with no fault at all, hence the separate status.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(asan tsan)
units=(unit_common unit_control unit_liveaudio unit_service unit_platform_audio
       unit_platform_net unit_platform_system unit_platform_thread)
ends=(integration_liveaudio integration_watch integration_control integration_daemon)
reported=() failed=()
for preset in "${presets[@]}"; do
  case "$preset" in
    asan | tsan) ;;
    *) echo "usage: $0 [asan|tsan]..." >&2; exit 2 ;;
  esac
  out=build-$preset
  cmake --preset "$preset" >/dev/null
  cmake --build "$out" -j"$(nproc)" --target "${units[@]}" "${ends[@]}"
  reports=$PWD/$out/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  for t in "${units[@]}" "${ends[@]}"; do
    echo "== $preset $t"
    set +e
    ASAN_OPTIONS="detect_stack_use_after_return=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan" \
      "$out/tests/$t" --gtest_brief=1 >"$out/$t.log" 2>&1
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
      failed+=("$preset/$t")
      grep -E '^\[  FAILED  \] [^0-9]' "$out/$t.log" | sort -u | sed 's/^/   /' || true
    fi
  done
  if compgen -G "$reports/*" >/dev/null; then
    reported+=("$preset")
    echo "== $preset: sanitizer reports in $reports/"
    grep -h -E '^SUMMARY: |runtime error: ' "$reports"/* | sort | uniq -c | sed 's/^/   /'
  fi
done
[ ${#failed[@]} -gt 0 ] && echo "sanitize: failing tests in ${failed[*]} (logs in build-<preset>/<test>.log)"
if [ ${#reported[@]} -gt 0 ]; then
  echo "sanitize: sanitizer reports under ${reported[*]}"
  exit 1
fi
[ ${#failed[@]} -gt 0 ] && exit 3
echo "sanitize: no sanitizer report, every test passed"
