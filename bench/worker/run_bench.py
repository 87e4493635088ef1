#!/usr/bin/env python3
"""The worker against its CPU floor. Redis and both stand-ins run on loopback for the whole bench;
then the worker, the worker with its monitoring listener on (scraped every second, more often
than Prometheus would) and the floor client (bench/floor) take turns (worker, monitored, floor,
worker, ...),
each given N fresh jobs (two devices of one model, placeholders without scripts) and run until
all are completed. For each run: CPU milliseconds per job (user + system, from /proc, read before
the process is stopped), jobs per second, peak resident memory, the connections the platform
stand-in accepted and the sockets left in TIME_WAIT towards the three services. Then the worker's
CPU per job over the floor's, and with the listener on over off, measured side by side.

With BASELINE_BUILD_DIR, that build's worker takes a turn in each round too (baseline, worker,
monitored, floor, ...), so a change is measured against the code before it in the same run.
With GO_PEER (a binary built by ../shared/perf/go-peer/build.sh), the minimal Go worker takes a
turn in each round as well (it runs until stopped, like the worker), and its ratio is printed.
With STREAM=1, two more turns a round give their jobs to a running worker instead of a backlog:
one polling ("live") and one with Worker.Stream on ("streamed", which waits for its stream to
open first), and streamed over live is printed: pushed jobs come one by one, where a backlog
comes in batches, so only the two live turns compare.

Usage: [GO_PEER=BINARY] bench/worker/run_bench.py [BUILD_DIR] [JOBS] [ROUNDS] [BASELINE_BUILD_DIR]
       (defaults: build/release 2000 2, no baseline, no Go peer)"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import run_demo as demo  # noqa: E402  (reuses its process and HTTP helpers)

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build", "release")
JOBS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 2
TICK = os.sysconf("SC_CLK_TCK")
RUN_LIMIT_S = 600
BASELINE = sys.argv[4] if len(sys.argv) > 4 else None
GO_PEER = os.environ.get("GO_PEER")
STREAM = os.environ.get("STREAM") == "1"
LIVE_KINDS = ("live", "streamed")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def time_wait_towards(ports):
    """Sockets in TIME_WAIT whose far end is one of `ports` on loopback (the client side)."""
    out = subprocess.run(["ss", "-Htan", "state", "time-wait"], capture_output=True,
                         text=True).stdout
    count = 0
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[-1].rsplit(":", 1)[-1] in ports:
            count += 1
    return count


class Bench:
    def __init__(self, stack, work):
        self.stack = stack
        self.work = work
        self.binaries = {
            "marlit": os.path.join(BUILD, "src/entry/marlit"),
            "gateway": os.path.join(BUILD, "standins/gateway/gateway-standin"),
            "platform": os.path.join(BUILD, "standins/platform/platform-standin"),
            "floor": os.path.join(BUILD, "bench/floor/floor-client"),
        }
        if BASELINE:
            self.binaries["baseline"] = os.path.join(BASELINE, "src/entry/marlit")
        if GO_PEER:
            self.binaries["peer"] = GO_PEER

    def start_services(self):
        self.redis_port = demo.free_port()
        self.stack.start("redis", ["redis-server", "--port", str(self.redis_port), "--bind",
                                   "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                   self.work])
        for _ in range(100):
            if subprocess.run(["redis-cli", "-p", str(self.redis_port), "ping"],
                              capture_output=True, text=True).stdout.strip() == "PONG":
                break
            time.sleep(0.05)
        token = {"tokenType": "Bearer", "accessToken": "bench",
                 "expiresAt": int(time.time()) + 3600}
        subprocess.run(["redis-cli", "-p", str(self.redis_port), "HSET", "authToken", "p1",
                        json.dumps(token)], check=True, capture_output=True)
        platform, pout, _ = self.stack.start("platform", [
            self.binaries["platform"], "--fixture",
            os.path.join(HERE, "..", "..", "demo", "fixture.json"),
            "--redis", f"127.0.0.1:{self.redis_port}"])
        self.platform_addr = demo.wait_for_line(pout, "listening", platform).split()[1]
        gateway, gout, _ = self.stack.start("gateway", [self.binaries["gateway"]])
        self.ports = dict(p.split("=", 1) for p in
                          demo.wait_for_line(gout, "listening", gateway).split()[1:])
        self.admin = f"http://{self.ports['admin']}"
        self.service_ports = {self.platform_addr.rsplit(":", 1)[1],
                              self.ports["grpc"].rsplit(":", 1)[1], str(self.redis_port)}

    def add_jobs(self, job_type):
        tuples = [
            {"id": "dev-001", "property": "note", "value": "round ${round} by {{who}}"},
            {"id": "dev-001", "property": "temperature", "value": "${reading}"},
            {"id": "dev-002", "property": "status", "value": "${state}"},
            {"id": "dev-002", "property": "note", "value": "after {{who}} at #${round}"},
        ]
        headers = {"config": json.dumps(tuples)}
        for i in range(JOBS):
            demo.http("POST", f"{self.admin}/jobs", {
                "type": job_type, "retries": 3, "bpmnProcessId": "bench", "elementId": "T",
                "customHeaders": headers,
                "variables": {"#project": "p1", "round": i, "who": "bench",
                              "reading": 20 + i % 7, "state": i % 2}})

    def ended(self, job_type):
        jobs = [j for j in demo.http("GET", f"{self.admin}/jobs") if j.get("type") == job_type]
        done = [j for j in jobs if j["state"] in ("completed", "incident")]
        return len(done), sum(1 for j in done if j["state"] != "completed")

    def platform_connections(self):
        return demo.http("GET", f"http://{self.platform_addr}/_standin/connections")["platform"]

    def stream_open(self, job_type):
        return any(s["type"] == job_type and s["open"]
                   for s in demo.http("GET", f"{self.admin}/streams"))

    def run(self, kind, index):
        job_type = f"bench-{kind}-{index}"
        if kind not in LIVE_KINDS:
            self.add_jobs(job_type)
        connections_before = self.platform_connections()
        waits_before = time_wait_towards(self.service_ports)
        scraping = threading.Event()
        if kind in ("worker", "monitored", "baseline") + LIVE_KINDS:
            config = os.path.join(self.work, f"marlit-{kind}-{index}.yaml")
            monitor = f"127.0.0.1:{demo.free_port()}"
            with open(config, "w") as f:
                f.write(f"""FlowTypeName: {job_type}
