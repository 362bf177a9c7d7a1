"""Stress run: the built service and nginx, one after the other on the same cores, through
scenarios of real client behaviour. Each scenario prints one PASS or FAIL line with the figures
of both servers; the verdict is the service's, measured from outside:

- the process lives;
- once the clients are gone, its descriptors and its connected sockets (established or
  CLOSE_WAIT) are back at the start figure within 5 s, and its resident memory within 16 MiB
  of the start figure within 10 s;
- no probe request is lost, and the scenario's own check holds.

    python3 bench/load/stress [keepalive|vanish|trickle|exhaustion|malformed|pipelining|
                               symbol-unread|idle-large-target|tasks-ping|tasks-unread]...

Environment: SERVER_PORT (default 18180; nginx takes the next one), LUMARIS_BIN (default
build/release/src/lumaris). Loopback only; every wait is bounded; two to three minutes in all.
"""
import asyncio
import concurrent.futures
import multiprocessing
import os
import resource
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass

import proc
import scenarios
import servers
from clients import FAILURES, Probe, abort, connect, ping, p99_ms
from scenarios import Outcome

KEEPALIVE_CONNS, KEEPALIVE_PROBES = 10000, 30
LOW_NOFILE = 64
MIB = 1024


@dataclass
class Setup:
    binary: str
    port: int
    server_cpus: str
    all_cpus: str
    nofile: int
    pool: concurrent.futures.Executor
    work: str


async def in_workers(setup, fn, *args):
    return await asyncio.get_running_loop().run_in_executor(setup.pool, fn, *args)


def combined(outcomes):
    out = Outcome()
    for o in outcomes:
        out.add(o)
    return out


async def with_probe(port, load):
    """Runs the load while a probe pings, for a second at least so that a server that stops
    serving shows; the probe's requests and latencies join the load's outcome."""
    probe = Probe(port)
    out, _ = await asyncio.gather(load, asyncio.sleep(1))
    latencies, lost = await probe.stop()
    return out.add(Outcome(requests=len(latencies) + lost, lost=lost, latencies=latencies))


# --- the scenarios as the main process drives them ------------------------------------------

