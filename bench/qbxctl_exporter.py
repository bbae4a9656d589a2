#!/usr/bin/env python3
"""The exporter as Prometheus meets it, and under attack.

Against `qbxsim --modems 3` on the loopback of a private network namespace:
  - a scrape of the three modems through `qbxctl exporter` (median of many,
    wall time of the HTTP request), against one `qbxctl metrics --mac`
    process per modem, one after another, in the same run;
  - the idle exporter: CPU over a quiet stretch, resident memory;
  - hostility: 1,000 concurrent connections, slowloris (headers one byte a
    second), a 1 MB request line, paths that are not /metrics, while a
    normal scrape runs every 0.25 s: the slowest normal scrape, how many
    failed, and the exporter's peak resident memory.

Prints REPORT<TAB>measure<TAB>figure<TAB>reference<TAB>ratio<TAB>goal<TAB>met.

    bench/qbxctl_exporter.py [build-dir]      (a Release build: build/bench)
"""
import http.client
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
if os.environ.get("QBX_NETNS") != "1":
    here = os.path.dirname(os.path.abspath(__file__))
    os.execvp(os.path.join(here, "..", "scripts", "netns-run"),
              ["netns-run", sys.executable, os.path.abspath(__file__), BUILD])

QBXCTL = os.path.join(BUILD, "qbxctl", "qbxctl")
QBXSIM = os.path.join(BUILD, "sim", "qbxsim")
MACS = ["025142460001", "025142460002", "025142460003"]
PORT = 9460
SCRAPE_TIMEOUT_S = 5.0
env = dict(os.environ, QBX_SETTINGS_FILE="/nonexistent/qbxdiag.conf")


def report(measure, figure, reference, goal, met):
    ratio = f"{figure / reference:.2f}" if isinstance(reference, float) and reference else "-"
    fig = f"{figure:.3f}" if isinstance(figure, float) else str(figure)
    ref = f"{reference:.3f}" if isinstance(reference, float) else str(reference)
    print(f"REPORT\t{measure}\t{fig}\t{ref}\t{ratio}\t{goal}\t{'yes' if met else 'no'}", flush=True)


def scrape(path="/metrics", timeout=SCRAPE_TIMEOUT_S):
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    connection.request("GET", path)
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    return time.perf_counter() - start, answer.status, body


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
sim = subprocess.Popen([QBXSIM, "--modems", "3", "--connect-ms", "0", "--quiet"],
                       stderr=subprocess.DEVNULL)
time.sleep(0.3)
exporter = subprocess.Popen([QBXCTL, "exporter", "--listen", f"127.0.0.1:{PORT}", "--mac",
                             ",".join(MACS), "--quiet"], env=env)
try:
    for _ in range(50):
        try:
            scrape()
            break
        except OSError:
            time.sleep(0.1)

    # --- Scrape of three modems vs one process per modem -------------------
    runs = 41
    scrapes = []
    processes = []
    for _ in range(runs):
        seconds, status, body = scrape()
        assert status == 200 and body.count(b"qbx_up{") == 3, body[:200]
        scrapes.append(seconds)
        start = time.perf_counter()
        for mac in MACS:
            subprocess.run([QBXCTL, "metrics", "--mac", mac], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        processes.append(time.perf_counter() - start)
    scrape_ms = statistics.median(scrapes) * 1000
    process_ms = statistics.median(processes) * 1000
    report("3-modem scrape via exporter, median ms", scrape_ms, process_ms, "< 50 ms",
           scrape_ms < 50)

    # --- Idle --------------------------------------------------------------
    time.sleep(1)
    idle_s = 20
    before = cpu_s(exporter.pid)
    time.sleep(idle_s)
    idle_cpu = (cpu_s(exporter.pid) - before) / idle_s * 100
    report("idle exporter CPU, % of a core over 20 s", idle_cpu, "-", "< 0.2 %", idle_cpu < 0.2)
    idle_rss = rss_kib(exporter.pid) / 1024
    report("idle exporter RSS, MiB", idle_rss, "-", "< 20 MiB", idle_rss < 20)

    # --- Hostility ---------------------------------------------------------
    stop = threading.Event()
    normal = {"slowest": 0.0, "failed": 0, "count": 0}
    peak = {"rss": rss_kib(exporter.pid)}

    def scraper():
        while not stop.is_set():
            try:
                seconds, status, body = scrape()
                normal["slowest"] = max(normal["slowest"], seconds)
                if status != 200 or body.count(b"qbx_up{") != 3:
                    normal["failed"] += 1
            except OSError:
                normal["failed"] += 1
            normal["count"] += 1
            time.sleep(0.25)

    def sampler():
        while not stop.is_set():
            peak["rss"] = max(peak["rss"], rss_kib(exporter.pid))
            time.sleep(0.05)

    def flood():
        held = []
        for _ in range(1000):
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                held.append(s)
            except OSError:
                pass
        time.sleep(3)
        for s in held:
            s.close()

    def slowloris():
        held = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(20)]
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 30
        for byte in request[:14]:
            for s in held:
                try:
                    s.send(bytes([byte]))
                except OSError:
                    pass
            time.sleep(1)
        for s in held:
            s.close()

    def long_line():
        for _ in range(5):
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                s.sendall(b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(100)
                s.close()
            except OSError:
                pass

    def other_paths():
        for path in ["/", "/admin", "/metrics/../etc/passwd", "/%00", "/" + "b" * 8000]:
            try:
                scrape(path)
            except OSError:
                pass

    threads = [threading.Thread(target=f) for f in (scraper, sampler)]
    attacks = [threading.Thread(target=f) for f in (flood, slowloris, long_line, other_paths)]
    for t in threads + attacks:
        t.start()
    for t in attacks:
        t.join()
    stop.set()
    for t in threads:
        t.join()
    alive = exporter.poll() is None
    report("hostility: slowest normal scrape, s", normal["slowest"], SCRAPE_TIMEOUT_S,
           "< scrape time-out", normal["slowest"] < SCRAPE_TIMEOUT_S and alive)
    report("hostility: normal scrapes failed", normal["failed"], normal["count"], "0",
           normal["failed"] == 0)
    report("hostility: exporter peak RSS, MiB", peak["rss"] / 1024, "-", "bounded", alive)
    report("hostility: exporter RSS after, MiB", rss_kib(exporter.pid) / 1024 if alive else 0,
           "-", "bounded", alive)
finally:
    exporter.terminate()
    exporter.wait(10)
    sim.terminate()
