#!/usr/bin/env bash
# Cross-builds for another processor and runs the whole test suite under
# qemu's user-mode emulator: scripts/cross-test.sh arm64
# Installs what it needs (Debian multiarch), builds into build-<arch>/.
# Further arguments go to ctest (`-L unit`: only the unit tests).
set -euo pipefail
cd "$(dirname "$0")/.."
arch="${1:-}"
shift || true
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64
         magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
         mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
  *) echo "usage: $0 arm64 [ctest arguments]" >&2; exit 2 ;;
esac
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

# The target's development packages beside the native ones. Qt's arm64
# packages install beside the amd64 ones (moc and uic stay the build
# machine's), so the settings window is built and tested too.
dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
scripts/install-deps.sh "gcc-$triplet" "g++-$triplet" qemu-user \
  "libc6-dev:$arch" "libasound2-dev:$arch" "libmpg123-dev:$arch" "libsoxr-dev:$arch" \
  "libasound2-plugins:$arch" "libsndfile1-dev:$arch" "libsystemd-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" \
  "libbenchmark-dev:$arch" "qt6-base-dev:$arch" "libgl-dev:$arch"

# Tests start tolvane and the tools as child processes, so the kernel must
# hand the target's programs to qemu itself (binfmt_misc), not only CTest.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" ||
    { echo "binfmt_misc cannot be mounted here; the tests that start programs need it" >&2; exit 1; }
fi
if [ ! -e "$binfmt/$qemu" ]; then
  printf ':%s:M::%s:%s:%s:F' "$qemu" "$magic" "$mask" "$(command -v "$qemu")" | $SUDO tee "$binfmt/register" >/dev/null
fi

cmake --preset "$arch"
cmake --build --preset "$arch" -j"$(nproc)"
status=0
ctest --test-dir "build-$arch" -j"$(nproc)" --output-on-failure --timeout 600 "$@" || status=$?
# What was skipped and why (GoogleTest prints the reason under "Skipped").
grep -h -A1 ': Skipped$' "build-$arch/Testing/Temporary/LastTest.log" || true
if [ "$status" -ne 0 ]; then
  # Under the emulator the daemon runs several times slower than on a board,
  # and a test that plays a tone through a real-time sound server can lose a
  # deadline to it. Each failed test runs once more; both runs stay in the
  # log, and a test that fails twice fails the run.
  echo "cross-test: the failed tests once more, under the emulator's timing"
  status=0
  ctest --test-dir "build-$arch" --rerun-failed --output-on-failure --timeout 600 || status=$?
fi
exit $status
