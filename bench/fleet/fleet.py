#!/usr/bin/env python3
"""The worker as a fleet: N worker processes on one job type against a 3-master Redis cluster,
the gateway stand-in and the platform stand-in, each peer behind a fault proxy
(standins/faultproxy), fed by a steady job source. Runs scenarios by name and prints a table.

  worker --proxy--> job timeout cap --> gateway stand-in   (jobs posted on its admin side)
  worker --proxy--> platform stand-in (answers after 20 ms)
  worker --proxy--> Redis node 1..3   (each node announces its proxy's port, so the cluster's
                                       redirects lead through the proxies too)

The worker asks every job for a five-minute timeout and has no setting for it; the stand-in
grants what it is asked, so bench/fleet/timeout_cap.cpp sits in front of it and lowers the job
timeout to --job-timeout (a job not completed within it is offered again, by the stand-in).

Per job: activations, completions, PATCHes applied (taken from the platform stand-in as they come,
each PATCH names its job in the note it writes), time from posted to ended (the timeout cap notes
each activation, completion and failure as the gateway answers it, to the millisecond; the gateway
stand-in itself is asked at the end). Per worker, every --sample seconds (every minute in the full
soak): RSS, open fds, threads, CPU (/proc).

Scenarios: scale-out, kill, rolling, network, soak, concurrency, stops, latency (and `all`). --ci
runs short versions with firm assertions and exits 1 when one fails. --stream adds
`Worker: {Stream: true}` to the workers' configuration (off by default); the relay passes job
streams on and hands back the pushed jobs a closing stream did not deliver.

Usage: bench/fleet/fleet.py [--build DIR] [--out DIR] [--ci] [--minutes M] [--stream] SCENARIO...
Outputs (logs, samples-*.csv, jobs-*.csv, soak.png) go under bench/fleet/out/<time>/; the plot
needs gnuplot (Debian: gnuplot-nox) and is skipped without it."""

import argparse
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TICK = os.sysconf("SC_CLK_TCK")
PROJECT = "p1"
DEVICES = 200
PLATFORM_DELAY_MS = 20
SOAK_PLATFORM_DELAY_MS = 5
START_TIMEOUT_S = 30
WINDOW_LEAD_S = 2


def log(*args):
    print(f"[{time.strftime('%H:%M:%S')}]", *args, flush=True)


PORT_DRAW = random.Random()  # apart from the scenarios' seeded draws


def free_port(pair=False):
    """A free loopback port; with pair, one whose port + 10000 (a Redis cluster bus) is free too.
    Pairs are drawn below the kernel's ephemeral range: a port from there, once released, can be
    handed to any other socket (a proxy's listener, an outgoing connection) before Redis binds it."""
    if not pair:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    while True:
        port = PORT_DRAW.randint(10000, 22767)
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 10000))
            return port
        except OSError:
            continue


class Http:
    """JSON over one kept HTTP/1.1 connection, opened again after any failure."""

    def __init__(self, addr, timeout=10):
        self.host, port = addr.rsplit(":", 1)
        self.port = int(port)
        self.timeout = timeout
        self.conn = None
        self.lock = threading.Lock()

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body)
        with self.lock:
            for attempt in (0, 1):
                try:
                    if self.conn is None:
                        self.conn = http.client.HTTPConnection(self.host, self.port,
                                                               timeout=self.timeout)
                    self.conn.request(method, path, body=data,
                                      headers={"Content-Type": "application/json"})
                    resp = self.conn.getresponse()
                    raw = resp.read()
                except (OSError, http.client.HTTPException):
                    if self.conn is not None:
                        self.conn.close()
                    self.conn = None
                    if attempt == 1:
                        raise
                    continue
                try:
                    return resp.status, (json.loads(raw) if raw else None)
                except ValueError:
                    return resp.status, raw.decode(errors="replace")


class Stack:
    """Every process the rig starts; all are stopped at the end."""

    def __init__(self, out):
        self.out = out
        self.procs = []

    def start(self, name, args, nice=0, env=None):
        """`env`: variables set for this process on top of the rig's environment."""
        out = open(os.path.join(self.out, name + ".out"), "w")
        err = open(os.path.join(self.out, name + ".err"), "a")
        pre = (lambda: os.nice(nice)) if nice else None
        full_env = {**os.environ, **env} if env else None
        proc = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                preexec_fn=pre, env=full_env)
        proc.out_path = out.name
        proc.err_path = err.name
        self.procs.append(proc)
        return proc

    def first_line(self, proc, prefix, timeout=START_TIMEOUT_S):
        end = time.time() + timeout
        while time.time() < end:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
            with open(proc.out_path) as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.split()
            time.sleep(0.02)
        raise RuntimeError(f"{proc.args[0]} printed no '{prefix}' line in {timeout} s")

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class Proxy:
    def __init__(self, stack, binary, name, upstream):
        self.name = name
        proc = stack.start(f"proxy-{name}", [binary, "--upstream", upstream])
        words = dict(w.split("=", 1) for w in stack.first_line(proc, "listening")[1:])
        self.addr = words["proxy"]
        self.port = int(self.addr.rsplit(":", 1)[1])
        self.admin = Http(words["admin"])

    def set(self, **faults):
        status, body = self.admin.call("POST", "/faults", faults)
        if status != 200:
            raise RuntimeError(f"proxy {self.name}: {body}")

    def reset(self):
        return self.admin.call("POST", "/reset")[1]["reset"]

    def stats(self):
        return self.admin.call("GET", "/stats")[1]


def proc_sample(pid):
    """(rss KiB, open fds, threads, cpu seconds) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds, threads, cpu
    except (OSError, IndexError, ValueError):
        return None


def peak_rss_kib(pid):
    """The process's peak resident set so far (VmHWM), KiB; 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Variant:
    """A worker to compare with others in one run: `LABEL[:KEY=VALUE,...]`; the key `build` names
    a build folder whose marlit binary the worker runs, every other key is set in the worker's
    environment (e.g. `arena2:MALLOC_ARENA_MAX=2`, `B:build=/tmp/mixB`)."""

    def __init__(self, spec):
        self.label, _, rest = spec.partition(":")
        if not self.label:
            raise argparse.ArgumentTypeError(f"variant {spec!r}: no label")
        self.marlit = None
        self.env = {}
        for pair in filter(None, rest.split(",")):
            key, eq, value = pair.partition("=")
            if not eq:
                raise argparse.ArgumentTypeError(f"variant {spec!r}: {pair!r} is not KEY=VALUE")
            if key == "build":
                self.marlit = os.path.join(value, "src/entry/marlit")
                if not os.access(self.marlit, os.X_OK):
                    raise argparse.ArgumentTypeError(f"variant {spec!r}: no {self.marlit}")
            else:
                self.env[key] = value


