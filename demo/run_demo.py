#!/usr/bin/env python3
"""Runs the worker's main job end to end on this machine: Redis, the platform and gateway
stand-ins on free loopback ports, a project token, a model and three devices, three sample jobs,
then the worker until every job has ended. Prints each job's outcome and each device's custom
properties before and after, and what the worker's monitoring listener shows, then stops
everything it started."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release")
PROJECT = "p1"
JOB_TYPE = "marlit-demo"
DEADLINE_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read() or b"null")


def wait_for_line(path, prefix, proc, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        with open(path) as f:
            for line in f:
                if line.startswith(prefix):
                    return line.strip()
        time.sleep(0.05)
    raise RuntimeError(f"{proc.args[0]} did not report '{prefix}' in {timeout}s")


class Stack:
    def __init__(self, work):
        self.work = work
        self.procs = []

    def start(self, name, args, **kw):
        out = open(os.path.join(self.work, name + ".out"), "w")
        err = open(os.path.join(self.work, name + ".err"), "w")
        proc = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc, out.name, err.name

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def get_text(url):
    """(status, body) of a GET; error statuses are answers too."""
    try:
        with urllib.request.urlopen(url, timeout=10) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def show_monitor(address):
    print(f"\n== monitoring listener on http://{address} (Monitor.Address)")
    for probe in ("healthz", "readyz"):
        status, body = get_text(f"http://{address}/{probe}")
        print(f"  /{probe}: {status} {body.strip()}")
    _, text = get_text(f"http://{address}/metrics")
    shown = ("marlit_jobs_", "marlit_platform_requests_total", "marlit_script_evaluations_total",
             "marlit_job_duration_seconds_count", "process_resident_memory_bytes")
    print("  /metrics (a few lines):")
    for line in text.splitlines():
        if line.startswith(shown):
            print(f"    {line}")


def show_custom(admin, ids, title):
    print(f"\n== devices {title}")
    for dev in ids:
        node = http("GET", f"{admin}/_standin/nodes/{dev}?project={PROJECT}")
        print(f"  {dev}: {json.dumps(node.get('custom'), ensure_ascii=False, sort_keys=True)}")


def main():
    binaries = {n: os.path.join(BUILD, p) for n, p in {
        "marlit": "src/entry/marlit",
        "gateway": "standins/gateway/gateway-standin",
        "platform": "standins/platform/platform-standin"}.items()}
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build first (scripts/demo.sh does)")

    work = tempfile.mkdtemp(prefix="marlit-demo-")
    stack = Stack(work)
    try:
        redis_port = free_port()
        redis, _, _ = stack.start("redis", ["redis-server", "--port", str(redis_port), "--bind",
                                            "127.0.0.1", "--save", "", "--appendonly", "no",
                                            "--dir", work])
        for _ in range(100):
            if subprocess.run(["redis-cli", "-p", str(redis_port), "ping"],
                              capture_output=True, text=True).stdout.strip() == "PONG":
                break
            time.sleep(0.05)
        token = {"tokenType": "Bearer", "accessToken": "demo-access-token",
                 "expiresAt": int(time.time()) + 3600}
        subprocess.run(["redis-cli", "-p", str(redis_port), "HSET", "authToken", PROJECT,
                        json.dumps(token)], check=True, capture_output=True)

        platform, pout, _ = stack.start("platform", [
            binaries["platform"], "--fixture", os.path.join(HERE, "fixture.json"),
            "--redis", f"127.0.0.1:{redis_port}"])
        platform_addr = wait_for_line(pout, "listening", platform).split()[1]
        admin = f"http://{platform_addr}"

        gateway, gout, _ = stack.start("gateway", [binaries["gateway"]])
        line = wait_for_line(gout, "listening", gateway)
        ports = dict(part.split("=", 1) for part in line.split()[1:])
        gateway_admin = f"http://{ports['admin']}"

        monitor_address = f"127.0.0.1:{free_port()}"
        config_path = os.path.join(work, "marlit.yaml")
        with open(config_path, "w") as f:
            f.write(f"""RunMode: demo
FlowTypeName: {JOB_TYPE}
Zeebe:
  GatewayAddress: {ports['grpc']}
  UsePlaintextConnection: true
Redis:
  Addrs: [127.0.0.1:{redis_port}]
API:
  Host: {platform_addr}
  Timeout: 10
Log:
  Level: 4
  Output: stderr
Monitor:
  Address: {monitor_address}
""")

        with open(os.path.join(HERE, "jobs.json")) as f:
            jobs = json.load(f)
        device_ids = ["dev-001", "dev-002", "dev-003"]
        show_custom(admin, device_ids, "before")

        keys = []
        for job in jobs:
            created = http("POST", f"{gateway_admin}/jobs", {
                "type": JOB_TYPE, "bpmnProcessId": job["bpmnProcessId"],
                "elementId": job["elementId"], "retries": job["retries"],
                "variables": job["variables"],
                "customHeaders": {"config": json.dumps(job["config"], ensure_ascii=False)}})
            keys.append(created["key"])

        worker, wout, werr = stack.start("marlit", [binaries["marlit"], "-c", config_path])
        end = time.time() + DEADLINE_S
        states = {}
        while time.time() < end:
            states = {k: http("GET", f"{gateway_admin}/jobs/{k}") for k in keys}
            if all(s["state"] in ("completed", "incident") for s in states.values()):
                break
            if worker.poll() is not None:
                break
            time.sleep(0.2)

        print("\n== jobs")
        ok = True
        for job, key in zip(jobs, keys):
            s = states.get(key, {})
            print(f"  [{key}] {job['title']}")
            if s.get("state") == "completed":
                print("      completed")
            elif s.get("state") == "incident" or s.get("errorMessage"):
                print(f"      failed: {s.get('errorMessage')} (retries left: {s.get('retries')})")
            else:
                ok = False
                print(f"      did not end in {DEADLINE_S}s (state {s.get('state')})")
        show_custom(admin, device_ids, "after")
        show_monitor(monitor_address)

        worker.send_signal(signal.SIGTERM)
        worker.wait(timeout=30)
        print(f"\n== worker stopped with status {worker.returncode}; its log: {werr}")
        print(f"   script diagnostics (standard output): {wout}")
        return 0 if ok and worker.returncode == 0 else 1
    finally:
        stack.stop()


if __name__ == "__main__":
    sys.exit(main())
