#!/usr/bin/python3
"""Load trial: a paired phone pings the phone service while strangers hold connections open.

    bench/load_trial.py            the trial, with figures (about 90 s)
    bench/load_trial.py --check    a short run that fails unless the phone stays served (a test)

The service is vire_ui_harness: the program's own core and phone service, built and started as
the program does it, without a display. It runs with a seeded paired phone in a network namespace
of its own (the script re-runs itself under `unshare -rn`), started with an open-files limit of
1024 as a desktop session gives. The phone pings `GET /api/ping` every 200 ms, each on a fresh
TLS connection from 127.0.0.2, while in turn:

  idle       IDLE TLS connections, handshake done and nothing sent, from 127.0.0.10-17;
  slowloris  slowhttptest opening SLOWLORIS connections that send a header slowly, from 127.0.0.1;
  silent     SILENT requests from 127.0.0.1 declaring a one-byte body that never comes;
  released   every attacker closed.

The idle and silent connections stay open on this side until the release (the service may end
them sooner); slowhttptest's end with its run. Prints per phase the phone's ping latency and
failures, and the service's threads, resident memory and open descriptors.

Environment: VIRE_UI_HARNESS (default build/tests/vire_ui_harness), IDLE, SLOWLORIS, SILENT (the
attackers; 2000, 1000, 300), HOLD (seconds the idle and silent phases last after opening, 10),
SLOW_SECONDS (slowhttptest's run, 30), SERVICE_NOFILE (the service's starting soft open-files
limit, 1024).
"""

import asyncio
import ctypes
import hashlib
import json
import logging
import math
import multiprocessing
import os
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 7071  # a fresh namespace leaves the service's first choice free
PHONE_ADDRESS = "127.0.0.2"
ATTACKER_ADDRESS = "127.0.0.1"
# Eight addresses share the idle connections, so that no one address passes the service's
# per-address cap on strangers (256).
IDLE_ADDRESSES = [f"127.0.0.{n}" for n in range(10, 18)]
PING_EVERY = 0.2
PING_LIMIT = 5.0  # a ping slower than this counts as failed
HANDSHAKE_LIMIT = 10.0
OPENING_AT_ONCE = 100
PING_REQUEST = (b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Authorization: Bearer %s\r\nX-Vire-Device: phone1\r\n\r\n")
PING_REPLY = b'{"ok":true}\n'
SILENT_REQUEST = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n"

# --check: generous bounds, since a test checks only that the phone stays served.
CHECK_MAX_THREADS = 64
CHECK_RELEASE_WITHIN = 20.0
# Released: back to the baseline but for the phone's connection of the moment and one being
# accepted, and a worker that has yet to retire.
RELEASE_SLACK_FDS = 2
RELEASE_SLACK_THREADS = 2
PR_SET_PDEATHSIG = 1


def die(message):
    sys.exit(f"load_trial: {message}")


@dataclass
class Plan:
    idle: int
    slowloris: int
    silent: int
    hold: float
    slow_seconds: int
    quiet: float  # baseline before the first phase
    settle: float  # after the release, before the last figures (trial)


def plan_for(check):
    if check:
        return Plan(idle=300, slowloris=200, silent=100, hold=3, slow_seconds=8, quiet=1, settle=0)
    env = os.environ
    return Plan(idle=int(env.get("IDLE", 2000)), slowloris=int(env.get("SLOWLORIS", 1000)),
                silent=int(env.get("SILENT", 300)), hold=float(env.get("HOLD", 10)),
                slow_seconds=int(env.get("SLOW_SECONDS", 30)), quiet=3, settle=10)


# ---- the network namespace and the tools ----

def enter_private_network(check):
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    if os.environ.get("VIRE_LOAD_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if not shutil.which("slowhttptest"):
        if check or os.geteuid() != 0:
            die("slowhttptest is missing (scripts/setup installs it)")
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "slowhttptest"],
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    os.environ["VIRE_LOAD_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__),
                          *sys.argv[1:]])