class Job:
    __slots__ = ("n", "key", "posted", "ended", "state", "activations", "error", "patches",
                 "expired", "activated_at", "first_activated")

    def __init__(self, n, key, posted):
        self.n, self.key, self.posted = n, key, posted
        self.ended = None
        self.state = "activatable"
        self.activations = 0
        self.error = ""
        self.patches = []  # (seen at, device)
        self.expired = 0  # offered again a job timeout after the last offer, never handed back
        self.activated_at = None
        self.first_activated = None


class Fleet:
    def __init__(self, opts, out):
        self.opts = opts
        self.out = out
        self.stack = Stack(out)
        build = opts.build
        self.bin = {
            "marlit": os.path.join(build, "src/entry/marlit"),
            "gateway": os.path.join(build, "standins/gateway/gateway-standin"),
            "platform": os.path.join(build, "standins/platform/platform-standin"),
            "proxy": os.path.join(build, "standins/faultproxy/fault-proxy"),
            "cap": os.path.join(build, "bench/fleet/gateway-timeout-cap"),
        }
        for path in self.bin.values():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"missing {path}: build first (scripts/build.sh release)")
        self.jobs = {}  # n -> Job
        self.by_key = {}
        self.next_n = 0
        self.lock = threading.Lock()
        self.take_lock = threading.Lock()
        self.early_patches = {}  # n -> patches of a job not yet noted
        self.early_events = {}  # key -> events of a job not yet noted
        self.events_path = os.path.join(out, "job-events.log")
        if os.path.exists(self.events_path):  # of an earlier run into the same folder
            os.remove(self.events_path)
        self.workers = {}  # index -> Popen
        self.worker_type = {}
        self.samples = []  # (t, worker, rss, fds, threads, cpu)
        self.events = []  # (t, text)
        self.stopping = threading.Event()
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        self.threads = []
        self.patch_total = 0
        self.request_total = 0  # every request the platform stand-in answered

    # ---- services
    def start(self):
        self.start_redis()
        self.start_platform()
        self.start_gateway()
        for target in (self.refresh_tokens, self.take_patches, self.follow_events):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)

    def start_redis(self):
        ports = [free_port(pair=True) for _ in range(3)]
        self.redis_ports = ports
        self.redis_proxies = [Proxy(self.stack, self.bin["proxy"], f"redis{i}",
                                    f"127.0.0.1:{p}") for i, p in enumerate(ports)]
        for i, (port, proxy) in enumerate(zip(ports, self.redis_proxies)):
            d = os.path.join(self.out, f"redis{i}")
            os.makedirs(d, exist_ok=True)
            self.stack.start(f"redis{i}", [
                "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", d, "--cluster-enabled", "yes",
                "--cluster-config-file", "nodes.conf", "--cluster-announce-ip", "127.0.0.1",
                "--cluster-announce-port", str(proxy.port),
                "--cluster-announce-bus-port", str(port + 10000)])
        for port in ports:
            self.wait_redis(port)
        # The nodes meet over their buses directly; clients only ever learn the proxies' ports.
        for i in (1, 2):
            self.redis(ports[0], "CLUSTER", "MEET", "127.0.0.1", str(self.redis_proxies[i].port),
                       str(ports[i] + 10000))
        bounds = [(0, 5460), (5461, 10922), (10923, 16383)]
        self.slot_owner = bounds
        for port, (lo, hi) in zip(ports, bounds):
            self.redis(port, "CLUSTER", "ADDSLOTSRANGE", str(lo), str(hi))
        end = time.time() + START_TIMEOUT_S
        while time.time() < end:
            infos = [self.redis(p, "CLUSTER", "INFO") for p in ports]
            if all("cluster_state:ok" in i and "cluster_known_nodes:3" in i for i in infos):
                break
            time.sleep(0.1)
        else:
            states = "; ".join(
                f"{p}: " + " ".join(line for line in i.split()
                                    if line.startswith(("cluster_state", "cluster_known_nodes",
                                                        "cluster_slots_assigned")))
                for p, i in zip(ports, infos))
            raise RuntimeError(f"the Redis cluster did not come up ({states})")
        slot = int(self.redis(ports[0], "CLUSTER", "KEYSLOT", "authToken"))
        self.token_port = next(p for p, (lo, hi) in zip(ports, bounds) if lo <= slot <= hi)
        self.seed_token()

    def redis(self, port, *args):
        out = subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True,
                             text=True, timeout=10)
        return out.stdout.strip()

    def wait_redis(self, port):
        end = time.time() + START_TIMEOUT_S
        while time.time() < end:
            try:
                if self.redis(port, "PING") == "PONG":
                    return
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"redis on {port} did not answer")

    def seed_token(self):
        # Short-lived, as the platform's are: the workers read it again every few seconds, so
        # Redis stays on the job's road.
        token = {"tokenType": "Bearer", "accessToken": "fleet",
                 "expiresAt": int(time.time()) + 10}
        self.redis(self.token_port, "HSET", "authToken", PROJECT, json.dumps(token))

    def refresh_tokens(self):
        while not self.stopping.wait(2):
            try:
                self.seed_token()
            except (OSError, subprocess.SubprocessError):
                pass

    def start_platform(self):
        models = {"m-sensor": {"id": "m-sensor", "custom": {"schema": {
            "form": ["note", "temperature"],
            "properties": {"note": {"title": "Note", "fieldType": "Input"},
                           "temperature": {"title": "T", "fieldType": "InputNumber"}}}}}}
        nodes = {f"dev-{i:03}": {"id": f"dev-{i:03}", "model": {"id": "m-sensor"},
                                 "custom": {"serial": f"SN-{i}"}} for i in range(DEVICES)}
        fixture = os.path.join(self.out, "fixture.json")
        with open(fixture, "w") as f:
            json.dump({"projects": {PROJECT: {"models": models, "nodes": nodes}}}, f)
        # The token's text never changes here (only its expiry, which the stand-in does not read):
        # a second's cache spares the platform a Redis round trip per request.
        proc = self.stack.start("platform", [
            self.bin["platform"], "--fixture", fixture, "--redis",
            f"127.0.0.1:{self.token_port}", "--delay-ms", str(self.opts.platform_delay_ms),
            "--token-cache-ms", "1000"])
        self.platform_addr = self.stack.first_line(proc, "listening")[1]
        self.platform = Http(self.platform_addr, timeout=30)
        self.platform_proxy = Proxy(self.stack, self.bin["proxy"], "platform", self.platform_addr)

    def start_gateway(self):
        proc = self.stack.start("gateway", [self.bin["gateway"]])
        words = dict(w.split("=", 1) for w in self.stack.first_line(proc, "listening")[1:])
        self.gateway_admin_addr = words["admin"]
        self.gateway_poll = Http(words["admin"], timeout=60)
        cap = self.stack.start("timeout-cap", [
            self.bin["cap"], "--upstream", words["grpc"], "--max-job-timeout-ms",
            str(int(self.opts.job_timeout * 1000)), "--events", self.events_path])
        cap_addr = dict(w.split("=", 1) for w in self.stack.first_line(cap, "listening")[1:])
        self.gateway_proxy = Proxy(self.stack, self.bin["proxy"], "gateway", cap_addr["grpc"])

    # ---- workers
    def start_worker(self, i, job_type, wait_ready=True, worker=None, variant=None):
        """`variant`: a Variant whose binary and environment the worker runs with."""
        monitor = f"127.0.0.1:{free_port()}"
        cfg = {
            "FlowTypeName": job_type,
            "Zeebe": {"GatewayAddress": self.gateway_proxy.addr, "UsePlaintextConnection": True},
            "Redis": {"Type": "cluster", "Addrs": [p.addr for p in self.redis_proxies]},
            "API": {"Host": self.platform_proxy.addr, "Timeout": 10},
            "Log": {"Level": 4},
            "Monitor": {"Address": monitor},
        }
        if self.opts.stream:
            cfg["Worker"] = {"Stream": True}
        if worker:
            cfg["Worker"] = {**cfg.get("Worker", {}), **worker}
        path = os.path.join(self.out, f"worker{i}.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        binary = self.bin["marlit"]
        env = None
        if variant is not None:
            binary = variant.marlit or binary
            env = variant.env
        proc = self.stack.start(f"worker{i}", [binary, "-c", path], env=env)
        proc.monitor = monitor
        self.workers[i] = proc
        self.worker_type[i] = job_type
        self.event(f"worker{i} started (pid {proc.pid})")
        if wait_ready:
            self.wait_ready(i)
        return proc

    def wait_ready(self, i):
        proc = self.workers[i]
        end = time.time() + START_TIMEOUT_S
        answer = None
        while time.time() < end:
            if proc.poll() is not None:
                raise RuntimeError(f"worker{i} exited with {proc.returncode}; see {proc.err_path}")
            try:
                status, answer = Http(proc.monitor, timeout=2).call("GET", "/healthz")
                if status == 200:
                    return
            except (OSError, http.client.HTTPException, ValueError) as e:
                answer = str(e)
            time.sleep(0.1)
        raise RuntimeError(f"worker{i} not ready within {START_TIMEOUT_S} s: {answer}")

    def stop_worker(self, i, sig=signal.SIGTERM, timeout=60):
        """Signals the worker and waits for it: (exit status, seconds to exit)."""
        proc = self.workers.pop(i)
        start = time.monotonic()
        proc.send_signal(sig)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        took = time.monotonic() - start
        self.event(f"worker{i} {signal.Signals(sig).name}: exit {code} after {took:.1f} s")
        return code, took

    def stop_workers(self):
        for i in list(self.workers):
            self.stop_worker(i)

    # ---- jobs
    def post_job(self, job_type, admin=None, note="job ${n}"):
        with self.lock:
            n = self.next_n
            self.next_n += 1
        a, b = f"dev-{(2 * n) % DEVICES:03}", f"dev-{(2 * n + 1) % DEVICES:03}"
        config = [{"id": a, "property": "note", "value": note},
                  {"id": a, "property": "temperature", "value": "${reading}"},
                  {"id": b, "property": "note", "value": "job {{n}}"}]
        posted = time.time()
        admin = admin or Http(self.gateway_admin_addr)
        status, body = admin.call("POST", "/jobs", {
            "type": job_type, "retries": 3, "bpmnProcessId": "fleet", "elementId": "write",
            "customHeaders": {"config": json.dumps(config)},
            "variables": {"#project": PROJECT, "n": n, "reading": n % 40}})
        if status != 201:
            raise RuntimeError(f"gateway admin: {status} {body}")
        job = Job(n, body["key"], posted)
        with self.lock:
            job.patches = self.early_patches.pop(n, [])
            self.jobs[n] = job
            self.by_key[job.key] = job
            for words in self.early_events.pop(job.key, []):
                self.apply_event(job, int(words[0]) / 1000, words[1], words)
        return job

    def post_jobs(self, job_type, count, note, threads=8):
        """Posts `count` jobs at once, over several connections; returns them."""
        left = iter(range(count))
        posted = []

        def run():
            admin = Http(self.gateway_admin_addr)
            while next(left, None) is not None:  # next() on a shared iterator: safe under the GIL
                posted.append(self.post_job(job_type, admin, note=note))

        workers = [threading.Thread(target=run, daemon=True) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if len(posted) != count:
            raise RuntimeError(f"posted {len(posted)} of {count} jobs")
        return posted

    def feed(self, job_type, rate, count=None, seconds=None, stop=None, threads=4):
        """Posts jobs at `rate` per second until `count` jobs, `seconds` or `stop`; several
        threads, each on its own connection, so a slow answer does not slow the rate."""
        start = time.monotonic()
        slots = iter(range(count if count is not None else 1 << 62))
        slot_lock = threading.Lock()

        def run():
            admin = None
            while not self.stopping.is_set() and not (stop is not None and stop.is_set()):
                with slot_lock:
                    k = next(slots, None)
                if k is None or (seconds is not None and k / rate >= seconds):
                    return
                delay = start + k / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                admin = admin or Http(self.gateway_admin_addr)
                self.post_job(job_type, admin)

        workers = [threading.Thread(target=run, daemon=True) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def feed_in_background(self, job_type, rate, count=None, seconds=None, stop=None):
        t = threading.Thread(target=self.feed, args=(job_type, rate, count, seconds, stop),
                             daemon=True)
        t.start()
        return t

    def update(self, job, record, now):
        job.activations = max(job.activations, record["activations"])
        job.state = record["state"]
        job.error = record.get("errorMessage", "")
        if job.ended is None and job.state in ("completed", "incident"):
            job.ended = now

    def follow_events(self):
        """Job events as the gateway answered them (timeout_cap.cpp writes them): when each job
        was activated and ended, to the millisecond, without asking the gateway."""
        with open(self.events_path, "rb") as f:
            rest = b""
            while not self.stopping.is_set():
                chunk = f.read(1 << 16)
                if not chunk:
                    time.sleep(0.05)
                    continue
                *lines, rest = (rest + chunk).split(b"\n")
                for line in lines:
                    words = line.decode().split()
                    at, kind, key = int(words[0]) / 1000, words[1], int(words[2])
                    with self.lock:
                        job = self.by_key.get(key)
                        if job is None:  # before post_job noted it
                            self.early_events.setdefault(key, []).append(words)
                            continue
                        self.apply_event(job, at, kind, words)

    def apply_event(self, job, at, kind, words):
        if kind == "activated":
            # The gateway may offer a handed-back job again before the hand-back's own answer is
            # noted, so only a job timeout's time since the last offer tells an expiry.
            if job.state == "activated" and at - job.activated_at >= 0.9 * self.opts.job_timeout:
                job.expired += 1
            job.activated_at = at
            if job.first_activated is None:
                job.first_activated = at
            job.activations += 1
            job.state = "activated"
        elif kind == "completed" and words[3] == "0":
            job.state = "completed"
            if job.ended is None:
                job.ended = at
        elif kind == "failed" and words[4] == "0":
            job.state = "incident" if words[3] == "0" else "activatable"
            if job.state == "incident" and job.ended is None:
                job.ended = at

    def open_count(self):
        with self.lock:
            return sum(1 for j in self.jobs.values() if j.ended is None)

    def refresh(self, whole=False):
        """Takes the states of the jobs not yet ended (and of the incidents, for their texts)
        from the gateway stand-in."""
        now = time.time()
        with self.lock:
            open_jobs = [j for j in self.jobs.values()
                         if j.ended is None or j.state == "incident"]
        if not open_jobs:
            return 0
        # The whole list when it is short or many are open; a long run asks job by job.
        if whole or (len(open_jobs) > 300 and len(self.jobs) <= 20000):
            _, records = self.gateway_poll.call("GET", "/jobs")
            for r in records:
                job = self.by_key.get(r["key"])
                if job is not None and job.ended is None:
                    self.update(job, r, now)
        else:
            for job in open_jobs:
                status, r = self.gateway_poll.call("GET", f"/jobs/{job.key}")
                if status == 200:
                    self.update(job, r, now)
        return sum(1 for j in open_jobs if j.ended is None)

    def take_patches(self):
        while not self.stopping.wait(self.opts.poll):
            try:
                self.take_patches_once()
            except (OSError, http.client.HTTPException, ValueError):
                pass

    def take_patches_once(self):
        # One take at a time, so a final take returns only once every record is counted.
        with self.take_lock:
            _, records = self.platform.call("POST", "/_standin/requests/take")
            self.count_patches(records or [])

    def count_patches(self, records):
        now = time.time()
        with self.lock:
            self.request_total += len(records)
        for r in records:
            if r.get("method") != "PATCH":
                continue
            try:
                note = json.loads(r["body"])["custom"]["note"]
                n = int(str(note).split()[1])
            except (ValueError, KeyError, IndexError, TypeError):
                continue
            with self.lock:
                self.patch_total += 1
                job = self.jobs.get(n)
                patch = (now, r["path"].rsplit("/", 1)[1])
                if job is not None:
                    job.patches.append(patch)
                else:  # written before post_job had noted the job
                    self.early_patches.setdefault(n, []).append(patch)

    def wait_all_ended(self, timeout):
        """Waits until the events show every job ended, then checks with the gateway itself."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.open_count() > 0:
            time.sleep(self.opts.poll)
        left = self.refresh()
        self.take_patches_once()
        return left == 0

    # ---- samples
    def sampler(self, every):
        def run():
            while True:
                self.sample()
                if self.stopping.wait(every):
                    return
        t = threading.Thread(target=run, daemon=True)
        t.start()

    def sample(self):
        t = time.monotonic() - self.t0
        for i, proc in list(self.workers.items()):
            s = proc_sample(proc.pid)
            if s is not None:
                self.samples.append((t, i, proc.pid) + s)

    def event(self, text):
        self.events.append((time.monotonic() - self.t0, text))
        log(text)

    # ---- figures
    def figures(self, jobs, bound_s, windows=()):
        """Counts for `jobs`; `windows` are (start, end) times (time.time()) in which a lost answer
        (a PATCH's or a completion's) may explain a second write."""
        ended = [j for j in jobs if j.ended is not None]
        completed = [j for j in ended if j.state == "completed"]
        incidents = [j for j in ended if j.state == "incident"]
        waits = sorted(j.ended - j.posted for j in ended)
        twice, explained = [], []
        for j in jobs:
            per_device = {}
            for _, dev in j.patches:
                per_device[dev] = per_device.get(dev, 0) + 1
            if any(c > 1 for c in per_device.values()):
                twice.append(j)
                early = [t for t, _ in sorted(j.patches)[:-1]]
                # A write made just before the fault began can lose its answer (or the job's
                # completion) to it too: the window opens a moment early.
                if any(lo - WINDOW_LEAD_S <= t <= hi for t in early for lo, hi in windows):
                    explained.append(j)
        pct = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] if waits else float("nan")
        return {
            "posted": len(jobs), "completed": len(completed), "incident": len(incidents),
            "lost": len(jobs) - len(ended),
            "hung": sum(1 for w in waits if w > bound_s),
            # Waited out a job timeout: stranded by a worker until the gateway offered it again.
            "timed_out": sum(1 for w in waits if w >= self.opts.job_timeout),
            "reoffered": sum(1 for j in jobs if j.activations > 1),
            "expired": sum(1 for j in jobs if j.expired > 0),
            "twice": len(twice), "twice_explained": len(explained),
            "unpatched_completed": sum(1 for j in completed if len(j.patches) < 2),
            "p50": pct(0.5), "p99": pct(0.99), "max": waits[-1] if waits else float("nan"),
            "errors": sorted({j.error.split(":")[0] for j in incidents}),
        }

    def write_jobs(self, name):
        with open(os.path.join(self.out, f"jobs-{name}.csv"), "w") as f:
            f.write("n,key,state,activations,patches,posted_s,wait_s,error\n")
            for j in self.jobs.values():
                wait = "" if j.ended is None else f"{j.ended - j.posted:.3f}"
                err = j.error.replace(",", ";").replace("\n", " ")[:200]
                f.write(f"{j.n},{j.key},{j.state},{j.activations},{len(j.patches)},"
                        f"{j.posted - self.wall0:.3f},{wait},{err}\n")

    def write_samples(self, name):
        path = os.path.join(self.out, f"samples-{name}.csv")
        with open(path, "w") as f:
            f.write("t_s,worker,pid,rss_kib,fds,threads,cpu_s\n")
            for row in self.samples:
                f.write(",".join(str(round(v, 3)) if isinstance(v, float) else str(v)
                                 for v in row) + "\n")
        return path

    def close(self):
        self.stopping.set()
        self.stop_workers()
        self.stack.stop()


# ---- scenarios: each returns (rows for the table, failed checks)

def check(failures, ok, text):
    if not ok:
        failures.append(text)


def common_checks(failures, f, twice_allowed=0):
    check(failures, f["lost"] == 0, f"{f['lost']} jobs never ended")
    check(failures, f["hung"] == 0, f"{f['hung']} jobs waited past their bound")
    check(failures, f["twice"] - f["twice_explained"] <= twice_allowed,
          f"{f['twice'] - f['twice_explained']} jobs written twice without a lost answer "
          f"(allowed {twice_allowed})")
    check(failures, f["unpatched_completed"] == 0,
          f"{f['unpatched_completed']} completed jobs without both PATCHes")


def scale_out(opts, out):
    rows, failures = [], []
    sizes = (1, 2) if opts.ci else (1, 2, 3, 4)
    per_worker = 60 if opts.ci else 600
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        fleet.sampler(opts.sample)
        rates = {}
        for n in sizes:
            job_type = f"scale-{n}"
            count = per_worker * n
            # A backlog first, then the workers: each fleet size meets the same queue.
            admin = Http(fleet.gateway_admin_addr)
            for _ in range(count):
                fleet.post_job(job_type, admin)
            jobs = [j for j in fleet.jobs.values() if j.ended is None]
            fleet.samples.clear()
            for i in range(n):
                fleet.start_worker(i, job_type, wait_ready=False)
            cpu0 = {i: (proc_sample(p.pid) or (0, 0, 0, 0))[3] for i, p in fleet.workers.items()}
            fleet.wait_all_ended(600)
            cpu = sum((proc_sample(p.pid) or (0, 0, 0, 0))[3] - cpu0[i]
                      for i, p in fleet.workers.items())
            fleet.write_samples(f"scale-out-{n}")
            fleet.stop_workers()
            # Jobs per second between 10 % and 90 % done: start-up and the tail left out.
            ends = sorted(j.ended for j in jobs if j.ended is not None)
            lo, hi = ends[int(0.1 * count)], ends[min(len(ends) - 1, int(0.9 * count))]
            rate = (int(0.9 * count) - int(0.1 * count)) / max(hi - lo, 1e-6)
            rates[n] = rate
            f = fleet.figures(jobs, bound_s=600)
            common_checks(failures, f)
            rows.append({"scenario": f"scale-out {n}", **f, "jobs/s": rate,
                         "ratio": rate / rates[sizes[0]],
                         "cpu ms/job": 1000 * cpu / max(f["completed"], 1)})
        fleet.write_jobs("scale-out")
    finally:
        fleet.close()
    return rows, failures


def kill(opts, out):
    rows, failures = [], []
    total = 600 if opts.ci else 3000
    rate = 40 if opts.ci else 60
    restart_after = 3 if opts.ci else 10
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        for i in range(3):
            fleet.start_worker(i, "kill")
        fleet.sampler(opts.sample)
        feeder = fleet.feed_in_background("kill", rate, count=total)
        while fleet.next_n < total // 2:
            time.sleep(0.05)
        with fleet.lock:
            held = sum(1 for j in fleet.jobs.values() if j.state == "activated")
        fleet.stop_worker(1, signal.SIGKILL)
        fleet.event(f"worker1 killed; jobs activated and not ended then: {held}")
        time.sleep(restart_after)
        fleet.start_worker(1, "kill")
        feeder.join()
        ok = fleet.wait_all_ended(opts.job_timeout + 60)
        f = fleet.figures(list(fleet.jobs.values()), bound_s=opts.job_timeout + 10)
        common_checks(failures, f, twice_allowed=held)
        check(failures, ok and f["completed"] == total, f"{total - f['completed']} not completed")
        rows.append({"scenario": "kill", **f, "held at kill": held})
        fleet.write_jobs("kill")
        fleet.write_samples("kill")
    finally:
        fleet.close()
    return rows, failures


def rolling(opts, out):
    rows, failures = [], []
    rate = 40 if opts.ci else 60
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        for i in range(3):
            fleet.start_worker(i, "rolling")
        fleet.sampler(opts.sample)
        stop = threading.Event()
        feeder = fleet.feed_in_background("rolling", rate, stop=stop)
        exits = []
        time.sleep(3)
        for i in range(3):
            code, took = fleet.stop_worker(i, signal.SIGTERM)
            exits.append(f"{code}/{took:.1f}s")
            fleet.start_worker(i, "rolling")
            time.sleep(2 if opts.ci else 5)
        stop.set()
        feeder.join()
        ok = fleet.wait_all_ended(opts.job_timeout + 60)
        # A stop hands back every job it holds, those of its last activation request included:
        # none waits for its job timeout.
        f = fleet.figures(list(fleet.jobs.values()), bound_s=opts.job_timeout)
        common_checks(failures, f)
        check(failures, ok, "jobs left at the end")
        check(failures, f["timed_out"] == 0, f"{f['timed_out']} jobs waited for their job timeout")
        rows.append({"scenario": "rolling", **f, "exits": " ".join(exits)})
        fleet.write_jobs("rolling")
        fleet.write_samples("rolling")
    finally:
        fleet.close()
    return rows, failures


def network(opts, out):
    rows, failures = [], []
    rate = 30 if opts.ci else 40
    latency_s, hole_s, cut_s, gap_s = (6, 8, 5, 3) if opts.ci else (20, 30, 5, 5)
    opts = outlasting(opts, hole_s)
    fleet = Fleet(opts, out)
    windows = []
    try:
        fleet.start()
        for i in range(3):
            fleet.start_worker(i, "network")
        fleet.sampler(opts.sample)
        stop = threading.Event()

        def resets():
            while not stop.wait(10):
                n = sum(p.reset() for p in fleet.redis_proxies)
                fleet.event(f"redis connections reset: {n}")
        threading.Thread(target=resets, daemon=True).start()
        plan = gap_s * 4 + latency_s + hole_s + cut_s
        feeder = fleet.feed_in_background("network", rate, seconds=plan)
        time.sleep(gap_s)
        fleet.event(f"platform path: 200 ms +- 50 ms for {latency_s} s")
        fleet.platform_proxy.set(latency_ms=200, jitter_ms=50)
        time.sleep(latency_s)
        fleet.platform_proxy.set()
        time.sleep(gap_s)
        fleet.event(f"gateway path: black hole for {hole_s} s")
        start = time.time()
        fleet.gateway_proxy.set(stall=True)
        time.sleep(hole_s)
        fleet.gateway_proxy.set()
        windows.append((start, time.time() + 2 * opts.poll))
        time.sleep(gap_s)
        fleet.event(f"platform path: answers cut for {cut_s} s")
        start = time.time()
        fleet.platform_proxy.set(cut="down")
        time.sleep(cut_s)
        fleet.platform_proxy.set()
        windows.append((start, time.time() + 2 * opts.poll))
        feeder.join()
        stop.set()
        bound = opts.job_timeout + hole_s + 15
        ok = fleet.wait_all_ended(bound + 30)
        f = fleet.figures(list(fleet.jobs.values()), bound_s=bound, windows=windows)
        common_checks(failures, f)
        check(failures, ok, "jobs left at the end")
        stages = ("处理结果错误", "fail job", "complete job")
        check(failures, all(e.startswith(stages) for e in f["errors"]),
              f"incidents without a stage's text: {f['errors']}")
        rows.append({"scenario": "network", **f})
        fleet.write_jobs("network")
        fleet.write_samples("network")
    finally:
        fleet.close()
    return rows, failures


def soak(opts, out):
    rows, failures = [], []
    minutes = opts.minutes
    rate = 40 if opts.ci else 100
    every = 15 if opts.ci else 300
    opts = outlasting(opts, 5 if opts.ci else 30)
    fleet = Fleet(opts, out)
    sample_every = opts.sample if opts.ci else 60
    try:
        fleet.start()
        for i in range(3):
            fleet.start_worker(i, "soak")
        fleet.sampler(sample_every)
        feeder = fleet.feed_in_background("soak", rate, seconds=minutes * 60)
        faults = [
            ("platform latency 200+-50 ms", lambda: fleet.platform_proxy.set(latency_ms=200,
                                                                              jitter_ms=50),
             lambda: fleet.platform_proxy.set(), 5 if opts.ci else 60),
            ("gateway black hole", lambda: fleet.gateway_proxy.set(stall=True),
             lambda: fleet.gateway_proxy.set(), 5 if opts.ci else 30),
            ("redis resets", lambda: [p.reset() for p in fleet.redis_proxies], lambda: None, 0),
            ("platform answers cut", lambda: fleet.platform_proxy.set(cut="down"),
             lambda: fleet.platform_proxy.set(), 3 if opts.ci else 5),
        ]
        windows = []
        k = 0
        end = time.monotonic() + minutes * 60
        while time.monotonic() + every < end:
            time.sleep(every)
            name, on, off, hold = faults[k % len(faults)]
            k += 1
            fleet.event(f"fault: {name} for {hold} s")
            start = time.time()
            on()
            time.sleep(hold)
            off()
            windows.append((start, time.time() + 2 * opts.poll))
        feeder.join()
        ok = fleet.wait_all_ended(opts.job_timeout + 60)
        fleet.sample()
        f = fleet.figures(list(fleet.jobs.values()), bound_s=opts.job_timeout + 45,
                          windows=windows)
        common_checks(failures, f)
        check(failures, ok, "jobs left at the end")
        flat = flatness(fleet.samples, minutes * 60)
        for w, v in flat.items():
            if not opts.ci:
                check(failures, abs(v["rss_change"]) <= 0.05,
                      f"worker{w} RSS changed {100 * v['rss_change']:.1f} %")
                check(failures, abs(v["fd_change"]) <= 0.05,
                      f"worker{w} fds changed {100 * v['fd_change']:.1f} %")
            check(failures, v["threads_end"] <= v["threads_after_warmup"],
                  f"worker{w} threads {v['threads_after_warmup']} -> {v['threads_end']}")
        rows.append({"scenario": f"soak {minutes} min", **f, "flat": flat})
        fleet.write_samples("soak")
        fleet.write_jobs("soak")
        plot(fleet.samples, os.path.join(out, "soak.png"), fleet.events)
    finally:
        fleet.close()
    return rows, failures


# Builds a few MiB of strings in the script heap and ends in "job <n> ...", which the PATCH count
# reads back.
HEAVY_NOTE = ("{#(function () { var a = []; for (var i = 0; i < 40000; i++) a.push(${n} + '-' + i);"
              " return 'job ' + ${n} + ' ' + a.length })()#}")
SCRIPT_BUDGET_MIB = 256


def concurrency(opts, out):
    """One worker at several Worker.Concurrency settings, each on its own backlog: jobs/s against
    handlers / job time, job time taken from the run at one handler; then 64 handlers whose jobs
    run a script each, for the worker's peak RSS. With --variant, each phase runs once per
    variant, one after the other, and --rounds repeats the whole alternation; --phases picks
    phases."""
    rows, failures = [], []
    settings = [1] + opts.concurrency
    phases = [c for c in settings + ["scripts"] if not opts.phases or str(c) in opts.phases]
    variants = opts.variant or [None]
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        rates = {}  # (variant label, setting) -> jobs/s of the latest round
        for rnd in range(opts.rounds):
            for c in phases:
                for v in variants:
                    rows.append(concurrency_phase(opts, fleet, failures, rates, c, v, rnd))
        fleet.write_jobs("concurrency")
    finally:
        fleet.close()
    return rows, failures


def concurrency_phase(opts, fleet, failures, rates, c, variant, rnd):
    handlers = 64 if c == "scripts" else c
    count = 60 if handlers == 1 else max(200, 30 * handlers)
    label = variant.label if variant else ""
    name = f"{c}" + (f" [{label}]" if label else "") + (f" r{rnd + 1}" if opts.rounds > 1 else "")
    job_type = f"conc-{c}-{label}-{rnd}"
    note = HEAVY_NOTE if c == "scripts" else "job ${n}"
    jobs = fleet.post_jobs(job_type, count, note)
    fleet.take_patches_once()
    requests0 = fleet.request_total
    proc = fleet.start_worker(0, job_type, wait_ready=False, variant=variant, worker={
        "Concurrency": handlers, "MaxJobsActive": max(32, 2 * handlers)})
    ok = fleet.wait_all_ended(600)
    peak = peak_rss_kib(proc.pid)
    fleet.stop_workers()
    fleet.take_patches_once()
    f = fleet.figures(jobs, bound_s=600)
    common_checks(failures, f)
    check(failures, ok, f"{name}: jobs left at the end")
    ends = sorted(j.ended for j in jobs if j.ended is not None)
    lo, hi = ends[int(0.1 * count)], ends[min(len(ends) - 1, int(0.9 * count))]
    rate = (int(0.9 * count) - int(0.1 * count)) / max(hi - lo, 1e-6)
    rates[(label, c)] = rate
    calls = (fleet.request_total - requests0) / max(f["completed"], 1)
    row = {"scenario": f"concurrency {name}", **f, "handlers": handlers, "jobs/s": rate,
           "calls/job": calls, "peak rss MiB": peak / 1024}
    one = rates.get((label, 1))
    if c != 1 and one is not None:
        ideal = handlers * one
        computed = handlers / (calls * opts.platform_delay_ms / 1000)
        row.update({"ideal jobs/s": ideal, "of ideal": rate / ideal,
                    "of calls x delay": rate / computed})
        if c != "scripts":
            check(failures, rate >= 0.9 * ideal,
                  f"{name}: {rate:.1f} jobs/s, {100 * rate / ideal:.0f} % of ideal")
    if c == "scripts":
        bound = SCRIPT_BUDGET_MIB + 64
        row["rss bound MiB"] = bound
        check(failures, peak / 1024 < bound,
              f"{name}: peak RSS {peak / 1024:.0f} MiB at 64 handlers running scripts, bound "
              f"{bound}")
    return row


def stops(opts, out):
    """SIGTERM stops of one of two workers at random moments under a steady load, each followed
    by a restart. A stop hands back what the worker holds; a job offered again a job timeout
    after its last offer, never handed back, waited the timeout out instead."""
    rows, failures = [], []
    rate = 40
    rng = random.Random(opts.seed)
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        for i in range(2):
            fleet.start_worker(i, "stops")
        stop = threading.Event()
        feeder = fleet.feed_in_background("stops", rate, stop=stop)
        exits = {}
        for k in range(opts.stops):
            time.sleep(rng.uniform(0.05, 1.5))
            i = k % 2
            code, took = fleet.stop_worker(i, signal.SIGTERM)
            exits[code] = exits.get(code, 0) + 1
            fleet.start_worker(i, "stops")
        time.sleep(1)
        stop.set()
        feeder.join()
        ok = fleet.wait_all_ended(opts.job_timeout + 60)
        f = fleet.figures(list(fleet.jobs.values()), bound_s=opts.job_timeout + 30)
        common_checks(failures, f)
        check(failures, ok, "jobs left at the end")
        check(failures, f["expired"] == 0, f"{f['expired']} jobs waited out their job timeout")
        rows.append({"scenario": f"stops {opts.stops}", **f,
                     "exits": " ".join(f"{c}x{n}" for c, n in sorted(exits.items()))})
        fleet.write_jobs("stops")
    finally:
        fleet.close()
    return rows, failures


def latency(opts, out):
    """One worker on a steady 50 jobs/s, taking its jobs by polling and then with its stream open,
    in one run on the same stack: time from posting to the first activation and to the end, and
    how the jobs came (pushed or polled, as the gateway stand-in recorded them)."""
    rows, failures = [], []
    rate, seconds = 50, (10 if opts.ci else 60)
    fleet = Fleet(opts, out)
    try:
        fleet.start()
        figs = {}
        for mode in ("polling", "streaming"):
            job_type = f"latency-{mode}"
            # Handlers enough that the jobs do not queue: the figures are the activation's own.
            fleet.start_worker(0, job_type, worker={"Stream": mode == "streaming", "Concurrency": 16})
            if mode == "streaming":
                wait_stream_open(fleet, job_type)
            first_n = fleet.next_n
            fleet.feed(job_type, rate, seconds=seconds)
            ok = fleet.wait_all_ended(60)
            fleet.stop_workers()
            fleet.take_patches_once()
            jobs = [j for j in fleet.jobs.values() if j.n >= first_n]
            f = fleet.figures(jobs, bound_s=30)
            common_checks(failures, f)
            check(failures, ok, f"{mode}: jobs left at the end")
            _, records = fleet.gateway_poll.call("GET", "/jobs")
            keys = {j.key for j in jobs}
            by = [r.get("activatedBy") for r in records if r["key"] in keys]
            waits = sorted(j.first_activated - j.posted for j in jobs
                           if j.first_activated is not None)
            pct = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))]
            figs[mode] = {"act p50 ms": 1000 * pct(0.5), "act p99 ms": 1000 * pct(0.99)}
            row = {"scenario": f"latency {mode}", **f, **figs[mode],
                   "pushed": by.count("pushed"), "polled": by.count("polled")}
            if mode == "streaming":
                check(failures, row["pushed"] > 0, "streaming: no job was pushed")
                for k in ("p50", "p99"):
                    row[f"{k} vs polling"] = f[k] / rows[0][k]
                    row[f"act {k} vs polling"] = figs[mode][f"act {k} ms"] / \
                        figs["polling"][f"act {k} ms"]
            rows.append(row)
        fleet.write_jobs("latency")
    finally:
        fleet.close()
    return rows, failures


def wait_stream_open(fleet, job_type):
    end = time.time() + START_TIMEOUT_S
    while time.time() < end:
        _, streams = fleet.gateway_poll.call("GET", "/streams")
        if any(s["type"] == job_type and s.get("open") for s in streams):
            return
        time.sleep(0.05)
    raise RuntimeError(f"no stream of {job_type} opened within {START_TIMEOUT_S} s")


def outlasting(opts, hole_s):
    """The options with a job timeout twice the black hole at least. The worker believes its jobs
    are its own for the five minutes it asked, so a job timeout that a black hole outlasts (only
    the timeout cap makes it that short) would hand held jobs to a second worker, which a real
    gateway, granting five minutes, would not."""
    out = argparse.Namespace(**vars(opts))
    out.job_timeout = max(opts.job_timeout, 2 * hole_s)
    return out


def flatness(samples, run_s):
    """Per worker: mean RSS and fds of the window after warm-up against the last window (10 min
    each in an hour's run, a sixth of the run in shorter ones), and the threads then and at the
    end."""
    window = min(600, run_s / 6)
    warm = min(300, run_s / 12)
    out = {}
    for w in sorted({s[1] for s in samples}):
        mine = [s for s in samples if s[1] == w]
        first = [s for s in mine if warm <= s[0] - mine[0][0] < warm + window] or mine[:1]
        last = [s for s in mine if s[0] >= mine[-1][0] - window] or mine[-1:]
        mean = lambda rows, k: sum(r[k] for r in rows) / len(rows)
        out[w] = {
            "rss_after_warmup_mib": mean(first, 3) / 1024, "rss_end_mib": mean(last, 3) / 1024,
            "rss_change": mean(last, 3) / mean(first, 3) - 1,
            "fds_after_warmup": mean(first, 4), "fds_end": mean(last, 4),
            "fd_change": mean(last, 4) / mean(first, 4) - 1,
            "threads_after_warmup": max(r[5] for r in first),
            "threads_end": max(r[5] for r in last),
        }
    return out


def plot(samples, png_path, events):
    """RSS and open fds per worker over the run (gnuplot, when installed)."""
    if subprocess.run(["sh", "-c", "command -v gnuplot"], capture_output=True).returncode != 0:
        log("gnuplot not installed: no plot")
        return
    data = png_path[:-4] + ".dat"
    workers = sorted({s[1] for s in samples})
    with open(data, "w") as f:  # one block per worker: minutes, RSS MiB, fds
        for w in workers:
            for s in samples:
                if s[1] == w:
                    f.write(f"{s[0] / 60:.3f} {s[3] / 1024:.2f} {s[4]}\n")
            f.write("\n\n")
    marks = "".join(f"set arrow from {t / 60:.2f}, graph 0 to {t / 60:.2f}, graph 1 nohead "
                    f"lc rgb '#bbbbbb'\n" for t, text in events if text.startswith("fault"))
    script = f"""set terminal pngcairo size 1200,800
set output '{png_path}'
set key top left
set multiplot layout 2,1 title 'marlit fleet soak: 3 workers; grey lines: a fault begins'
set xlabel 'minutes'
{marks}set ylabel 'RSS (MiB)'
plot for [i=0:{len(workers) - 1}] '{data}' index i using 1:2 with linespoints pt 7 ps 0.4 title sprintf('worker%d', i)
set ylabel 'open fds'
plot for [i=0:{len(workers) - 1}] '{data}' index i using 1:3 with linespoints pt 7 ps 0.4 title sprintf('worker%d', i)
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if r.returncode != 0:
        log(f"gnuplot failed: {r.stderr.strip()}")
    else:
        log(f"plot: {png_path}")


SCENARIOS = {"scale-out": scale_out, "kill": kill, "rolling": rolling, "network": network,
             "soak": soak, "concurrency": concurrency, "stops": stops, "latency": latency}
# Scenarios with their own platform delay and job timeout when none is given.
SCENARIO_DELAY_MS = {"soak": SOAK_PLATFORM_DELAY_MS, "concurrency": 50}
SCENARIO_JOB_TIMEOUT_S = {"stops": 5}


def table(rows):
    cols = ["scenario", "posted", "completed", "incident", "lost", "reoffered", "twice",
            "twice_explained", "hung", "timed_out", "expired", "p50", "p99", "max"]
    extra = ["handlers", "calls/job", "jobs/s", "ideal jobs/s", "of ideal", "of calls x delay",
             "ratio", "cpu ms/job", "peak rss MiB", "rss bound MiB", "held at kill", "exits",
             "pushed", "polled", "act p50 ms", "act p99 ms", "p50 vs polling", "p99 vs polling",
             "act p50 vs polling", "act p99 vs polling"]
    present = cols + [c for c in extra if any(c in r for r in rows)]
    fmt = lambda v: f"{v:.2f}" if isinstance(v, float) else str(v)
    if not rows:
        return
    cells = [[fmt(r.get(c, "")) for c in present] for r in rows]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, c in enumerate(present)]
    print("  ".join(c.rjust(w) for c, w in zip(present, widths)))
    for row in cells:
        print("  ".join(v.rjust(w) for v, w in zip(row, widths)))
    for r in rows:
        if r.get("errors"):
            print(f"{r['scenario']}: incident texts begin with {r['errors']}")
        for w, v in r.get("flat", {}).items():
            print(f"{r['scenario']} worker{w}: RSS {v['rss_after_warmup_mib']:.1f} -> "
                  f"{v['rss_end_mib']:.1f} MiB ({100 * v['rss_change']:+.1f} %), fds "
                  f"{v['fds_after_warmup']:.1f} -> {v['fds_end']:.1f} "
                  f"({100 * v['fd_change']:+.1f} %), threads {v['threads_after_warmup']} -> "
                  f"{v['threads_end']}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("scenarios", nargs="+", choices=list(SCENARIOS) + ["all"])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--out", default=None, help="default bench/fleet/out/<time>")
    p.add_argument("--ci", action="store_true", help="short runs with firm assertions")
    p.add_argument("--minutes", type=float, default=None, help="soak length (60; --ci: 1)")
    p.add_argument("--job-timeout", type=float, default=None,
                   help="job timeout the gateway grants, seconds (15; --ci: 10)")
    p.add_argument("--platform-delay-ms", type=int, default=None,
                   help=f"platform answers this late ({PLATFORM_DELAY_MS}; soak: "
                        f"{SOAK_PLATFORM_DELAY_MS}, so that 100 jobs/s leave the fleet headroom)")
    p.add_argument("--poll", type=float, default=0.25,
                   help="how often PATCH records are taken and waits look again, seconds")
    p.add_argument("--sample", type=float, default=5, help="worker samples, seconds")
    p.add_argument("--stream", action="store_true",
                   help="Worker: {Stream: true} in the workers' configuration")
    p.add_argument("--concurrency", type=int, nargs="+", default=[4, 16, 64],
                   help="concurrency scenario: Worker.Concurrency settings (after 1)")
    p.add_argument("--phases", nargs="+", default=None,
                   help="concurrency scenario: only these phases (settings, 1 and `scripts`)")
    p.add_argument("--variant", action="append", type=Variant, default=None,
                   metavar="LABEL[:KEY=VALUE,...]",
                   help="concurrency scenario: run each phase with each of these workers in turn; "
                        "`build=DIR` takes marlit from DIR, other keys go to its environment "
                        "(repeatable)")
    p.add_argument("--rounds", type=int, default=1,
                   help="concurrency scenario: repeat the phases (and variants) this often")
    p.add_argument("--stops", type=int, default=None, help="stops scenario: stops (100; --ci: 10)")
    p.add_argument("--seed", type=int, default=None, help="stops scenario: random moments' seed")
    opts = p.parse_args()
    if opts.stops is None:
        opts.stops = 10 if opts.ci else 100
    if opts.minutes is None:
        opts.minutes = 1 if opts.ci else 60
    timeout_given = opts.job_timeout
    names = list(SCENARIOS) if "all" in opts.scenarios else opts.scenarios
    delay_given = opts.platform_delay_ms
    base = opts.out or os.path.join(HERE, "out", time.strftime("%Y%m%d-%H%M%S"))
    rows, failures = [], []
    for name in names:
        out = os.path.join(base, name)
        os.makedirs(out, exist_ok=True)
        opts.platform_delay_ms = delay_given if delay_given is not None else \
            SCENARIO_DELAY_MS.get(name, PLATFORM_DELAY_MS)
        opts.job_timeout = timeout_given if timeout_given is not None else \
            SCENARIO_JOB_TIMEOUT_S.get(name, 10 if opts.ci else 15)
        log(f"== {name} (outputs in {out}; platform answers after {opts.platform_delay_ms} ms)")
        try:
            r, f = SCENARIOS[name](opts, out)
        except Exception as e:  # noqa: BLE001  (the table still shows the other scenarios)
            r, f = [], [f"{type(e).__name__}: {e}"]
        rows += r
        failures += [f"{name}: {x}" for x in f]
    print()
    table(rows)
    for f in failures:
        print(f"FAILED {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
