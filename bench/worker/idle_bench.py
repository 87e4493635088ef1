#!/usr/bin/env python3
"""The worker's CPU while it has no jobs: with its monitoring listener off, and on with a scraper
that keeps its connection open (as Prometheus does) and asks every second or every 15 seconds.
Redis and both stand-ins run on loopback; each worker gets 2 s to start, then its CPU is read
over the window.

Usage: bench/worker/idle_bench.py [BUILD_DIR] [WINDOW_S]   (defaults: build/release 30)"""

import http.client
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build", "release")
WINDOW_S = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
sys.argv = [sys.argv[0], BUILD]  # run_bench reads its own arguments at import
import run_bench as rb  # noqa: E402
demo = rb.demo


def scrape_every(address, period, window):
    """GET /metrics every `period` seconds over one kept connection (reopened if closed)."""
    host, port = address.rsplit(":", 1)
    conn = None
    end = time.time() + window
    while time.time() < end:
        if conn is None:
            conn = http.client.HTTPConnection(host, int(port), timeout=5)
        try:
            conn.request("GET", "/metrics")
            resp = conn.getresponse()
            resp.read()
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            conn = None
        time.sleep(min(period, max(0.0, end - time.time())))


def main():
    work = demo.tempfile.mkdtemp(prefix="marlit-idle-")
    stack = demo.Stack(work)
    try:
        bench = rb.Bench(stack, work)
        bench.start_services()
        for name, period in (("listener off", None), ("scraped every 1 s", 1.0),
                             ("scraped every 15 s", 15.0)):
            monitor = f"127.0.0.1:{demo.free_port()}"
            config = os.path.join(work, f"idle-{period}.yaml")
            with open(config, "w") as f:
                f.write(f"""FlowTypeName: idle
Zeebe: {{GatewayAddress: "{bench.ports['grpc']}", UsePlaintextConnection: true}}
Redis: {{Addrs: ["127.0.0.1:{bench.redis_port}"]}}
API: {{Host: "{bench.platform_addr}", Timeout: 10}}
Log: {{Level: 3}}
""")
                if period:
                    f.write(f"Monitor: {{Address: \"{monitor}\"}}\n")
            proc, _, _ = stack.start(f"idle-{period}", [bench.binaries["marlit"], "-c", config])
            time.sleep(2)
            before = rb.cpu_seconds(proc.pid)
            if period:
                scrape_every(monitor, period, WINDOW_S)
            else:
                time.sleep(WINDOW_S)
            used = rb.cpu_seconds(proc.pid) - before
            proc.terminate()
            proc.wait(timeout=30)
            print(f"idle, {name:18}: {used * 1000:.0f} ms CPU in {WINDOW_S:.0f} s", flush=True)
    finally:
        stack.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
