#!/usr/bin/env python3
"""Control channel figures (prints them; never fails on a number).

1. Streams a 300 MiB file in 64 KiB frames from tolvanesim to the real daemon
   over loopback and compares the time with a plain durable loopback copy of
   the same bytes into the same folder (TCP, written to a file, fdatasync,
   renamed: what the daemon does to store it), measured in the same run,
   each after a sync and the two in turns first;
   reports the daemon's peak memory growth during the transfer. --runs
   repeats the pair.
2. Reports the daemon's CPU seconds over 60 s connected and idle (keep-alives
   only); --idle-seconds changes the length.

Usage: bench/control_stream.py BUILD_DIR [--idle-seconds N] [--mebibytes N] [--runs N]
"""
import argparse, os, queue, shutil, signal, socket, subprocess, sys, tempfile, threading, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def plain_copy_seconds(data, folder):
    """One loopback TCP copy of `data` into a file of `folder`, made durable
    and renamed as a stored file is; sender and receiver in this process.
    Returns its seconds, the receiving thread's CPU seconds and the seconds
    this process's threads were ready but waiting for a CPU."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    got = [0]
    cpu = [0.0]
    wait0 = scheduler_seconds(os.getpid(), 1)

    def receive():
        c0 = time.thread_time()
        conn, _ = srv.accept()
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        temp = os.path.join(folder, ".plain-copy")
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        while True:
            n = conn.recv_into(view)
            if n == 0:
                break
            os.write(fd, view[:n])
            got[0] += n
        os.fdatasync(fd)
        os.close(fd)
        os.rename(temp, os.path.join(folder, "plain-copy.mp3"))
        conn.close()
        cpu[0] = time.thread_time() - c0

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
    waited = scheduler_seconds(os.getpid(), 1) - wait0
    assert got[0] == len(data)
    os.remove(os.path.join(folder, "plain-copy.mp3"))
    return secs, cpu[0], waited


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def scheduler_seconds(pid, field):
    """Summed over every thread of `pid`, to the nanosecond, the scheduler's
    own count (the tick-based one of /proc/PID/stat is 10 ms coarse): field
    0 is time on a CPU, field 1 time spent ready but waiting for one."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[field])
        except FileNotFoundError:
            pass
    return total / 1e9


def cpu_seconds(pid):
    return scheduler_seconds(pid, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--mebibytes", type=int, default=300)
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    tolvane = os.path.join(a.build, "service", "tolvane")
    sim = os.path.join(a.build, "tools", "tolvanesim")
    work = tempfile.mkdtemp(prefix="ordwyn-bench-")
    try:
        app = os.path.join(work, "app") + "/"
        os.makedirs(app + "sounds")
        data = os.urandom(a.mebibytes << 20)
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
        # What the stand-in prints from now on must not fill its pipe; its own
        # time for each stream is kept.
        sim_streamed = queue.Queue()

        def drain():
            for line in simp.stdout:
                if "-> streamed " in line:
                    sim_streamed.put(float(line.rsplit(" frames, ", 1)[1].split()[0]))

        threading.Thread(target=drain, daemon=True).start()
        time.sleep(0.5)
        mib = len(data) / (1 << 20)
        ratios = []
        # Run 0 warms up both sides and is not counted: on a virtual machine the
        # first 300 MiB of page cache can cost several times what later ones do
        # (the host backs the guest's fresh pages only when first touched).
        for run in range(0, a.runs + 1):
            label = f"run {run}" if run else "warm-up (not counted)"
            # Each copy starts with nothing of the others left to write back.
            if run % 2 == 0:
                os.sync()
                plain_secs, plain_cpu, plain_waited = plain_copy_seconds(data, work)
            os.sync()
            rss0 = status_kb(daemon.pid, "VmRSS")
            hwm0 = status_kb(daemon.pid, "VmHWM")
            # Not an MP3: the stored file is random bytes, which an MP3 decoder
            # would search through for frames while the next run goes on.
            name = f"big{run}.wav"
            cpu0, sim_cpu0 = cpu_seconds(daemon.pid), cpu_seconds(simp.pid)
            wait0 = scheduler_seconds(daemon.pid, 1) + scheduler_seconds(simp.pid, 1)
            t0 = time.monotonic()
            simp.stdin.write(f"audiofile {offer} {name}\n")
            simp.stdin.flush()
            target = app + "sounds/" + name
            while not (os.path.exists(target) and os.path.getsize(target) == len(data)):
                time.sleep(0.001)
            stream_secs = time.monotonic() - t0
            daemon_cpu = cpu_seconds(daemon.pid) - cpu0
            sim_cpu = cpu_seconds(simp.pid) - sim_cpu0
            waited = scheduler_seconds(daemon.pid, 1) + scheduler_seconds(simp.pid, 1) - wait0
            sim_secs = sim_streamed.get(timeout=10)
            hwm1 = status_kb(daemon.pid, "VmHWM")
            # The stored file plays; stop it before the next transfer. It goes
            # before the plain copy runs, which otherwise would need 300 MiB of
            # page cache more than the streamed file had (fresh pages of a
            # virtual machine cost several times what reused ones do).
            simp.stdin.write("stop\n")
            simp.stdin.flush()
            os.remove(target)
            if run % 2 == 1:
                os.sync()
                plain_secs, plain_cpu, plain_waited = plain_copy_seconds(data, work)
            ratio = plain_secs / stream_secs
            if run:
                ratios.append(ratio)
            print(f"{label}: streamed file: {mib:.0f} MiB in {stream_secs:.3f} s = "
                  f"{mib / stream_secs:.1f} MiB/s (from the AUDIOFILE command to the stored file); "
                  f"plain durable loopback copy: {mib / plain_secs:.1f} MiB/s; "
                  f"ratio streamed/plain: {ratio:.2f} (wanted >= 0.8)")
            print(f"{label}: CPU seconds: daemon {daemon_cpu:.3f}, stand-in server {sim_cpu:.3f} "
                  f"(sending for {sim_secs:.3f} s); plain copy's receiving thread {plain_cpu:.3f}; "
                  f"ready but waiting for a CPU: daemon and stand-in {waited:.3f} s, "
                  f"plain copy {plain_waited:.3f} s")
            print(f"{label}: daemon RSS before {rss0} kB, peak before {hwm0} kB, peak after "
                  f"{hwm1} kB: peak growth {(hwm1 - max(hwm0, rss0)) / 1024:.1f} MB (wanted <= 16 MB)")
            sys.stdout.flush()
        ratios.sort()
        print(f"ratio streamed/plain over {a.runs} runs: {ratios[0]:.2f} .. {ratios[-1]:.2f}, "
              f"median {ratios[len(ratios) // 2]:.2f}")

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
