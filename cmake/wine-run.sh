#!/bin/sh
# Runs a Windows program under Wine for tests:
#   wine-run.sh [--prefix DIR] PROGRAM [ARGUMENTS...]
# with a private prefix (WINEPREFIX when set, else DIR, else one per user in
# the temporary folder), no display and no debug output. The first program
# creates the prefix (about five seconds). The wineserver stays ORDWYN_WINE_PERSIST
# seconds (default 30) after the last program ends, so a service started by
# one command is still there for the next.
set -e
prefix="${TMPDIR:-/tmp}/ordwyn-wine-$(id -u)"
if [ "${1:-}" = "--prefix" ]; then
  prefix="$2"
  shift 2
fi
WINEPREFIX="${WINEPREFIX:-$prefix}"
export WINEPREFIX
export WINEDEBUG=-all
export DISPLAY=
# No Mono or Gecko installer at the first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Without a display windows (the settings dialog, hidden message windows) go
# to Wine's null graphics driver, which keeps them, instead of failing. A new
# prefix has it from its first boot on: the desktop Wine starts then keeps the
# driver it found.
if [ ! -d "$WINEPREFIX" ]; then
  fresh=$(mktemp -d "$WINEPREFIX.XXXXXX")
  printf 'WINE REGISTRY Version 2\n#arch=win64\n\n[Software\\\\Wine\\\\Drivers]\n"Graphics"="null"\n' \
    >"$fresh/user.reg"
  # Whoever renames first makes the prefix; a second one finds it there.
  mv -T "$fresh" "$WINEPREFIX" 2>/dev/null || rm -rf "$fresh"
fi
# The server is made persistent before any program starts one with the
# default of three seconds, the first boot's included; when one already runs
# this does nothing.
wineserver -p"${ORDWYN_WINE_PERSIST:-30}" 2>/dev/null || true
# Parallel tests must not each start to fill a new prefix: the first one
# boots it under a lock, the others wait for it.
if [ ! -e "$WINEPREFIX/.ordwyn-ready" ]; then
  (
    flock 9
    if [ ! -e "$WINEPREFIX/.ordwyn-ready" ]; then
      wine cmd /c exit >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.ordwyn-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A prefix made before that learns it now.
if ! grep -qs '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
fi
exec wine "$@"
