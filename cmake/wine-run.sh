#!/bin/sh
# Runs a Windows program under Wine for tests: a private prefix (one per build
# folder unless WINEPREFIX is set), no display, no debug output. The first
# program creates the prefix (about five seconds); a wineserver kept alive
# with -p lets programs that outlive their parent (services) keep running.
set -e
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="${ORDWYN_WINE_PREFIX:-${TMPDIR:-/tmp}/ordwyn-wine-$(id -u)}"
fi
export WINEPREFIX
export WINEDEBUG=-all
export DISPLAY=
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
wineserver -p"${ORDWYN_WINE_PERSIST:-30}" 2>/dev/null || true
exec wine "$@"