def raise_own_file_limit(needed):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        die(f"the open-files hard limit {hard} is below the {needed} this run needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def end_with_parent():
    """This process gets SIGTERM when the one that started it ends, however that ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the service's certificate is self-signed
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


# ---- the service ----

class Service:
    """vire_ui_harness with one paired phone in a work folder of its own."""

    def __init__(self, program, work, starting_files_limit):
        data = os.path.join(work, "config", "Vire")
        os.makedirs(data, mode=0o700)
        self.token = secrets.token_hex(32)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"pcId": "0123456789abcdef", "enabled": True, "autoStart": False,
                       "devices": [{"deviceId": "phone1", "name": "Phone",
                                    "tokenSha256": hashlib.sha256(self.token.encode()).hexdigest(),
                                    "via": "wifi"}]}, f)
        self.log = os.path.join(work, "service.log")
        env = {"HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "config"),
               "PATH": os.environ["PATH"]}

        def as_a_desktop_program():
            end_with_parent()
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (starting_files_limit, hard))

        with open(self.log, "w") as log:
            self.process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                                            stderr=log, preexec_fn=as_a_desktop_program)
        self.pid = self.process.pid
        self.program = program
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        if not ready or not self.process.stdout.readline():
            self.stop()
            die(f"{program} did not start: {open(self.log).read()}")

    def sample(self):
        """(threads, resident kB, open descriptors) now."""
        status = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        return int(status["Threads"][0]), int(status["VmRSS"][0]), len(os.listdir(
            f"/proc/{self.pid}/fd"))

    def files_limit(self):
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return " ".join(line.split()[3:5])
        return "?"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- the phone ----

def read_reply(tls, left):
    """Status line with headers, and the body of Content-Length bytes."""
    reply = b""
    while b"\r\n\r\n" not in reply:
        tls.settimeout(left())
        piece = tls.recv(4096)
        if not piece:
            raise ConnectionResetError
        reply += piece
    head, _, body = reply.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while len(body) < (int(length[1]) if length else 0):
        tls.settimeout(left())
        piece = tls.recv(4096)
        if not piece:
            raise ConnectionResetError
        body += piece
    return head, body


def ping(ctx, request):
    """One ping on a fresh connection from the phone's address: "" or what went wrong."""
    deadline = time.monotonic() + PING_LIMIT

    def left():
        return max(0.001, deadline - time.monotonic())

    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as raw:
            raw.settimeout(left())
            raw.bind((PHONE_ADDRESS, 0))
            raw.connect(("127.0.0.1", PORT))
            with ctx.wrap_socket(raw) as tls:
                tls.settimeout(left())
                tls.sendall(request)
                head, body = read_reply(tls, left)
                if head.startswith(b"HTTP/1.1 200 ") and body == PING_REPLY:
                    return ""
                return "reply:" + head.split(b"\r\n")[0].decode(errors="replace").replace(" ", "_")
    except (TimeoutError, socket.timeout):
        return "timeout"
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__


def phone(token, path, stop):
    """Pings every PING_EVERY seconds until stop is set, one line per ping: start, seconds,
    outcome."""
    end_with_parent()
    ctx = client_context()
    request = PING_REQUEST % token.encode()
    due = time.monotonic()
    with open(path, "w", buffering=1) as out:
        while not stop.is_set():
            started = time.monotonic()
            outcome = ping(ctx, request)
            out.write(f"{started:.6f} {time.monotonic() - started:.6f} {outcome or 'ok'}\n")
            due = max(due + PING_EVERY, time.monotonic())  # late: at once, never in a burst
            stop.wait(max(0.0, due - time.monotonic()))


@dataclass
class Ping:
    at: float
    seconds: float
    outcome: str

    @property
    def failed(self):
        return self.outcome != "ok" or self.seconds > PING_LIMIT


def read_pings(path):
    with open(path) as f:
        return [Ping(float(at), float(seconds), outcome)
                for at, seconds, outcome in (line.split() for line in f)]


# ---- the attackers ----

@dataclass
class Crowd:
    """Connections of one kind held open until released."""
    opened: int = 0
    refused: int = 0  # no TLS connection within HANDSHAKE_LIMIT
    answered: int = 0  # got some bytes back
    ended: int = 0  # the service closed them
    released: bool = False
    writers: list = field(default_factory=list)

    @property
    def held(self):
        return self.opened - self.ended

    async def hold(self, ctx, source, request, gate):
        try:
            async with gate:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", PORT, ssl=ctx, local_addr=(source, 0)), HANDSHAKE_LIMIT)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            self.refused += 1
            return
        self.opened += 1
        self.writers.append(writer)
        if request:
            writer.write(request)
        try:
            if await reader.read(4096):
                self.answered += 1
                while await reader.read(4096):
                    pass
        except (OSError, ssl.SSLError):
            pass
        if not self.released:
            self.ended += 1

    def release(self):
        self.released = True
        for writer in self.writers:
            writer.transport.abort()


async def open_crowd(ctx, crowd, count, sources, request=b""):
    gate = asyncio.Semaphore(OPENING_AT_ONCE)
    tasks = [asyncio.create_task(crowd.hold(ctx, sources[n % len(sources)], request, gate))
             for n in range(count)]
    while crowd.opened + crowd.refused < count:
        await asyncio.sleep(0.05)
    return tasks


async def slowloris(count, seconds, work):
    """slowhttptest's slow headers: the most connections it held at once, and the seconds its
    probe found the service unavailable."""
    prefix = os.path.join(work, "slowloris")
    with open(prefix + ".log", "w") as log:
        tool = await asyncio.create_subprocess_exec(
            "slowhttptest", "-H", "-c", str(count), "-r", "200", "-i", "10", "-l", str(seconds),
            "-p", "5", "-u", f"https://{ATTACKER_ADDRESS}:{PORT}/api/ping", "-g", "-o", prefix,
            stdout=log, stderr=log, preexec_fn=end_with_parent)
        try:
            await asyncio.wait_for(tool.wait(), seconds + 20)
        except asyncio.TimeoutError:
            tool.kill()
            await tool.wait()
            die("slowhttptest did not end")
    # Seconds,Closed,Pending,Connected,Service Available
    with open(prefix + ".csv") as f:
        rows = [line.strip().split(",") for line in f if line[:1].isdigit()]
    connected = max((int(r[3]) for r in rows), default=0)
    unavailable = sum(1 for r in rows if r[4].strip() == "0")
    return connected, unavailable


# ---- the trial ----

@dataclass
class Phase:
    name: str
    start: float
    end: float = 0.0
    attackers: str = ""


class Trial:
    def __init__(self, service, plan, work):
        self.service = service
        self.plan = plan
        self.work = work
        self.samples = []  # (time, threads, resident kB, descriptors)
        self.phases = []
        self.baseline = None  # a sample
        self.idle_memory = None  # (kB per connection, connections)
        self.reached = {}  # attackers that got a connection, by phase
        self.release_time = None  # seconds, or None when not within CHECK_RELEASE_WITHIN

    def sample(self):
        self.samples.append((time.monotonic(), *self.service.sample()))
        return self.samples[-1]

    async def sampling(self):
        while True:
            self.sample()
            await asyncio.sleep(0.25)

    def begin(self, name):
        now = self.sample()[0]
        if self.phases:
            self.phases[-1].end = now
        self.phases.append(Phase(name, now))
        return self.phases[-1]

    def window(self, phase):
        inside = [s for s in self.samples if phase.start <= s[0] <= phase.end]
        return inside[0], inside, inside[-1]

    async def run(self):
        # The service ending a connection mid-handshake is expected here, not worth a trace.
        asyncio.get_running_loop().set_exception_handler(lambda *_: None)
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        ctx = client_context()
        sampler = asyncio.create_task(self.sampling())
        self.begin("baseline")
        await asyncio.sleep(self.plan.quiet)
        self.baseline = self.sample()
        idle, idle_tasks = await self.idle_phase(ctx)
        await self.slowloris_phase(idle)
        silent, silent_tasks = await self.silent_phase(ctx, idle)
        await self.release_phase(idle, silent)
        sampler.cancel()
        for task in idle_tasks + silent_tasks:
            task.cancel()
        await asyncio.gather(*idle_tasks, *silent_tasks, return_exceptions=True)

    async def idle_phase(self, ctx):
        phase = self.begin("idle")
        idle = Crowd()
        tasks = await open_crowd(ctx, idle, self.plan.idle, IDLE_ADDRESSES)
        await asyncio.sleep(1)
        rss, held = self.sample()[2], idle.held
        if held:
            self.idle_memory = ((rss - self.baseline[2]) / held, held)
        await asyncio.sleep(max(0.0, self.plan.hold - 1))
        phase.attackers = (f"{idle.opened} of {self.plan.idle} opened ({idle.refused} refused), "
                           f"{held} held 1 s after, {idle.held} after {self.plan.hold:g} s")
        self.reached["idle"] = idle.opened
        return idle, tasks

    async def slowloris_phase(self, idle):
        phase = self.begin("slowloris")
        connected, unavailable = await slowloris(self.plan.slowloris, self.plan.slow_seconds,
                                                 self.work)
        phase.attackers = (f"slowhttptest: at most {connected} of {self.plan.slowloris} connected;"
                           f" service unavailable to its probe {unavailable} s of "
                           f"{self.plan.slow_seconds}; idle still held: {idle.held}")
        self.reached["slowloris"] = connected

    async def silent_phase(self, ctx, idle):
        phase = self.begin("silent")
        silent = Crowd()
        tasks = await open_crowd(ctx, silent, self.plan.silent, [ATTACKER_ADDRESS],
                                 SILENT_REQUEST)
        await asyncio.sleep(self.plan.hold)
        phase.attackers = (f"{silent.opened} of {self.plan.silent} opened ({silent.refused} "
                           f"refused), {silent.answered} answered, {silent.held} held after "
                           f"{self.plan.hold:g} s; idle still held: {idle.held}")
        self.reached["silent"] = silent.opened
        return silent, tasks

    async def release_phase(self, *crowds):
        phase = self.begin("released")
        for crowd in crowds:
            crowd.release()
        while self.release_time is None and time.monotonic() - phase.start < CHECK_RELEASE_WITHIN:
            _, threads, _, fds = self.sample()
            if (fds <= self.baseline[3] + RELEASE_SLACK_FDS and
                    threads <= self.baseline[1] + RELEASE_SLACK_THREADS):
                self.release_time = time.monotonic() - phase.start
            await asyncio.sleep(0.1)
        await asyncio.sleep(max(0.0, phase.start + self.plan.settle - time.monotonic()))
        phase.end = self.sample()[0]


def percentile(sorted_values, share):
    return sorted_values[max(0, math.ceil(share * len(sorted_values)) - 1)]


def milliseconds(value, unit=""):
    return "fail" if value == math.inf else f"{value * 1000:.1f}{unit}"


ROW = "%-10s %6s %8s %8s %8s %7s  %-17s %-20s %-17s"


def phase_row(trial, phase, pings):
    """The phase's line of the table and its p99 (seconds, inf when over 1 % failed)."""
    mine = [p for p in pings if phase.start <= p.at < phase.end]
    times = sorted(math.inf if p.failed else p.seconds for p in mine) or [math.nan]
    first, inside, last = trial.window(phase)

    def before_most_after(column, scale=1, form="%d"):
        return "/".join(form % (v / scale)
                        for v in (first[column], max(s[column] for s in inside), last[column]))

    lines = [ROW % (phase.name, len(mine), milliseconds(percentile(times, 0.5)),
                    milliseconds(percentile(times, 0.99)), milliseconds(times[-1]),
                    sum(p.failed for p in mine), before_most_after(1),
                    before_most_after(2, 1024, "%.1f"), before_most_after(3))]
    if phase.attackers:
        lines.append(f"{'':10} {phase.attackers}")
    outcomes = sorted({p.outcome for p in mine if p.outcome != "ok"})
    if outcomes:
        lines.append(f"{'':10} ping failures: {', '.join(outcomes)}")
    return "\n".join(lines), percentile(times, 0.99)


def report(trial, pings):
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"service: {trial.service.program}, open-files limit {trial.service.files_limit()} "
          f"(soft, hard) once started; load average {load}")
    print(f"phone: GET /api/ping every {PING_EVERY * 1000:.0f} ms on a fresh TLS 1.3 connection "
          f"from {PHONE_ADDRESS}; a failed ping counts as infinitely slow; "
          f"b/max/a: at the phase's start, its most, at its end")
    print(ROW % ("phase", "pings", "p50_ms", "p99_ms", "max_ms", "failed", "threads b/max/a",
                 "RSS_MB b/max/a", "fds b/max/a"))
    worst = 0.0
    for phase in trial.phases:
        row, p99 = phase_row(trial, phase, pings)
        print(row)
        if phase.name != "baseline":
            worst = max(worst, p99)
    print()
    if trial.idle_memory:
        per, count = trial.idle_memory
        print(f"memory per idle connection: {per:.1f} kB ((RSS with {count} held - baseline) / "
              f"{count})  (goal: < 32 kB)")
    base, end = trial.baseline, trial.samples[-1]
    released = (f"{trial.release_time:.1f} s after the attackers closed"
                if trial.release_time is not None else
                f"NOT within {CHECK_RELEASE_WITHIN:g} s of the attackers closing")
    print(f"released: threads and descriptors back to the baseline {released}; at the end "
          f"threads {base[1]} -> {end[1]}, RSS {base[2] / 1024:.1f} -> {end[2] / 1024:.1f} MB, "
          f"fds {base[3]} -> {end[3]}")
    print(f"under attack: worst p99 {milliseconds(worst, ' ms')} (goal: < 100 ms), "
          f"at most {max(s[1] for s in trial.samples)} threads (baseline {base[1]})")


