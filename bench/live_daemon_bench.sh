#!/usr/bin/env bash
# Live audio at the daemon: CPU while idle with every receiver up, and a flood
# of datagrams (rate, memory, still running). Prints figures; never fails on them.
#   bench/live_daemon_bench.sh [BUILD_DIR] [IDLE_SECONDS] [FLOOD_RATE] [FLOOD_SECONDS]
# With LIVE_SOURCES set (LIVE_SOURCES=10.9.9.9) the daemon takes it as its
# LiveSources, so the flood from 127.0.0.1 comes from a stranger.
set -euo pipefail
BUILD=${1:-build}
IDLE=${2:-60}
RATE=${3:-50000}
FLOOD=${4:-10}
TOLVANE=$BUILD/service/tolvane
SEND=$BUILD/tools/tolvanesend
DIR=$(mktemp -d /tmp/ordwyn-bench-XXXXXX)
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$DIR"' EXIT
BASE=$((20000 + RANDOM % 20000))
cat > "$DIR/tolvane.ini" <<INI
[Main]
ServerIP=127.0.0.1
ServerPort=$((BASE + 10))
RealTimeAudio=1
RealTimePort=$BASE
IntercomPort=$((BASE + 5))
EnableRTP=1
RTPPort=$((BASE + 6))
INI
if [ -n "${LIVE_SOURCES:-}" ]; then echo "LiveSources=$LIVE_SOURCES" >>"$DIR/tolvane.ini"; fi
ORDWYN_APPFOLDER=$DIR/ ORDWYN_REGISTRY_FILE=$DIR/registry.ini ORDWYN_EVENTLOG_FILE=$DIR/events.log \
  ORDWYN_AUDIO_SINK=memory "$TOLVANE" >"$DIR/out.txt" 2>&1 &
PID=$!
sleep 3
ticks() { awk '{print $14 + $15}' /proc/$PID/stat; }
HZ=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$IDLE"
t1=$(ticks)
echo "idle: $(awk -v a=$t0 -v b=$t1 -v hz=$HZ 'BEGIN{printf "%.3f", (b-a)/hz}') CPU seconds over ${IDLE} s (3 UDP listeners + RTP receiver up, no traffic)"

rss() { awk '/VmRSS/{print $2}' /proc/$PID/status; }
echo "flood: rss before $(rss) kB"
MAX=0
LINES0=$(cat "$DIR"/logs/*.log | wc -l)
"$SEND" flood 127.0.0.1:$BASE --rate "$RATE" --seconds "$FLOOD" --size 400 --rtp 12 ${FLOOD_OPTIONS:-} >/dev/null &
SPID=$!
c0=$(ticks)
while kill -0 $SPID 2>/dev/null; do r=$(rss); [ "$r" -gt "$MAX" ] && MAX=$r; sleep 0.5; done
c1=$(ticks)
echo "flood: $RATE datagrams/s for $FLOOD s: daemon CPU $(awk -v a=$c0 -v b=$c1 -v hz=$HZ 'BEGIN{printf "%.2f", (b-a)/hz}') s, max rss $MAX kB, rss after $(rss) kB"
if kill -0 $PID 2>/dev/null; then echo "flood: daemon still running"; else echo "flood: DAEMON ENDED"; fi
echo "flood: overflow lines logged: $(cat "$DIR"/logs/*.log | grep -c 'Buffer overflow' || true)"
echo "flood: log lines added: $(($(cat "$DIR"/logs/*.log | wc -l) - LINES0))"