Zeebe: {{GatewayAddress: "{self.ports['grpc']}", UsePlaintextConnection: true}}
Redis: {{Addrs: ["127.0.0.1:{self.redis_port}"]}}
API: {{Host: "{self.platform_addr}", Timeout: 10}}
Log: {{Level: 3}}
""")
                if kind == "monitored":
                    f.write(f"Monitor: {{Address: \"{monitor}\"}}\n")
                if kind == "streamed":
                    f.write("Worker: {Stream: true}\n")
            binary = self.binaries["baseline" if kind == "baseline" else "marlit"]
            proc, _, err = self.stack.start(f"marlit-{kind}-{index}", [binary, "-c", config])
            if kind == "monitored":
                threading.Thread(target=scrape, args=(monitor, scraping), daemon=True).start()
        elif kind == "peer":
            proc, _, err = self.stack.start(f"peer-{index}", [
                self.binaries["peer"], "--gateway", self.ports["grpc"], "--redis",
                f"127.0.0.1:{self.redis_port}", "--api", self.platform_addr, "--type", job_type])
        else:
            proc, _, err = self.stack.start(f"floor-{index}", [
                self.binaries["floor"], "--gateway", self.ports["grpc"], "--redis",
                f"127.0.0.1:{self.redis_port}", "--platform", self.platform_addr, "--type",
                job_type, "--jobs", str(JOBS)])
        if kind == "streamed":
            deadline = time.time() + 10
            while not self.stream_open(job_type) and time.time() < deadline:
                time.sleep(0.05)
        # A live turn's clock runs while its jobs are given, since it takes them meanwhile.
        start = time.time()
        if kind in LIVE_KINDS:
            self.add_jobs(job_type)
        done, failed = 0, 0
        while time.time() - start < RUN_LIMIT_S and proc.poll() is None:
            done, failed = self.ended(job_type)
            if done == JOBS:
                break
            time.sleep(0.25)
        elapsed = time.time() - start
        scraping.set()
        alive = proc.poll() is None
        cpu = cpu_seconds(proc.pid) if alive else float("nan")
        peak = peak_rss_kib(proc.pid) if alive else 0
        waits = time_wait_towards(self.service_ports) - waits_before
        connections = self.platform_connections() - connections_before
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        return {"kind": kind, "done": done, "failed": failed, "elapsed": elapsed,
                "cpu_ms_per_job": cpu * 1000 / max(done, 1), "peak_mib": peak / 1024,
                "time_wait": waits, "connections": connections, "log": err}


def scrape(address, stop):
    """GET /metrics every second until `stop` is set (a refused connection at start is retried)."""
    while not stop.wait(1.0):
        try:
            with urllib.request.urlopen(f"http://{address}/metrics", timeout=2) as resp:
                resp.read()
        except OSError:
            pass


def main():
    work = demo.tempfile.mkdtemp(prefix="marlit-bench-")
    stack = demo.Stack(work)
    results = []
    try:
        bench = Bench(stack, work)
        bench.start_services()
        for i in range(ROUNDS):
            kinds = (("baseline",) if BASELINE else ()) + ("worker", "monitored", "floor")
            kinds += (("peer",) if GO_PEER else ()) + (LIVE_KINDS if STREAM else ())
            for kind in kinds:
                r = bench.run(kind, i)
                results.append(r)
                print(f"{kind:6} run {i}: {r['done']}/{JOBS} ended ({r['failed']} not completed) "
                      f"in {r['elapsed']:.2f} s, {r['done'] / r['elapsed']:.0f} jobs/s, "
                      f"CPU {r['cpu_ms_per_job']:.3f} ms/job, peak RSS {r['peak_mib']:.1f} MiB, "
                      f"platform connections {r['connections']}, "
                      f"TIME_WAIT {r['time_wait']}", flush=True)
                if r["failed"] or r["done"] != JOBS:
                    print(f"  log: {r['log']}")
    finally:
        stack.stop()
    worker = [r["cpu_ms_per_job"] for r in results if r["kind"] == "worker"]
    floor = [r["cpu_ms_per_job"] for r in results if r["kind"] == "floor"]
    if worker and floor:
        w, f = sum(worker) / len(worker), sum(floor) / len(floor)
        print(f"worker CPU per job {w:.3f} ms, floor {f:.3f} ms: ratio {w / f:.2f} "
              "(target <= 1.2; jobs/s includes this script's 0.25 s poll granularity)")
    baseline = [r["cpu_ms_per_job"] for r in results if r["kind"] == "baseline"]
    if worker and baseline and floor:
        w, b = sum(worker) / len(worker), sum(baseline) / len(baseline)
        f = sum(floor) / len(floor)
        print(f"baseline worker CPU per job {b:.3f} ms: ratio to the floor {b / f:.2f}, "
              f"this build over the baseline {w / b:.2f}")
    peer = [r["cpu_ms_per_job"] for r in results if r["kind"] == "peer"]
    if worker and peer:
        w, p = sum(worker) / len(worker), sum(peer) / len(peer)
        print(f"Go peer CPU per job {p:.3f} ms: worker over the peer {w / p:.2f} "
              "(target <= 0.7)")
        if baseline:
            b = sum(baseline) / len(baseline)
            print(f"baseline worker over the peer {b / p:.2f}")
    monitored = [r["cpu_ms_per_job"] for r in results if r["kind"] == "monitored"]
    if worker and monitored:
        w, m = sum(worker) / len(worker), sum(monitored) / len(monitored)
        print(f"monitoring listener on (scraped every second) {m:.3f} ms per job, off {w:.3f} ms: "
              f"ratio {m / w:.2f}")
    live = [r["cpu_ms_per_job"] for r in results if r["kind"] == "live"]
    streamed = [r["cpu_ms_per_job"] for r in results if r["kind"] == "streamed"]
    if live and streamed:
        lv, st = sum(live) / len(live), sum(streamed) / len(streamed)
        print(f"jobs given to a running worker: streaming {st:.3f} ms per job, polling {lv:.3f} "
              f"ms: ratio {st / lv:.2f} (target <= 1.0)")
    ok = all(r["done"] == JOBS and not r["failed"] for r in results)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
