#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Layout first: a file that .clang-format would change fails the run early.
scripts/check-format.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)"
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600
# The sound benchmark prints its figures beside GStreamer's; it never fails
# the run on them.
build/bench/sound_latency 30 || echo "sound_latency ended with status $? (figures above, if any)"
# Every fuzz target a short while on its seed corpus.
scripts/fuzz.sh 20
