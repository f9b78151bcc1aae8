#!/usr/bin/env bash
# The installer, silently under Wine in a private prefix: it puts both
# programs into "C:\Program Files\Ordwyn Client", registers the service and
# starts it; run again as an upgrade it keeps tolvane.ini, sounds\ and logs\;
# the silent uninstaller stops and removes the service and the programs and
# leaves the site's files. In between, the installed service, as Wine's
# service manager started it, is heard: a file the server streams and live
# G.711 RTP, through WASAPI and Wine's sound driver into the prefix's sound
# server. The server is the Linux edition's commissioning tool.
#
#   tests/wine/installer-test.sh SETUP_EXE SERVICECONTROL_EXE TONECHECK_EXE TOLVANESIM
set -euo pipefail
setup=$(realpath "$1")
control=$(realpath "$2")
tonecheck=$(realpath "$3")
tolvanesim=$(realpath "$4")
hearing=1
. "$(dirname "$0")/wine-prefix.sh"
uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrdwynClient'
# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# A Linux path as a Windows program of the prefix names it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
bound() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null; }
silent() { ! playing; }
# Where the capture stands before a sound is asked for (whole frames).
mark() { local size; size=$(stat -c %s "$capture"); echo $((size - size % 4)); }
# Waits for the service's output to open, then for its release about five
# seconds after the last sound, and judges what the capture holds from
# `mark`: NAME MARK HZ SECONDS. False when it is not that tone.
heard() {
  within 300 playing || fail "$1: the service did not open its sound output"
  within 600 silent || fail "$1: the service did not release its sound output"
  tail -c +$(($2 + 1)) "$capture" >"$work/$1.raw"
  local verdict status=0
  verdict=$(wine "$tonecheck" judge "$(winpath "$work/$1.raw")" "$captureRate" "$3" "$4" 2>&1 |
            tr -d '\r') || status=$?
  echo "$1: $verdict"
  return "$status"
}
# The service, the Wine server and the sound server share the machine's
# cores with whatever else runs: a stall there may chop a tone. One that is
# heard wrong is asked for once more; twice wrong fails.
twice() { "$@" && return 0; echo "once more"; "$@"; }

step "silent install"
wine "$setup" /S || fail "the installer exited $?"
[ -f "$app/tolvane.exe" ] && [ -f "$app/tolvanecfg.exe" ] && [ -f "$app/uninstall.exe" ] ||
  fail "programs missing in $app"
cmp -s "$app/tolvane.exe" "$(dirname "$setup")/service/tolvane.exe" 2>/dev/null ||
  [ ! -f "$(dirname "$setup")/service/tolvane.exe" ] || fail "tolvane.exe is not the one built"
reg=$(w reg query "$registration") || fail "the service is not registered"
grep -qF "\"$winexe\"" <<<"$reg" || fail "image path: $reg"
grep -Eq 'Start +REG_DWORD +0x2$' <<<"$reg" || fail "not automatic start: $reg"
w reg query "$uninstallKey" | grep -qF "uninstall.exe" || fail "no Add/Remove Programs entry"
ctl wait "$service" RUNNING 90 || fail "the installer did not start the service"
within 100 test -s "$app/tolvane.ini" || fail "the running service wrote no tolvane.ini"

step "the installed service plays a file the server streams"
# The server reads its commands from a pipe the test holds open.
mkfifo "$work/sim.in"
"$tolvanesim" -p 0 --port-file "$work/sim.port" <"$work/sim.in" >"$work/sim.out" 2>&1 &
simPid=$!
exec 7>"$work/sim.in"
trap 'exec 7>&-; kill "$simPid" 2>/dev/null || true; finish' EXIT
sim() { echo "$*" >&7; }
simSaid() { grep -qF -- "$1" "$work/sim.out"; }
within 100 test -s "$work/sim.port" || fail "tolvanesim did not start: $(cat "$work/sim.out")"
simPort=$(cat "$work/sim.port")
rtpPort=$((20000 + RANDOM % 20000))
while bound "$rtpPort"; do rtpPort=$((20000 + RANDOM % 20000)); done
# The service takes a saved change within half a second; EnableRTP moves
# the speech receiver to RTPPort only when it is switched on.
settings() {
  printf '[Main]\r\nServerIP=127.0.0.1\r\nServerPort=%s\r\nRealTimeAudio=0\r\nEnableRTP=%s\r\nRTPPort=%s\r\n' \
    "$simPort" "$1" "$rtpPort" >"$app/tolvane.ini"
}
settings 0
within 600 simSaid "client connected from 127.0.0.1" ||
  fail "the service did not connect to the server: $(cat "$work/sim.out")"
