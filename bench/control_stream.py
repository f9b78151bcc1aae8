#!/usr/bin/env python3
"""Control channel figures (prints them; never fails on a number).

1. Streams a 50 MB file in 64 KiB frames from tolvanesim to the real daemon
   over loopback and compares the throughput with a plain loopback TCP copy of
   the same bytes, measured in the same run; reports the daemon's peak memory
   growth during the transfer.
2. Reports the daemon's CPU seconds over 60 s connected and idle (keep-alives
   only); --idle-seconds changes the length.

Usage: bench/control_stream.py BUILD_DIR [--idle-seconds N] [--megabytes N]
"""
import argparse, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def plain_copy_seconds(data):
    """One loopback TCP copy of `data`, sender and receiver in this process."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    got = [0]

    def receive():
        conn, _ = srv.accept()
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while True:
            n = conn.recv_into(view)
            if n == 0:
                break
            got[0] += n
        conn.close()

    t = threading.Thread(target=receive)
    t.start()
    c = socket.create_connection(srv.getsockname())
    t0 = time.monotonic()
    step = 64 * 1024
    for i in range(0, len(data), step):
        c.sendall(data[i:i + step])
    c.shutdown(socket.SHUT_WR)
    t.join()
    secs = time.monotonic() - t0
    c.close()
    srv.close()
    assert got[0] == len(data)
    return secs


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--megabytes", type=int, default=50)
    a = ap.parse_args()
    tolvane = os.path.join(a.build, "service", "tolvane")
    sim = os.path.join(a.build, "tools", "tolvanesim")
    work = tempfile.mkdtemp(prefix="ordwyn-bench-")
    try:
        app = os.path.join(work, "app") + "/"
        os.makedirs(app + "sounds")
        data = os.urandom(a.megabytes * 1000 * 1000)
        offer = os.path.join(work, "big.mp3")
        with open(offer, "wb") as f:
            f.write(data)
        port = free_port()
        with open(app + "tolvane.ini", "w") as f:
            f.write(f"[Main]\nServerIP=127.0.0.1\nServerPort={port}\nRealTimeAudio=0\nEnableRTP=0\n")
        env = dict(os.environ, ORDWYN_APPFOLDER=app, ORDWYN_REGISTRY_FILE=app + "registry.ini",
                   ORDWYN_EVENTLOG_FILE=app + "events.log", ORDWYN_AUDIO_SINK="memory")
        simp = subprocess.Popen([sim, "-p", str(port), "-f", "65536"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        daemon = subprocess.Popen([tolvane], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        for line in simp.stdout:
            if "client connected" in line:
                break
        time.sleep(0.5)
        rss0 = status_kb(daemon.pid, "VmRSS")
        hwm0 = status_kb(daemon.pid, "VmHWM")
        t0 = time.monotonic()
        simp.stdin.write(f"audiofile {offer}\n")
        simp.stdin.flush()
        target = app + "sounds/big.mp3"
        while not (os.path.exists(target) and os.path.getsize(target) == len(data)):
            time.sleep(0.005)
        stream_secs = time.monotonic() - t0
        hwm1 = status_kb(daemon.pid, "VmHWM")
        plain_secs = plain_copy_seconds(data)
        mb = len(data) / 1e6
        print(f"streamed file: {mb:.0f} MB in {stream_secs:.3f} s = {mb / stream_secs:.1f} MB/s "
              "(from the AUDIOFILE command to the stored file)")
        print(f"plain loopback TCP copy: {mb / plain_secs:.1f} MB/s")
        print(f"ratio streamed/plain: {plain_secs / stream_secs:.2f} (wanted >= 0.5)")
        print(f"daemon RSS before {rss0} kB, peak before {hwm0} kB, peak after {hwm1} kB: "
              f"peak growth {(hwm1 - max(hwm0, rss0)) / 1024:.1f} MB (wanted <= 16 MB)")

        cpu0 = cpu_seconds(daemon.pid)
        time.sleep(a.idle_seconds)
        cpu1 = cpu_seconds(daemon.pid)
        print(f"idle connected daemon: {cpu1 - cpu0:.3f} CPU seconds over {a.idle_seconds} s "
              "with keep-alives")
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=15)
        simp.stdin.write("quit\n")
        simp.stdin.flush()
        simp.wait(timeout=15)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
