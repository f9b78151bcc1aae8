# Sourced by the Wine service tests, with $control set to the control
# helper: a private prefix under $work whose wineserver is kept alive (or a
# service dies with the last program of the prefix), booted by its first
# ordinary command (wineboot -i on an empty prefix would leave two service
# managers), and a trap that stops the service before the server goes, as
# wineserver -k sends no shutdown.
work=$(mktemp -d "${TMPDIR:-/tmp}/ordwyn-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
app="$WINEPREFIX/drive_c/Program Files/Ordwyn Client"
winexe='C:\Program Files\Ordwyn Client\tolvane.exe'
service=OrdwynClient
registration="HKLM\\System\\CurrentControlSet\\Services\\$service"

# A Windows program's output without its carriage returns.
w() { wine "$@" 2>/dev/null | tr -d '\r'; }
ctl() { wine "$control" "$@"; }

finish() {
  ctl stop "$service" >/dev/null 2>&1 || true
  ctl wait "$service" STOPPED 20 >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  ls -la "$app" >&2 2>/dev/null || true
  for f in "$app"/logs/*.log "$app/tolvane.ini"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tr -d '\r' <"$f" | tail -n 40 >&2; }
  done
  exit 1
}
step() { echo "== $*"; }

mkdir -p "$WINEPREFIX"
wineserver -p
w cmd /c ver >/dev/null
