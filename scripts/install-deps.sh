#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: packages already present are left as they are.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasound2-dev libasound2-plugins alsa-utils
  libmpg123-dev libsoxr-dev libsndfile1-dev
  libsystemd-dev systemd dbus
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core fonts-dejavu-extra
  ffmpeg lame sox sip-tester iproute2 util-linux
  dpkg-dev fakeroot adduser init-system-helpers lintian man-db groff-base
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-pulseaudio
  clang-14 libclang-rt-14-dev libfuzzer-14-dev nftables
  g++-mingw-w64-x86-64-posix clang-format-14 python3
)
# A caller may ask for more (scripts/cross-test.sh: the target's packages).
PKGS+=("$@")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