async def keepalive(setup, port):
    procs = 4
    shares = [KEEPALIVE_CONNS // procs + (i < KEEPALIVE_CONNS % procs) for i in range(procs)]
    out = combined(await asyncio.gather(*(in_workers(setup, scenarios.keepalive, port, n, KEEPALIVE_PROBES)
                                          for n in shares)))
    out.notes = f"{KEEPALIVE_CONNS} connections x {KEEPALIVE_PROBES} probes"
    return out


async def vanish(setup, port):
    return await with_probe(port, in_workers(setup, scenarios.vanish, port, 2000))


async def trickle(setup, port):
    async def tricklers():
        out = combined(await asyncio.gather(*(in_workers(setup, scenarios.trickle, port, 250, 8)
                                              for _ in range(2))))
        out.notes = f"{out.requests - out.lost}/{out.requests} trickled requests answered"
        return out
    return await with_probe(port, tricklers())


async def exhaustion(setup, port):
    answered = await in_workers(setup, scenarios.burst, port, 200, 2)
    # The clients have gone: how long until a new one is served.
    start = time.perf_counter()
    conn = None
    try:
        async with asyncio.timeout(5):
            conn = await connect(port)
            await ping(*conn)
        waited = time.perf_counter() - start
    except FAILURES:
        waited = None
    finally:
        abort(conn)
    out = Outcome(requests=1, lost=int(waited is None), latencies=[waited] if waited else [],
                  notes=f"limit {LOW_NOFILE}: {answered}/200 of the burst answered, /ping "
                        + (f"served again after {waited * 1000:.0f} ms" if waited else "not served in 5 s"))
    if waited and waited > 0.2:
        out.faults.append("/ping not served within 0.2 s of the clients leaving")
    return out


async def malformed(setup, port):
    return await with_probe(port, in_workers(setup, scenarios.malformed, port, 5))


async def pipelining(setup, port):
    return await with_probe(port, in_workers(setup, scenarios.pipelining, port, 100, 300))


async def unread_symbol(setup, server):
    return await in_workers(setup, scenarios.unread_symbol, server.port, server.pid, 20)


async def idle_after_large_target(setup, server):
    return await in_workers(setup, scenarios.idle_after_large_target, server.port, server.pid, 50)


async def tasks_ping(setup, port):
    return await in_workers(setup, scenarios.tasks_under_load, port, 32, 4)


async def tasks_unread(setup, server):
    return await in_workers(setup, scenarios.tasks_unread, server.port, server.pid, 10, 1 << 20)


@dataclass
class Scenario:
    name: str
    driver: object
    nofile: int = 0          # the server's soft descriptor limit; 0: the run's
    cold: bool = False       # the start figure is taken right after start, with no warm-up
    all_cores: bool = False  # the server runs on every core of the run, as a user starts it
    given_server: bool = False  # the driver takes the server, to read what it holds under load
    ours_only: bool = False  # routes or limits nginx has no counterpart of: it is not run


SCENARIOS = [
    Scenario("keepalive", keepalive),
    Scenario("vanish", vanish),
    Scenario("trickle", trickle),
    # A low limit bites at start-up when the server has many workers to set up.
    Scenario("exhaustion", exhaustion, nofile=LOW_NOFILE, cold=True, all_cores=True),
    Scenario("malformed", malformed),
    Scenario("pipelining", pipelining),
    Scenario("symbol-unread", unread_symbol, given_server=True, ours_only=True),
    Scenario("idle-large-target", idle_after_large_target, given_server=True, ours_only=True),
    Scenario("tasks-ping", tasks_ping),
    Scenario("tasks-unread", tasks_unread, given_server=True, ours_only=True),
]


# --- one server through one scenario --------------------------------------------------------

async def warm(port):
    """One request per connection on more connections than workers, so that start-up costs
    are in the start figure."""
    conns = [await connect(port) for _ in range(64)]
    for conn in conns:
        await ping(*conn)
    for _, writer in conns:
        writer.close()
    await asyncio.sleep(0.5)


async def settle(server, before):
    """Waits up to 10 s for the figures to come back; returns the last figures and the seconds
    until descriptors and sockets, and memory, were back (None: not in time)."""
    start = time.monotonic()
    fds_back = rss_back = None
    while True:
        now = server.figures()
        elapsed = time.monotonic() - start
        if fds_back is None and now.fds <= before.fds and now.connected <= before.connected:
            fds_back = elapsed
        if rss_back is None and now.rss_kib <= before.rss_kib + 16 * MIB:
            rss_back = elapsed
        if (fds_back is not None and rss_back is not None) or elapsed >= 10:
            return now, fds_back, rss_back
        await asyncio.sleep(0.1)


def start(setup, who, scn):
    nofile = scn.nofile or setup.nofile
    cpus = setup.all_cpus if scn.all_cores else setup.server_cpus
    if who == "lumaris":
        return servers.start_lumaris(setup.binary, setup.port, setup.work, cpus, nofile)
    workers = len(cpus.split(","))
    return servers.start_nginx(setup.port + 1, setup.work, cpus, nofile, workers)


async def run(setup, who, scn):
    """One server through one scenario; returns its figures and the faults seen."""
    try:
        server = start(setup, who, scn)
    except RuntimeError as e:
        return "did not start", [f"did not start: {e}"]
    try:
        before = server.figures()
        try:
            if not scn.cold:
                await warm(server.port)
                before = server.figures()
            out = await scn.driver(setup, server if scn.given_server else server.port)
        except FAILURES as e:
            out = Outcome(faults=[f"the clients could not go on: {e!r}"])
        alive = server.alive()
        after, fds_back, rss_back = await settle(server, before) if alive else (None, None, None)
    finally:
        server.stop()
    faults = list(out.faults)
    if not alive:
        faults.insert(0, f"the process ended (status {server.process.returncode}): {server.last_words()}")
    else:
        if fds_back is None or fds_back > 5:
            faults.append("descriptors or connections not back within 5 s")
        if rss_back is None:
            faults.append("memory not back within 16 MiB in 10 s")
    if out.lost:
        faults.append(f"requests lost: {out.lost}")
    p99 = f"{p99_ms(out.latencies):.1f} ms" if out.latencies else "-"
    if alive:
        held = (f"fd {before.fds}->{after.fds}, conn {before.connected}->{after.connected} "
                f"(CLOSE_WAIT {after.close_wait}), rss {before.rss_kib / MIB:.1f}->{after.rss_kib / MIB:.1f} MiB")
    else:
        held = f"fd {before.fds}->ended, rss {before.rss_kib / MIB:.1f}->ended"
    figures = f"lost {out.lost}/{out.requests} p99 {p99}, {held}" + (f", {out.notes}" if out.notes else "")
    return figures, faults


async def scenario(setup, scn):
    ours, our_faults = await run(setup, "lumaris", scn)
    theirs, their_faults = ("not run", []) if scn.ours_only else await run(setup, "nginx", scn)
    verdict = "FAIL" if our_faults else "PASS"
    why = f"  | lumaris: {'; '.join(our_faults)}" if our_faults else ""
    why += f"  | nginx: {'; '.join(their_faults)}" if their_faults else ""
    print(f"{scn.name:<11} {verdict}  lumaris {ours}  || nginx {theirs}{why}", flush=True)
    return not our_faults


def descriptor_limit():
    """Raises the soft descriptor limit to what the keep-alive scenario needs, within the hard
    limit; returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = KEEPALIVE_CONNS + 1024
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return max(want, soft)


async def main(names, setup):
    passed = 0
    for scn in SCENARIOS:
        if scn.name not in names:
            continue
        if scn.name == "keepalive" and setup.nofile < KEEPALIVE_CONNS + 64:
            print(f"{scn.name:<11} SKIP  the hard descriptor limit allows {setup.nofile}, "
                  f"{KEEPALIVE_CONNS} connections need more", flush=True)
            continue
        passed += await scenario(setup, scn)
    return passed


if __name__ == "__main__":
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
    known = [s.name for s in SCENARIOS]
    names = sys.argv[1:] or known
    for name in names:
        if name not in known:
            sys.exit(f"bench/load/stress: unknown scenario {name} ({', '.join(known)})")
    binary = os.environ.get("LUMARIS_BIN", "build/release/src/lumaris")
    for tool in ("nginx", "taskset", "prlimit"):
        if not shutil.which(tool):
            sys.exit(f"bench/load/stress: {tool} is missing (scripts/install-deps)")
    if not os.access(binary, os.X_OK):
        sys.exit(f"bench/load/stress: {binary} is not built (make build)")

    # Half the cores for the server, the other half for the clients, as the load benchmark does.
    all_cpus = sorted(os.sched_getaffinity(0))
    half = max(len(all_cpus) // 2, 1)
    server_cpus, client_cpus = all_cpus[:half], all_cpus[half:] or all_cpus
    os.sched_setaffinity(0, client_cpus)
    nofile = descriptor_limit()
    work = tempfile.mkdtemp(prefix="lumaris-stress.")
    print(f"stress: server cores {','.join(map(str, server_cpus))}, client cores "
          f"{','.join(map(str, client_cpus))}, descriptor limit {nofile}", flush=True)
    started = time.monotonic()
    try:
        with concurrent.futures.ProcessPoolExecutor(
                max_workers=4, mp_context=multiprocessing.get_context("spawn")) as pool:
            setup = Setup(binary=binary, port=int(os.environ.get("SERVER_PORT", "18180")),
                          server_cpus=",".join(map(str, server_cpus)),
                          all_cpus=",".join(map(str, all_cpus)),
                          nofile=nofile, pool=pool, work=work)
            passed = asyncio.run(main(names, setup))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ran = len(names)
    print(f"stress: {passed} of {ran} scenarios passed in {time.monotonic() - started:.0f} s")
    sys.exit(0 if passed == ran else 1)
