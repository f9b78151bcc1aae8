#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)"
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600
# Every fuzz target a short while on its seed corpus.
scripts/fuzz.sh 20
