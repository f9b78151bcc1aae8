#!/usr/bin/env bash
# The Windows edition, cross-built on Debian 12 and tested under Wine:
#
#   scripts/windows.sh              everything below, in this order
#   scripts/windows.sh deps         the third-party libraries for Windows
#   scripts/windows.sh build        configure and build the preset `windows`
#   scripts/windows.sh test [ARGS]  the unit tests and the settings window's
#                                   under Wine (ARGS go to ctest)
#   scripts/windows.sh e2e [ARGS]   the daemon's end-to-end tests under Wine
#                                   (ARGS go to each GoogleTest program)
#   scripts/windows.sh installer    the NSIS installer
#
# Installs the cross compiler, Wine and NSIS from Debian. The libraries
# (libmpg123, libsoxr, libsndfile without external codecs, GoogleTest) are
# built from Debian's own source packages into build-windows-deps/prefix,
# which is kept and built again only when its recipe or a source version
# changes. ORDWYN_WINDOWS_DEPS names another prefix instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
depsdir="$root/build-windows-deps"
prefix="${ORDWYN_WINDOWS_DEPS:-$depsdir/prefix}"
host=x86_64-w64-mingw32
jobs="$(nproc)"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

install_tools() {
  scripts/install-deps.sh wine wine64 g++-mingw-w64-x86-64-posix nsis dpkg-dev googletest
}

# `apt-get source` needs deb-src entries; a machine without them gets
# Debian's main archive and its security updates.
enable_sources() {
  if ! grep -rqsE '^(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    $SUDO tee /etc/apt/sources.list.d/ordwyn-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
  # Sources listed but never fetched (a fresh container keeps no lists).
  if ! apt-cache showsrc mpg123 2>/dev/null | grep -q '^Version:'; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
}

source_version() {
  apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -V | tail -n1
}

# Fetches Debian's source package, unpacks it with Debian's patches applied
# and prints the folder it went to. apt checks every file against the signed
# source index; an upstream signature (.asc) that a mirror lacks is left out,
# which is why dpkg-source is told not to look for it.
unpack_source() {
  local pkg=$1 dir="$depsdir/src"
  rm -rf "$dir/$pkg" && mkdir -p "$dir/$pkg"
  (
    cd "$dir/$pkg"
    apt-get source --print-uris -qq --only-source "$pkg" | while read -r uri name _ hash; do
      uri=${uri//\'/}
      if ! /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$uri" "$name" "$hash" >/dev/null 2>&1; then
        case "$name" in
          *.asc) ;;
          *) echo "windows: cannot fetch $uri" >&2; exit 1 ;;
        esac
      fi
    done
    dpkg-source --no-check -x ./*.dsc src >/dev/null
  )
  echo "$dir/$pkg/src"
}

cmake_dep() {
  local src=$1; shift
  local build="$depsdir/build/$(basename "$src")"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

build_mpg123() {
  local src; src=$(unpack_source mpg123)
  local build="$depsdir/build/mpg123"
  rm -rf "$build" && mkdir -p "$build"
  (cd "$build" && "$src/configure" --host=$host --prefix="$prefix" CC=$host-gcc-posix \
     --enable-static --disable-shared --disable-modules --with-audio=dummy \
     --enable-network=no --with-cpu=x86-64 >/dev/null 2>&1 &&
   make -j"$jobs" >/dev/null && make install >/dev/null)
}

build_soxr() {
  cmake_dep "$(unpack_source libsoxr)" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DWITH_AVFFT=OFF
  # Its build writes soxr.pc for everything but Windows.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/soxr.pc" <<EOF
prefix=$prefix
Name: soxr
Description: High quality, one-dimensional sample-rate conversion library
Version: $(source_version libsoxr | sed 's/-.*//')
Libs: -L\${prefix}/lib -lsoxr
Cflags: -I\${prefix}/include
EOF
}

# WAV files only: the engine reads sound files and writes the WAV sink's
# files through it; MP3 goes through libmpg123 directly.
build_sndfile() {
  cmake_dep "$(unpack_source libsndfile)" -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DENABLE_PACKAGE_CONFIG=ON
}

