# Sourced by the Wine service tests, with $control set to the control
# helper: a private prefix under $work whose wineserver is kept alive (or a
# service dies with the last program of the prefix), booted by its first
# ordinary command (wineboot -i on an empty prefix would leave two service
# managers), and a trap that stops the service before the server goes, as
# wineserver -k sends no shutdown.
#
# With $hearing set, the prefix's sound goes to a sound server of its own,
# PulseAudio with a null sink, through Wine's PulseAudio driver, and
# everything it plays is captured from the sink's monitor into $capture (raw
# S16 stereo at $captureRate Hz, the usual WASAPI mix rate) from before the
# boot on. A sound server keeps time as a sound card does; an ALSA `file`
# device takes whatever it is given at once, which no live stream can follow.
# Every program of the prefix, its services too, takes its environment from
# the prefix's boot: Wine's service manager reads no `Environment` value of a
# service's key.
work=$(mktemp -d "${TMPDIR:-/tmp}/ordwyn-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
app="$WINEPREFIX/drive_c/Program Files/Ordwyn Client"
winexe='C:\Program Files\Ordwyn Client\tolvane.exe'
service=OrdwynClient
registration="HKLM\\System\\CurrentControlSet\\Services\\$service"
capture=$work/system-output.raw
captureRate=48000
soundPids=()

# A Windows program's output without its carriage returns.
w() { wine "$@" 2>/dev/null | tr -d '\r'; }
ctl() { wine "$control" "$@"; }

finish() {
  ctl stop "$service" >/dev/null 2>&1 || true
  ctl wait "$service" STOPPED 20 >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  local pid
  for pid in "${soundPids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${soundPids[@]}"; do wait "$pid" 2>/dev/null || true; done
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

# The streams the sound server plays now (one per open output).
playing() { pactl list short sink-inputs 2>/dev/null | grep -q .; }

start_sound_server() {
  local sound=$work/sound
  mkdir -p "$sound/run" "$sound/home"
  chmod 700 "$sound/run"
  # Nothing may start a server of its own while this one is down.
  echo "autospawn = no" >"$sound/client.conf"
  XDG_RUNTIME_DIR=$sound/run HOME=$sound/home PULSE_RUNTIME_PATH=$sound/run/pulse \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$sound/no-bus \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -L "module-null-sink sink_name=s" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$sound/run/pulse/native" \
    2>"$sound/server.log" &
  soundPids+=($!)
  export PULSE_SERVER=unix:$sound/run/pulse/native PULSE_SINK=s PULSE_CLIENTCONFIG=$sound/client.conf
  for _ in $(seq 150); do pactl info 2>/dev/null | grep -q "Default Sink: s" && break; sleep 0.1; done
  pactl info 2>/dev/null | grep -q "Default Sink: s" ||
    fail "no sound server: $(cat "$sound/server.log")"
  parec -d s.monitor --raw --format=s16le --rate=$captureRate --channels=2 --latency-msec=20 \
    >"$capture" &
  soundPids+=($!)
}

unset ORDWYN_AUDIO_SINK
[ -z "${hearing:-}" ] || start_sound_server
mkdir -p "$WINEPREFIX"
wineserver -p
w cmd /c ver >/dev/null
[ -z "${hearing:-}" ] || w reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null
