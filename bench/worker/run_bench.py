#!/usr/bin/env python3
"""Throughput of the whole worker: Redis and both stand-ins on loopback, N jobs (each: two devices
of one model, placeholders without scripts) created up front, then the worker until all are
completed. Prints jobs per second, the worker's CPU milliseconds per job (user + system, from
/proc) and its peak resident memory.

Usage: bench/worker/run_bench.py [BUILD_DIR] [JOBS]   (defaults: build/release 2000)"""

import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import run_demo as demo  # noqa: E402  (reuses its process and HTTP helpers)

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build", "release")
JOBS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
TICK = os.sysconf("SC_CLK_TCK")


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


def main():
    binaries = {
        "marlit": os.path.join(BUILD, "src/entry/marlit"),
        "gateway": os.path.join(BUILD, "standins/gateway/gateway-standin"),
        "platform": os.path.join(BUILD, "standins/platform/platform-standin"),
    }
    work = demo.tempfile.mkdtemp(prefix="marlit-bench-")
    stack = demo.Stack(work)
    try:
        redis_port = demo.free_port()
        stack.start("redis", ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no", "--dir", work])
        for _ in range(100):
            if demo.subprocess.run(["redis-cli", "-p", str(redis_port), "ping"],
                                   capture_output=True, text=True).stdout.strip() == "PONG":
                break
            time.sleep(0.05)
        token = {"tokenType": "Bearer", "accessToken": "bench",
                 "expiresAt": int(time.time()) + 3600}
        demo.subprocess.run(["redis-cli", "-p", str(redis_port), "HSET", "authToken", "p1",
                             json.dumps(token)], check=True, capture_output=True)
        platform, pout, _ = stack.start("platform", [
            binaries["platform"], "--fixture", os.path.join(HERE, "..", "..", "demo",
                                                            "fixture.json"),
            "--redis", f"127.0.0.1:{redis_port}"])
        platform_addr = demo.wait_for_line(pout, "listening", platform).split()[1]
        gateway, gout, _ = stack.start("gateway", [binaries["gateway"]])
        ports = dict(p.split("=", 1) for p in
                     demo.wait_for_line(gout, "listening", gateway).split()[1:])
        admin = f"http://{ports['admin']}"

        config = os.path.join(work, "marlit.yaml")
        with open(config, "w") as f:
            f.write(f"""FlowTypeName: bench
Zeebe: {{GatewayAddress: "{ports['grpc']}", UsePlaintextConnection: true}}
Redis: {{Addrs: ["127.0.0.1:{redis_port}"]}}
API: {{Host: "{platform_addr}", Timeout: 10}}
Log: {{Level: 3}}
""")
        tuples = [
            {"id": "dev-001", "property": "note", "value": "round ${round} by {{who}}"},
            {"id": "dev-001", "property": "temperature", "value": "${reading}"},
            {"id": "dev-002", "property": "status", "value": "${state}"},
            {"id": "dev-002", "property": "note", "value": "after {{who}} at #${round}"},
        ]
        headers = {"config": json.dumps(tuples)}
        for i in range(JOBS):
            demo.http("POST", f"{admin}/jobs", {
                "type": "bench", "retries": 3, "bpmnProcessId": "bench", "elementId": "T",
                "customHeaders": headers,
                "variables": {"#project": "p1", "round": i, "who": "bench", "reading": 20 + i % 7,
                              "state": i % 2}})

        worker, _, werr = stack.start("marlit", [binaries["marlit"], "-c", config])
        start = time.time()
        done = 0
        while time.time() - start < 600:
            jobs = demo.http("GET", f"{admin}/jobs")
            done = sum(1 for j in jobs if j["state"] in ("completed", "incident"))
            if done == JOBS:
                break
            time.sleep(0.25)
        elapsed = time.time() - start
        cpu = cpu_seconds(worker.pid)
        peak = peak_rss_kib(worker.pid)
        failed = sum(1 for j in jobs if j["state"] != "completed")
        worker.send_signal(signal.SIGTERM)
        worker.wait(timeout=30)
        print(f"jobs: {done}/{JOBS} ended ({failed} not completed) in {elapsed:.2f} s "
              "(includes the poll granularity of this script, 0.25 s)")
        print(f"throughput: {done / elapsed:.0f} jobs/s")
        print(f"worker CPU: {cpu * 1000 / max(done, 1):.3f} ms per job (user + system)")
        print(f"worker peak resident memory: {peak / 1024:.1f} MiB")
        if failed:
            print(f"worker log: {werr}")
        return 0 if done == JOBS and not failed else 1
    finally:
        stack.stop()


if __name__ == "__main__":
    sys.exit(main())
