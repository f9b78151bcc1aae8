#!/usr/bin/env bash
# tolvane.exe under Wine's service manager, in a private prefix: the legacy
# registry key seeds a missing tolvane.ini, -install registers the service
# (quoted path with a space, automatic start), sc starts it, the control
# helper pauses and continues it, sc stops it, /uninstall removes it; run
# from a console for diagnosis it stops cleanly on Ctrl+C (SIGINT, which
# Wine hands to the console's control handler).
#
#   tests/wine/service-test.sh TOLVANE_EXE SERVICECONTROL_EXE
set -euo pipefail
tolvane=$(realpath "$1")
control=$(realpath "$2")
. "$(dirname "$0")/wine-prefix.sh"
legacy='HKLM\Software\Wow6432Node\Ordwyn Audio Client'
has() { grep -qF -- "$2" <<<"$1" || fail "$3: expected '$2' in: $1"; }
mkdir -p "$app"
cp "$tolvane" "$app/tolvane.exe"

step "the legacy key, as the old 32-bit program left it"
w reg add "$legacy" /v ServerIP /t REG_SZ /d 192.0.2.7 /f >/dev/null
w reg add "$legacy" /v ServerPort /t REG_SZ /d 17999 /f >/dev/null
w reg add "$legacy" /v RealTimeAudio /t REG_DWORD /d 0 /f >/dev/null
w reg add "$legacy" /v RealTimePort /t REG_DWORD /d 17400 /f >/dev/null
w reg add "$legacy" /v IntercomPort /t REG_DWORD /d 3031 /f >/dev/null
w reg add "$legacy" /v Buffers /t REG_DWORD /d 9000 /f >/dev/null
w reg add "$legacy" /v EnableRTP /t REG_DWORD /d 0 /f >/dev/null
w reg add "$legacy" /v RTPPort /t REG_DWORD /d 9200 /f >/dev/null

step "-install registers the service; a second -Install (an upgrade) too"
out=$(w "$winexe" -install) || fail "-install exited $?"
has "$out" "Service installed successfully" "-install"
out=$(w "$winexe" -Install /SILENT) || fail "a second install exited $?"
[ -z "$out" ] || fail "/silent printed: $out"
reg=$(w reg query "$registration") || fail "no registration in the registry"
has "$reg" "\"$winexe\"" "quoted image path"
has "$reg" "DisplayName    REG_SZ    Ordwyn Client" "display name"
grep -Eq 'Start +REG_DWORD +0x2$' <<<"$reg" || fail "not automatic start: $reg"
grep -Eq 'Type +REG_DWORD +0x10$' <<<"$reg" || fail "not an own-process service: $reg"
[ ! -e "$app/tolvane.ini" ] || fail "tolvane.ini before the service ever ran"

step "sc start"
w sc start "$service" >/dev/null || true
ctl wait "$service" RUNNING 90 || fail "the service did not reach RUNNING"

step "the legacy settings seeded tolvane.ini"
for i in $(seq 50); do [ -s "$app/tolvane.ini" ] && break; sleep 0.2; done
ini=$(tr -d '\r' <"$app/tolvane.ini" 2>/dev/null) || fail "no tolvane.ini"
for line in ServerIP=192.0.2.7 ServerPort=17999 RealTimeAudio=0 RealTimePort=17400 \
            IntercomPort=3031 Buffers=9000 EnableRTP=0 RTPPort=9200; do
  grep -qx -- "$line" <<<"$ini" || fail "tolvane.ini lacks $line"
done
key=$(w reg query "$legacy") || fail "legacy key gone"
has "$key" "SoundDeviceType" "the import writes the device type back"
has "$key" "SoundDevice " "the import writes the device number back"

step "the log beside the program, and the event source"
for i in $(seq 50); do grep -qs "Starting Ordwyn Client" "$app"/logs/*.log && break; sleep 0.2; done
grep -qs "Starting Ordwyn Client" "$app"/logs/*.log || fail "no start line in logs\\"
src=$(w reg query 'HKLM\System\CurrentControlSet\Services\Eventlog\Application\Ordwyn Client Service') ||
  fail "no event source registration"
has "$src" "$winexe" "event message file"
has "$src" "TypesSupported    REG_DWORD    0x7" "event types"

step "pause and continue through ControlService"
ctl pause "$service" || fail "pause refused"
ctl wait "$service" PAUSED 30 || fail "not PAUSED"
ctl interrogate "$service" || fail "interrogate refused"
ctl continue "$service" || fail "continue refused"
ctl wait "$service" RUNNING 30 || fail "not RUNNING after continue"

step "sc stop"
w sc stop "$service" >/dev/null || true
ctl wait "$service" STOPPED 60 || fail "the service did not stop"
state=$(ctl state "$service" | tr -d '\r')
[ "$state" = "STOPPED 0" ] || fail "stopped with: $state"
for i in $(seq 25); do grep -qs "Exiting service" "$app"/logs/*.log && break; sleep 0.2; done
grep -qs "Exiting service" "$app"/logs/*.log || fail "no exit line in the log"

step "/UNINSTALL /SILENT removes it; a second one says there is nothing"
out=$(w "$winexe" /UNINSTALL /SILENT) || fail "/uninstall exited $?"
[ -z "$out" ] || fail "/silent printed: $out"
if w reg query "$registration" >/dev/null; then fail "registration still there"; fi
if wine "$winexe" -uninstall >/dev/null 2>&1; then fail "uninstalling nothing succeeded"; fi
[ -s "$app/tolvane.ini" ] || fail "the settings went with the service"

step "from a console, until Ctrl+C"
starts() { cat "$app"/logs/*.log 2>/dev/null | grep -c "Starting Ordwyn Client" || true; }
exits() { cat "$app"/logs/*.log 2>/dev/null | grep -c "Exiting service" || true; }
before=$(starts)
wine "$winexe" >"$work/console.txt" 2>&1 &
console=$!
for _ in $(seq 300); do [ "$(starts)" -gt "$before" ] && break; sleep 0.1; done
[ "$(starts)" -gt "$before" ] || fail "the console run did not start"
stopped=$(exits)
kill -INT "$console"
rc=0
wait "$console" || rc=$?
[ "$rc" = 0 ] || fail "the console run ended with $rc"
[ "$(exits)" -gt "$stopped" ] || fail "the console run did not go through its shutdown"
echo "PASS"
