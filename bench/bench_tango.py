#!/usr/bin/python3
"""Read load on one Tango device: 8 client processes each read every attribute of the device
20 times a second for 30 s, against sldsim (four channels, 57600 baud). Prints the median and
p99 read latency, the server's CPU share (from /proc/<pid>/stat) and the freshness of the
values: the age of the newest sample when a read returns, beside the polling period.

Run from the repository after building build/ (Release):
    /usr/bin/python3 bench/bench_tango.py [--clients 8] [--rate 20] [--seconds 30]
"""

import argparse
import multiprocessing as mp
import os
import queue
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tango"))
import tango  # noqa: E402
from tango_rig import Server, Sim, wait_for  # noqa: E402

POLLING_MS = 200


def client(url, rate, seconds, start_at, out):
    """Reads every attribute at the rate; clients start at staggered phases, as independent
    clients would, rather than all in the same millisecond. Half-way between two reads a ping
    (no attribute, no device code) measures what the machine and the ORB alone cost."""
    dev = tango.DeviceProxy(url)
    names = list(dev.get_attribute_list())
    latencies, ages, pings = [], [], []
    next_t = start_at
    end = start_at + seconds
    while True:
        now = time.time()
        if now >= end:
            break
        if now < next_t:
            time.sleep(next_t - now)
        t0 = time.perf_counter()
        values = dev.read_attributes(names)
        dt = time.perf_counter() - t0
        received = time.time()
        latencies.append(dt * 1000)
        # State and Status are stamped when read; the instrument's values when sampled.
        newest = max(v.time.totime() for v in values if v.name not in ("State", "Status"))
        ages.append((received - newest) * 1000)
        half = next_t + 0.5 / rate - time.time()
        if half > 0:
            time.sleep(half)
        t0 = time.perf_counter()
        dev.ping()
        pings.append((time.perf_counter() - t0) * 1000)
        next_t += 1.0 / rate
    out.put((latencies, ages, len(names), pings))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "build")
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--server", default=os.path.join(build, "tervalonique-tango"))
    p.add_argument("--sim", default=os.path.join(build, "sldsim"))
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--rate", type=float, default=20)
    p.add_argument("--seconds", type=float, default=30)
    a = p.parse_args()

    link = os.path.join(tempfile.mkdtemp(prefix="tvbench"), "sld")
    sim = Sim(a.sim, link, "--type", "KTX-Q", "--settle", "0", "--remote")
    server = Server(a.server, "bench", {"bench/sld/1": {"Port": link,
                                                         "PollingPeriod": POLLING_MS}})
    try:
        dev = server.proxy("bench/sld/1")
        wait_for(lambda: dev.state() == tango.DevState.ON, 10, "ON")
        dev.SwitchOn(0)
        wait_for(lambda: all(dev.SLDOn), 10, "SLDs on")
        url = "tango://127.0.0.1:%d/bench/sld/1#dbase=no" % server.port
        # Fresh processes: omniORB's threads do not survive a fork.
        ctx = mp.get_context("spawn")
        out = ctx.Queue()
        start_at = time.time() + 2.0
        procs = [ctx.Process(target=client,
                             args=(url, a.rate, a.seconds,
                                   start_at + i / (a.rate * a.clients), out))
                 for i in range(a.clients)]
        for pr in procs:
            pr.start()
        time.sleep(max(0.0, start_at - time.time()))
        cpu0, wall0 = cpu_seconds(server.proc.pid), time.monotonic()
        try:
            results = [out.get(timeout=a.seconds + 60) for _ in procs]
        except queue.Empty:
            sys.exit("a client ended without results (see its error above)")
        cpu1, wall1 = cpu_seconds(server.proc.pid), time.monotonic()
        for pr in procs:
            pr.join()
        dev.SwitchOff(0)
    finally:
        server.stop()
        sim.stop()
        shutil.rmtree(os.path.dirname(link), ignore_errors=True)

    lat = [x for r in results for x in r[0]]
    age = [x for r in results for x in r[1]]
    print("clients %d x %.0f reads/s for %.0f s, %d attributes per read (read_attributes), "
          "%d reads" % (a.clients, a.rate, a.seconds, results[0][2], len(lat)))
    print("read latency ms: median %.3f  p99 %.3f  max %.3f  (target p99 < 2)"
          % (statistics.median(lat), pct(lat, 0.99), max(lat)))
    ping = [x for r in results for x in r[3]]
    print("ping latency ms (the machine and the ORB alone): median %.3f  p99 %.3f  max %.3f"
          % (statistics.median(ping), pct(ping, 0.99), max(ping)))
    print("server CPU: %.1f %% of one core over %.1f s  (target < 10 %%)"
          % (100 * (cpu1 - cpu0) / (wall1 - wall0), wall1 - wall0))
    with open("/proc/loadavg") as f:
        print("machine load average (1 min) at the end: %s on %d CPUs"
              % (f.read().split()[0], os.cpu_count()))
    print("freshness (age of the newest sample) ms: median %.1f  p99 %.1f  max %.1f; "
          "polling period %d ms  (target max <= period + one exchange, ~4 ms)"
          % (statistics.median(age), pct(age, 0.99), max(age), POLLING_MS))


if __name__ == "__main__":
    main()
