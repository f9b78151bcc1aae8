#!/usr/bin/env bash
# Soak: the real daemon under hours of churn from a stand-in server and the
# live-audio senders. Prints figures; never fails on them.
#   bench/soak.sh MINUTES [BUILD_DIR]
# As root: the daemon, the server and the senders run in a network namespace
# of their own (multicast on loopback) and a mount namespace with a tmpfs for
# the WAV sink, whose file is cut back to nothing every 10 s.
# Every 10 s it samples the daemon's RSS, threads, open files and CPU; at the
# end it prints the growth per hour of each after the warm-up and whether
# threads and files are back to their baseline once the load has stopped;
# RSS is also taken at the same quiet point of every round and fitted alone.
set -euo pipefail
MINUTES=${1:?usage: bench/soak.sh MINUTES [BUILD_DIR]}
BUILD=$(realpath "${2:-build}")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${SOAK_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "soak: needs root for its network and mount namespaces" >&2; exit 2; }
  exec env SOAK_INSIDE=1 unshare -n -m --propagation private "$HERE/soak.sh" "$MINUTES" "$BUILD"
fi

ip link set lo up
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
DIR=$(mktemp -d /tmp/ordwyn-soak-XXXXXX)
mkdir -p "$DIR/app/" "$DIR/sink" "$DIR/media"
mount -t tmpfs -o size=64m soak "$DIR/sink"
TOLVANE=$BUILD/service/tolvane
SIM=$BUILD/tools/tolvanesim
SEND=$BUILD/tools/tolvanesend
APP=$DIR/app
PIDS=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount "$DIR/sink" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

# Media: three seconds of tone as MP3 and as 8 kHz WAV for the speech port.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=3" -ar 44100 -ac 1 \
  -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 "$DIR/media/tone.mp3"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=600:duration=2" -ar 8000 -ac 1 "$DIR/media/speech.wav"
for i in 1 2 3 4; do
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=$((300 + 100 * i)):duration=2" -ar 44100 -ac 1 \
    -c:a libmp3lame -b:a 64k -id3v2_version 0 -write_xing 0 "$DIR/media/file$i.mp3"
done

SERVER=17344 RT=20000 IC=20010 RTP=20020 MC=20030
settings() {  # $1: EnableRTP
  cat > "$APP/tolvane.ini.new" <<INI
[Main]
ServerIP=127.0.0.1
ServerPort=$SERVER
RealTimeAudio=1
RealTimePort=$RT
IntercomPort=$IC
EnableRTP=$1
RTPPort=$RTP
INI
  mv "$APP/tolvane.ini.new" "$APP/tolvane.ini"
}
settings 1

mkfifo "$DIR/commands"
"$SIM" -p $SERVER < "$DIR/commands" > "$DIR/server.txt" 2>&1 &
PIDS+=($!)
exec 3> "$DIR/commands"
ORDWYN_APPFOLDER=$APP/ ORDWYN_REGISTRY_FILE=$DIR/registry.ini ORDWYN_EVENTLOG_FILE=$DIR/events.log \
  ORDWYN_INSTANCE_NAME=ordwyn-soak-$$ ORDWYN_AUDIO_SINK=wav:$DIR/sink \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$DIR/no-bus "$TOLVANE" > "$DIR/daemon.txt" 2>&1 &
DAEMON=$!
PIDS+=($DAEMON)