wine "$tonecheck" write "$(winpath "$work/chime.wav")" 440 1.5 44100 || fail "no test tone"
streams() { grep -c -- "-> streamed" "$work/sim.out" || true; }
streamed_since() { [ "$(streams)" -gt "$1" ]; }
# Offered under a name the service has no copy of: it is streamed.
play_file() {
  local name=chime${offered:+-again} from before
  offered=1
  from=$(mark)
  before=$(streams)
  sim "audiofile $work/chime.wav $name.wav"
  within 300 streamed_since "$before" ||
    fail "the file was not streamed: $(cat "$work/sim.out")"
  heard "$name" "$from" 440 1.5
}
offered=
twice play_file || fail "not the streamed file's 440 Hz tone of 1.5 s"
cmp -s "$app/sounds/chime.wav" "$work/chime.wav" || fail "the streamed file was not stored"

step "and live G.711 RTP"
settings 1
within 300 bound "$rtpPort" || fail "no RTP receiver on port $rtpPort"
wine "$tonecheck" write "$(winpath "$work/speech.wav")" 1000 2 8000 || fail "no test speech"
speak() {
  local from; from=$(mark)
  sim "live mulaw $work/speech.wav 127.0.0.1 $rtpPort"
  heard speech "$from" 1000 2
}
twice speak || fail "not the speech's 1000 Hz tone of 2 s"
within 100 grep -qs "RTP call ended: " "$app"/logs/*.log || fail "no call in the log"
exec 7>&-
wait "$simPid" || fail "tolvanesim: $(cat "$work/sim.out")"

step "the site's files, then an upgrade over the running service"
printf '[Main]\r\nServerIP=198.51.100.4\r\nServerPort=17350\r\nRealTimeAudio=0\r\nEnableRTP=0\r\n' \
  >"$app/tolvane.ini"
printf 'ID3 site sound' >"$app/sounds/bell.mp3"
printf 'kept\r\n' >"$app/logs/2020-01-01 00.00.00.log"
wine "$setup" /S || fail "the upgrade exited $?"
ctl wait "$service" RUNNING 90 || fail "the service did not run again after the upgrade"
grep -q 'ServerIP=198.51.100.4' "$app/tolvane.ini" || fail "the upgrade lost tolvane.ini"
[ "$(cat "$app/sounds/bell.mp3")" = "ID3 site sound" ] || fail "the upgrade lost sounds\\"
[ -f "$app/logs/2020-01-01 00.00.00.log" ] || fail "the upgrade lost logs\\"

step "silent uninstall"
wine "$app/uninstall.exe" /S || fail "the uninstaller exited $?"
# The uninstaller runs on from a copy of itself: wait for its work.
within 300 test ! -e "$app/uninstall.exe" || fail "the uninstaller did not finish"
if w reg query "$registration" >/dev/null; then fail "the service is still registered"; fi
if w reg query "$uninstallKey" >/dev/null; then fail "the Add/Remove Programs entry is left"; fi
[ ! -e "$app/tolvane.exe" ] && [ ! -e "$app/tolvanecfg.exe" ] || fail "programs left behind"
grep -q 'ServerIP=198.51.100.4' "$app/tolvane.ini" || fail "the uninstaller took tolvane.ini"
[ -f "$app/sounds/bell.mp3" ] || fail "the uninstaller took sounds\\"
[ -f "$app/logs/2020-01-01 00.00.00.log" ] || fail "the uninstaller took logs\\"
echo "PASS"
