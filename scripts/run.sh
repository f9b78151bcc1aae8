#!/usr/bin/env bash
# Installs what is needed, builds, and runs the daemon in the foreground with
# ./run/ as its application folder (settings, logs, sounds). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j"$(nproc)"
mkdir -p run
export ORDWYN_APPFOLDER="$PWD/run/"
export ORDWYN_REGISTRY_FILE="${ORDWYN_REGISTRY_FILE:-$PWD/run/registry.ini}"
echo "tolvane: application folder $ORDWYN_APPFOLDER"
echo "tolvane: settings in ${ORDWYN_APPFOLDER}tolvane.ini, log files in ${ORDWYN_APPFOLDER}logs/"
exec build/service/tolvane