def faults_of(trial, pings):
    """What --check finds wrong; nothing when the phone stayed served."""
    faults = []
    failed = [p for p in pings if p.failed]
    if failed:
        faults.append(f"{len(failed)} of {len(pings)} pings failed or took over {PING_LIMIT:g} s"
                      f" ({', '.join(sorted({p.outcome for p in failed}))})")
    most = max(s[1] for s in trial.samples)
    if most > CHECK_MAX_THREADS:
        faults.append(f"the service ran {most} threads (bound: {CHECK_MAX_THREADS})")
    if trial.release_time is None:
        _, threads, _, fds = trial.samples[-1]
        faults.append(f"{CHECK_RELEASE_WITHIN:g} s after the attackers closed, the service still "
                      f"ran {threads} threads and held {fds} descriptors (at the start: "
                      f"{trial.baseline[1]} and {trial.baseline[3]})")
    if trial.reached["idle"] < trial.plan.idle or not all(trial.reached.values()):
        faults.append(f"the attack did not reach the service: connections {trial.reached}")
    if len(pings) < 10:
        faults.append(f"only {len(pings)} pings were made")
    return faults


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] and not check:
        die("usage: load_trial.py [--check]")
    plan = plan_for(check)
    enter_private_network(check)
    raise_own_file_limit(plan.idle + plan.slowloris + plan.silent + 256)
    program = os.environ.get("VIRE_UI_HARNESS",
                             os.path.join(ROOT, "build", "tests", "vire_ui_harness"))
    if not os.access(program, os.X_OK):
        die(f"no harness at {program} (build vire_ui_harness or set VIRE_UI_HARNESS)")

    work = tempfile.mkdtemp(prefix="vire-load.")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    service = pinger = None
    try:
        service = Service(program, work, int(os.environ.get("SERVICE_NOFILE", 1024)))
        if ping(client_context(), PING_REQUEST % service.token.encode()):
            die("the paired phone's first ping failed")
        stop = multiprocessing.Event()
        pings_path = os.path.join(work, "pings")
        pinger = multiprocessing.Process(target=phone, args=(service.token, pings_path, stop))
        pinger.start()
        trial = Trial(service, plan, work)
        asyncio.run(trial.run())
        stop.set()
        pinger.join()
        pings = read_pings(pings_path)
        report(trial, pings)
        faults = faults_of(trial, pings) if check else []
        for fault in faults:
            print(f"FAIL: {fault}")
        sys.exit(1 if faults else 0)
    finally:
        if pinger and pinger.is_alive():
            pinger.terminate()
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    main()