build_gtest() {
  cmake_dep /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# What the prefix was built from: the recipe above, the toolchain file and
# the versions of the sources.
deps_stamp() {
  {
    declare -f unpack_source cmake_dep build_mpg123 build_soxr build_sndfile build_gtest
    cat "$root/cmake/toolchain-x86_64-w64-mingw32.cmake"
    for p in mpg123 libsoxr libsndfile; do echo "$p $(source_version "$p")"; done
    dpkg-query -W -f='${Version}\n' googletest g++-mingw-w64-x86-64-posix
  } | sha256sum | cut -d' ' -f1
}

deps() {
  install_tools
  enable_sources
  local stamp; stamp=$(deps_stamp)
  if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ]; then
    echo "windows: libraries in $prefix are current"
    return
  fi
  echo "windows: building libmpg123, libsoxr, libsndfile and GoogleTest for Windows into $prefix"
  rm -rf "$prefix" "$depsdir/build"
  mkdir -p "$prefix"
  build_mpg123
  build_soxr
  build_sndfile
  build_gtest
  echo "$stamp" >"$prefix/.stamp"
}

# Wine's first start in a new prefix takes a few seconds; doing it once here
# keeps it out of the first test's time and away from parallel first starts.
wine_prefix() {
  cmake/wine-run.sh --prefix "$root/build-windows/wineprefix" cmd /c exit >/dev/null 2>&1 || true
}

build() {
  export ORDWYN_WINDOWS_DEPS="$prefix"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$jobs"
}

# A Wine process that never reaches the program (no output at all, in a few
# milliseconds, seen once on a fresh machine) fails its test through no fault
# of ours; the failed tests run once more, in plain sight, and a test that
# fails again fails the step. The native and arm64 runs of the same tests
# have no second chance.
run_tests() {
  wine_prefix
  ctest --test-dir build-windows -j"$jobs" --output-on-failure --timeout 600 "$@" && return 0
  echo "windows: running the failed tests once more under Wine"
  ctest --test-dir build-windows --rerun-failed --output-on-failure --timeout 600
}

# Wine's service manager and the installer (tests/wine), then the Linux
# edition's end-to-end tests with tolvane.exe under Wine as the
# daemon (ORDWYN_DAEMON_COMMAND): start and stop, the protocol against the
# fake server, streamed files stored and played, live MP3 and G.711 RTP heard
# (through the memory sink), and a file played through WASAPI into an ALSA
# file device. Left out: what needs systemd's notify socket, logind or POSIX
# signals beyond Ctrl+C, and multicast, whose test runs in a network
# namespace of its own while Wine creates sockets in the wineserver outside it.
E2E_TESTS=(
  "integration_daemon Daemon.FirstStartWritesSettingsAndLogsHeaderSettingsThenRunsUntilSigterm"
  "integration_control ControlChannel.*:Playback.*"
  "integration_liveaudio LiveDaemon.*-LiveDaemon.MulticastChannelsFollowTheServer:LiveDaemon.ExitStopsRunningChannelsWithTheirLines"
  "integration_audio SoundDaemon.ServerStopSilencesAPlayingFileAtOnce"
  "integration_pulse PulseSpeechRig.*"
)

e2e() {
  local status=0
  # Wine's service manager and the silent installer (tests/wine).
  run_tests -L wine_e2e || status=1
  local targets=() entry
  for entry in "${E2E_TESTS[@]}"; do targets+=("${entry%% *}"); done
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$jobs" --target "${targets[@]}"
  wine_prefix
  export ORDWYN_DAEMON_COMMAND="$root/cmake/wine-run.sh --prefix $root/build-windows/wineprefix $root/build-windows/service/tolvane.exe"
  for entry in "${E2E_TESTS[@]}"; do
    echo "windows: ${entry%% *} --gtest_filter=${entry#* }"
    # A renamed test must not leave its entry running nothing.
    if ! (cd build/tests && "./${entry%% *}" --gtest_list_tests --gtest_filter="${entry#* }") | grep -q '^  '; then
      echo "windows: no test matches ${entry#* } in ${entry%% *}" >&2
      status=1
      continue
    fi
    (cd build/tests && "./${entry%% *}" --gtest_brief=1 --gtest_filter="${entry#* }" "$@") || status=1
  done
  return $status
}

installer() {
  if [ -f packaging/windows/installer.nsi ]; then
    cmake --build build-windows --target installer
  else
    echo "windows: no installer script yet (packaging/windows/installer.nsi)"
  fi
}

step="${1:-all}"
shift || true
case "$step" in
  deps) deps ;;
  build) build ;;
  test) run_tests -L '^(unit|window)$' "$@" ;;
  e2e) e2e "$@" ;;
  installer) installer ;;
  all) deps; build; run_tests -L '^(unit|window)$'; installer; e2e ;;
  *) sed -n '2,11p' "$0" >&2; exit 2 ;;
esac