HZ=$(getconf CLK_TCK)
START=$(date +%s)
SAMPLES=$DIR/samples.txt
QUIET=$DIR/quiet.txt
sample() {  # [FILE]: seconds since start, RSS kB, threads, open files, CPU seconds since start
  local now rss thr fds cpu
  now=$(( $(date +%s) - START ))
  rss=$(awk '/^VmRSS/{print $2}' /proc/$DAEMON/status)
  thr=$(awk '/^Threads/{print $2}' /proc/$DAEMON/status)
  fds=$(ls /proc/$DAEMON/fd | wc -l)
  cpu=$(awk -v hz="$HZ" '{printf "%.2f", ($14 + $15) / hz}' /proc/$DAEMON/stat)
  # Also on the output, so the figures outlive a run that is cut short.
  echo "$now $rss $thr $fds $cpu" | tee -a "${1:-$SAMPLES}"
}
sampler() {
  while kill -0 $DAEMON 2>/dev/null; do
    sample
    for f in "$DIR"/sink/*.wav; do [ -e "$f" ] && truncate -s 0 "$f"; done
    sleep 10
  done
}

# The baseline: connected and idle.
for _ in $(seq 1 100); do grep -q 'client connected' "$DIR/server.txt" && break; sleep 0.2; done
sleep 5
sample
BASE_THREADS=$(awk 'END{print $3}' "$SAMPLES")
BASE_FILES=$(awk 'END{print $4}' "$SAMPLES")
sampler &
PIDS+=($!)

cmd() { echo "$*" >&3; }
live_bursts() {
  send mp3 "$DIR/media/tone.mp3" 127.0.0.1:$RT --raw
  send mp3 "$DIR/media/tone.mp3" 127.0.0.1:$((RT + 1))
  send mp3 "$DIR/media/tone.mp3" 127.0.0.1:$IC --raw
  send mp3 "$DIR/media/tone.mp3" 127.0.0.1:$((IC + 1))
  send mulaw "$DIR/media/speech.wav" 127.0.0.1:$RTP
  wait_senders
}
SENDERS=()
send() { "$SEND" "$@" >/dev/null 2>&1 & SENDERS+=($!); }
wait_senders() { for p in "${SENDERS[@]}"; do wait "$p" 2>/dev/null || true; done; SENDERS=(); }
multicast_round() {
  local n=$((1 + RANDOM % 8)) i
  for i in $(seq 1 $n); do cmd multicast start 239.1.1.$i $((MC + i)) 100 $((i % 3)); done
  sleep 1
  for i in $(seq 1 $n); do
    send mp3 "$DIR/media/tone.mp3" 239.1.1.$i:$((MC + i)) --mpa
  done
  wait_senders
  for i in $(seq 1 $n); do cmd multicast stop 239.1.1.$i $((MC + i)); done
}
floods() {
  local p
  for p in $RT $((RT + 1)) $IC $((IC + 1)) $RTP; do
    send flood 127.0.0.1:$p --rate 20000 --seconds 2 --size 400 --rtp 12
  done
  wait_senders
}

echo "soak: ${MINUTES} min of load on the daemon (pid $DAEMON), samples every 10 s:"
echo "seconds RSS-kB threads open-files CPU-seconds"
END=$((START + MINUTES * 60))
round=0
while [ "$(date +%s)" -lt $END ] && kill -0 $DAEMON 2>/dev/null; do
  round=$((round + 1))
  cmd welcome
  # Streamed files: a copy the client lacks or that is out of date.
  f=$((1 + round % 4))
  [ $((round % 3)) -eq 0 ] && rm -f "$APP/sounds/file$f.mp3"
  cmd audiofile "$DIR/media/file$f.mp3" "file$f.mp3"
  sleep 1
  cmd stop
  multicast_round
  live_bursts
  [ $((round % 4)) -eq 0 ] && floods
  [ $((round % 5)) -eq 0 ] && { settings $((round % 2)); sleep 1; settings 1; }
  # The server drops the connection; the client comes back by itself.
  [ $((round % 2)) -eq 0 ] && { cmd close; sleep 8; }
  # The same quiet point of every round (senders done, the memory trimmed at
  # least once since): these samples show growth without the load's swings.
  sleep 6
  sample "$QUIET" >/dev/null
done
LOAD_END=$(( $(date +%s) - START ))
echo "soak: load ended after $((LOAD_END / 60)) min $((LOAD_END % 60)) s, $round rounds; 60 s idle"
sleep 60
sample
alive=yes
kill -0 $DAEMON 2>/dev/null || alive=NO
kill -TERM $DAEMON 2>/dev/null || true
t0=$(date +%s%N)
wait $DAEMON 2>/dev/null && status=0 || status=$?
stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))

# Growth per hour by least squares over the samples after the warm-up (the
# first sixth of the load, at least 2 minutes), load samples only.
WARM=$(( LOAD_END / 6 < 120 ? 120 : LOAD_END / 6 ))
awk -v warm=$WARM -v loadend=$LOAD_END -v bt=$BASE_THREADS -v bf=$BASE_FILES '
  { t[NR]=$1; v2[NR]=$2; v3[NR]=$3; v4[NR]=$4; v5[NR]=$5; last=NR }
  function slope(col,   i,n,sx,sy,sxx,sxy,x,y) {
    n=0; sx=sy=sxx=sxy=0
    for (i=1;i<=last;i++) if (t[i]>=warm && t[i]<=loadend) {
      x=t[i]/3600; y=(col==2?v2[i]:col==3?v3[i]:col==4?v4[i]:v5[i])
      n++; sx+=x; sy+=y; sxx+=x*x; sxy+=x*y }
    if (n<3 || sxx*n==sx*sx) return "n/a"
    return sprintf("%+.2f", (n*sxy-sx*sy)/(n*sxx-sx*sx))
  }
  END {
    maxr=0; for (i=1;i<=last;i++) if (v2[i]>maxr) maxr=v2[i]
    printf "samples: %d; RSS at start %d kB, after warm-up %d kB, max %d kB, at the end %d kB\n", last, v2[1], v2[2], maxr, v2[last]
    for (i=1;i<=last;i++) if (t[i]>=warm) { wr=v2[i]; break }
    printf "RSS after warm-up (%d s): %d kB\n", warm, wr
    printf "growth per hour after warm-up: RSS %s kB, threads %s, open files %s, CPU %s s\n", slope(2), slope(3), slope(4), slope(5)
    printf "CPU: %.1f s in all over %d s\n", v5[last], t[last]
    printf "threads: baseline %d, at the end %d: %s\n", bt, v3[last], (v3[last]==bt?"back to baseline":"NOT back")
    printf "open files: baseline %d, at the end %d: %s\n", bf, v4[last], (v4[last]==bf?"back to baseline":"NOT back")
    printf "RSS at the end against after warm-up: %+d kB\n", v2[last]-wr
  }' "$SAMPLES"
# The same fit over the quiet point of each round.
awk -v warm=$WARM '
  $1 >= warm { x=$1/3600; n++; sx+=x; sy+=$2; sxx+=x*x; sxy+=x*$2; if (!first) first=$2; lastv=$2; if ($2>maxv) maxv=$2 }
  END {
    if (n < 3 || n*sxx == sx*sx) { print "quiet samples after warm-up: too few"; exit }
    printf "quiet point of each round after warm-up (%d rounds): RSS %d kB first, %d kB last, %d kB max; growth per hour %+.0f kB\n", n, first, lastv, maxv, (n*sxy-sx*sy)/(n*sxx-sx*sx)
  }' "$QUIET"
echo "daemon alive at the end: $alive; SIGTERM to exit: ${stop_ms} ms, status $status"
for f in 1 2 3 4; do
  if [ -e "$APP/sounds/file$f.mp3" ]; then
    cmp -s "$APP/sounds/file$f.mp3" "$DIR/media/file$f.mp3" && s=intact || s=DIFFERENT
    echo "stored file$f.mp3: $s"
  fi
done
logs=$(cat "$APP"/logs/*.log 2>/dev/null)
echo "log: $(ls "$APP/logs" | wc -l) files; lines in kept files: $(printf '%s\n' "$logs" | wc -l);" \
  "streamed: $(printf '%s\n' "$logs" | grep -c 'Streaming file' || true);" \
  "connections: $(grep -c 'client connected' "$DIR/server.txt" || true)"
[ -n "${SOAK_KEEP:-}" ] && cp "$SAMPLES" "$SOAK_KEEP"
exit 0
