"""The client side of each stress scenario. A scenario's load runs in worker processes (so that
the /ping probe in the main process measures the server, not a busy client loop) and returns an
Outcome: the requests that had to be answered, how many were lost, their latencies, its own
figures and the faults it saw itself. Every wait is bounded."""
import asyncio
import os
import random
import socket
import time
from dataclasses import dataclass, field

import proc
from clients import FAILURES, HOST, PING, abort, connect, ping, read_response, reset


@dataclass
class Outcome:
    requests: int = 0
    lost: int = 0
    latencies: list = field(default_factory=list)
    notes: str = ""
    faults: list = field(default_factory=list)

    def add(self, other):
        self.requests += other.requests
        self.lost += other.lost
        self.latencies += other.latencies
        self.faults += other.faults
        return self


async def _close_all(conns):
    for _, writer in conns:
        writer.close()
    await asyncio.gather(*(w.wait_closed() for _, w in conns), return_exceptions=True)


# --- keep-alive: many connections, each probing once a second --------------------------------

async def _keepalive(port, count, probes):
    out = Outcome(requests=count * probes)
    deadline = time.monotonic() + probes + 15
    gate = asyncio.Semaphore(64)
    conns = []

    async def one():
        async with gate:
            try:
                conn = await asyncio.wait_for(connect(port), 5)
            except FAILURES:
                conn = None
        next_at = time.monotonic() + random.random()
        for _ in range(probes):
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))
            next_at += 1.0
            try:
                async with asyncio.timeout(max(0.0, min(5.0, deadline - time.monotonic()))):
                    if conn is None:
                        conn = await connect(port)
                    out.latencies.append(await ping(*conn))
            except FAILURES:
                out.lost += 1
                abort(conn)
                conn = None
        if conn:
            conns.append(conn)

    await asyncio.gather(*(one() for _ in range(count)))
    await _close_all(conns)
    return out


def keepalive(port, count, probes):
    return asyncio.run(_keepalive(port, count, probes))


# --- clients that vanish mid-request and mid-answer ------------------------------------------

_CUT_BODY = (b"POST /nosuch HTTP/1.1\r\nHost: stress\r\nContent-Type: text/html\r\n"
             b"Content-Length: 100000\r\n\r\n0123456789")
_PIPELINED = PING * 1000
# What is sent, and how the client leaves: "fin" half-closes at once and then waits for the
# server to end the stream; "close" and "reset" leave at once, or once the answer has begun.
VANISH = [
    ("request+FIN", PING, "fin", False),
    ("partial line+FIN", b"GET /pi", "fin", False),
    ("cut body+FIN", _CUT_BODY, "fin", False),
    ("close mid-request", b"GET /nosuch HTTP/1.1\r\nHost: str", "close", False),
    ("reset mid-request", b"GET /nosuch HTTP/1.1\r\nHost: str", "reset", False),
    ("reset after request", PING, "reset", False),
    ("close mid-answer", _PIPELINED, "close", True),
    ("reset mid-answer", _PIPELINED, "reset", True),
]


async def _vanish_one(port, data, how, mid_answer):
    """Returns False for a half-closing client whose connection the server kept open for 3 s."""
    conn = None
    try:
        async with asyncio.timeout(3):
            conn = await connect(port)
            reader, writer = conn
            writer.write(data)
            if how == "fin":
                writer.write_eof()
                while await reader.read(65536):
                    pass
                writer.close()
                return True
            if mid_answer:
                await reader.readexactly(4096)
            if how == "reset":
                reset(writer)
            else:
                writer.close()
            return True
    except TimeoutError:
        abort(conn)
        return how != "fin"
    except FAILURES:
        abort(conn)  # a reset or a cut answer: the connection has ended all the same
        return True


async def _vanish(port, count):
    gate = asyncio.Semaphore(250)
    kinds = [VANISH[i % len(VANISH)] for i in range(count)]

    async def one(kind):
        async with gate:
            return kind[0], await _vanish_one(port, *kind[1:])

    results = await asyncio.gather(*(one(k) for k in kinds))
    held = {}
    for name, ended in results:
        if not ended:
            held[name] = held.get(name, 0) + 1
    half_closers = sum(1 for k in kinds if k[2] == "fin")
    out = Outcome(notes=f"{count} clients, {sum(held.values())}/{half_closers} half-closed "
                        f"not ended within 3 s")
    if held:
        out.faults.append("half-closed clients left open: " +
                          ", ".join(f"{n} {c}" for n, c in held.items()))
    return out


def vanish(port, count):
    return asyncio.run(_vanish(port, count))


# --- clients trickling their header block byte by byte --------------------------------------

async def _trickle_one(port, data, pause):
    conn = None
    try:
        conn = await asyncio.wait_for(connect(port), 5)
        await asyncio.sleep(random.random() * pause)
        for i in range(len(data)):
            conn[1].write(data[i:i + 1])
            await asyncio.sleep(pause)
        await asyncio.wait_for(read_response(conn[0]), 5)
        conn[1].close()
        return True
    except FAILURES:
        abort(conn)
        return False


async def _trickle(port, count, seconds):
    data = b"GET /ping HTTP/1.1\r\nHost: stress\r\nX-Trickle: " + b"t" * 160 + b"\r\n\r\n"
    pause = seconds / len(data)
    answered = sum(await asyncio.gather(*(_trickle_one(port, data, pause) for _ in range(count))))
    return Outcome(requests=count, lost=count - answered)


def trickle(port, count, seconds):
    return asyncio.run(_trickle(port, count, seconds))


# --- a burst beyond the descriptor limit -----------------------------------------------------

async def _burst(port, count, hold):
    async def one():
        try:
            conn = await asyncio.wait_for(connect(port), hold)
        except FAILURES:
            return False, None
        try:
            await asyncio.wait_for(ping(*conn), hold)
            return True, conn
        except FAILURES:
            return False, conn

    results = await asyncio.gather(*(one() for _ in range(count)))
    await _close_all([conn for _, conn in results if conn])
    return sum(ok for ok, _ in results)


def burst(port, count, hold):
    return asyncio.run(_burst(port, count, hold))


# --- malformed requests ---------------------------------------------------------------------

def _post(headers, body=b""):
    return b"POST /nosuch HTTP/1.1\r\nHost: s\r\nContent-Type: text/html\r\n" + headers + b"\r\n" + body


MALFORMED = [
    ("garbage line", b"HELLO\r\n\r\n"),
    ("TLS hello", bytes.fromhex("16030100a5010000a10303") + bytes(32)),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    ("unknown version", b"GET / HTTP/9.9\r\nHost: s\r\n\r\n"),
    ("lower-case version", b"GET / http/1.1\r\nHost: s\r\n\r\n"),
    ("no version", b"GET /\r\n\r\n"),
    ("empty method", b" / HTTP/1.1\r\nHost: s\r\n\r\n"),
    ("space in target", b"GET /a b HTTP/1.1\r\nHost: s\r\n\r\n"),
    ("control byte in target", b"GET /a\x01b HTTP/1.1\r\nHost: s\r\n\r\n"),
    ("NUL in header", b"GET / HTTP/1.1\r\nHost: s\r\nX: a\x00b\r\n\r\n"),
    ("header without colon", b"GET / HTTP/1.1\r\nHost: s\r\nNoColon\r\n\r\n"),
    ("space before colon", b"GET / HTTP/1.1\r\nHost : s\r\n\r\n"),
    ("folded header", b"GET / HTTP/1.1\r\nHost: s\r\nX: a\r\n b\r\n\r\n"),
    ("bare CR", b"GET / HTTP/1.1\rHost: s\r\n\r\n"),
    ("LF line ends", b"GET /ping HTTP/1.1\nHost: s\n\n"),
    ("Content-Length not a number", _post(b"Content-Length: abc\r\n")),
    ("negative Content-Length", _post(b"Content-Length: -1\r\n")),
    ("huge Content-Length", _post(b"Content-Length: 99999999999999999999999\r\n")),
    ("two Content-Lengths", _post(b"Content-Length: 1\r\nContent-Length: 2\r\n", b"ab")),
    ("Content-Length and chunked", _post(b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                                         b"0\r\n\r\n")),
    ("unknown transfer coding", _post(b"Transfer-Encoding: gzip\r\n", b"abc")),
    ("bad chunk size", _post(b"Transfer-Encoding: chunked\r\n", b"zz\r\nabc\r\n0\r\n\r\n")),
    ("huge chunk size", _post(b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffffffff\r\n")),
    ("chunk without its CRLF", _post(b"Transfer-Encoding: chunked\r\n", b"3\r\nabcX\r\n0\r\n\r\n")),
    ("control byte in chunk extension", _post(b"Transfer-Encoding: chunked\r\n",
                                              b'3;a="x\ny"\r\nabc\r\n0\r\n\r\n')),
    ("HTTP/1.0 chunked keep-alive", b"POST /nosuch HTTP/1.0\r\nContent-Type: text/html\r\n"
                                    b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"3\r\nabc\r\n0\r\n\r\n"),
    ("header block over 1 MiB", b"GET / HTTP/1.1\r\nHost: s\r\nX: " + b"x" * (2 << 20) + b"\r\n\r\n"),
    ("target over 1 MiB", b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\r\nHost: s\r\n\r\n"),
    ("300k header lines", b"GET / HTTP/1.1\r\nHost: s\r\n" + b"a:\r\n" * 300000 + b"\r\n"),
]


async def _malformed_one(port, data):
    """'answered', 'closed' (an end of stream or a reset before any answer) or 'hung'."""
    conn = None
    try:
        async with asyncio.timeout(3):
            conn = await connect(port)
            conn[1].write(data)
            try:
                first = await conn[0].read(5)
            except OSError:
                first = b""
            return "answered" if first.startswith(b"HTTP/") else "closed"
    except TimeoutError:
        return "hung"
    except FAILURES:
        return "closed"
    finally:
        abort(conn)


async def _malformed(port, copies):
    cases = [case for case in MALFORMED for _ in range(copies)]
    results = await asyncio.gather(*(_malformed_one(port, data) for _, data in cases))
    hung = sorted({name for (name, _), r in zip(cases, results) if r == "hung"})
    out = Outcome(notes=f"{len(MALFORMED)} kinds x{copies}: {results.count('answered')} answered, "
                        f"{results.count('closed')} closed, {results.count('hung')} hung")
    if hung:
        out.faults.append("no answer and no close within 3 s: " + ", ".join(hung))
    return out


def malformed(port, copies):
    return asyncio.run(_malformed(port, copies))


# --- pipelining ----------------------------------------------------------------------------

_PIPELINE = [
    (b"GET /ping HTTP/1.1\r\nHost: s\r\n\r\n", 200),
    (b"GET /nosuch HTTP/1.1\r\nHost: s\r\n\r\n", 404),
    (_post(b"Content-Length: 5\r\n", b"hello"), 404),
]


async def _pipeline_one(port, count):
    """The answers that came in order; the last counts only if the server then ended the
    stream, as its "Connection: close" asked."""
    kinds = [_PIPELINE[i % len(_PIPELINE)] for i in range(count - 1)]
    kinds.append((b"GET /ping HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n", 200))
    answered, ended = 0, False
    conn = None
    try:
        async with asyncio.timeout(10):
            conn = await connect(port)
            conn[1].write(b"".join(data for data, _ in kinds))
            for _, status in kinds:
                got, _ = await read_response(conn[0])
                if got != status:
                    break
                answered += 1
            ended = await conn[0].read(1) == b""
    except FAILURES:
        pass
    finally:
        abort(conn)
    return answered - (answered == len(kinds) and not ended)


async def _pipelining(port, conns, count):
    in_order = sum(await asyncio.gather(*(_pipeline_one(port, count) for _ in range(conns))))
    total = conns * count
    return Outcome(requests=total, lost=total - in_order,
                   notes=f"{in_order}/{total} pipelined answers in order")


def pipelining(port, conns, count):
    return asyncio.run(_pipelining(port, conns, count))


# --- memory held for clients: unread answers, idle connections after a large request --------

MIB_BYTES = 1 << 20


def _text_range(pid):
    """Start and end of the server binary's executable mapping, from its /proc maps."""
    exe = os.readlink(f"/proc/{pid}/exe")
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[1].startswith("r-x") and fields[5] == exe:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                return start, end
    raise ValueError("no executable mapping of the server binary")


def symbol_query(pid, size):
    """About size bytes of code addresses of the running server, joined by "+"."""
    start, end = _text_range(pid)
    words, length, at = [], 0, start
    while length < size:
        word = hex(at)
        words.append(word)
        length += len(word) + 1
        at = start + (at - start + 61) % (end - start)
    return "+".join(words)


async def _settled_rss(pid, seconds):
    """The server's resident memory once it holds still for 2 s (or after seconds), in KiB."""
    deadline = time.monotonic() + seconds
    last = proc.rss_kib(pid)
    steady = 0
    while time.monotonic() < deadline and steady < 4:
        await asyncio.sleep(0.5)
        now = proc.rss_kib(pid)
        steady = steady + 1 if abs(now - last) < 1024 else 0
        last = now
    return last


async def _open_unread(port, request, rcvbuf):
    """A connection that sends its request and never reads the answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
    reader, writer = await asyncio.open_connection(sock=sock)
    writer.write(request)
    await writer.drain()
    return reader, writer


async def _unread_symbol(port, pid, count):
    query = symbol_query(pid, MIB_BYTES - 1024)
    request = f"GET /profiler/pprof/symbol?{query} HTTP/1.1\r\nHost: stress\r\n\r\n".encode()
    before = proc.rss_kib(pid)
    conns = []
    try:
        async with asyncio.timeout(30):
            for _ in range(count):
                conns.append(await _open_unread(port, request, 4096))
            held = await _settled_rss(pid, 20)
    finally:
        for conn in conns:
            abort(conn)
    grown = (held - before) / 1024
    out = Outcome(notes=f"{count} unread 1 MiB look-ups: rss {before / 1024:.1f} MiB before, "
                        f"{held / 1024:.1f} MiB with them (+{grown:.1f} MiB)")
    if grown > 64:
        out.faults.append(f"+{grown:.1f} MiB for {count} unread look-ups (at most +64 MiB)")
    return out


def unread_symbol(port, pid, count):
    return asyncio.run(_unread_symbol(port, pid, count))


# A large target answered by a 404 and by a redirect that sends it back in its Location.
_LARGE_TARGETS = [(b"/nosuch?", 404), (b"/profiler/pprof?", 301)]


async def _large_target_request(port, kind, target_bytes):
    path, expected = _LARGE_TARGETS[kind % len(_LARGE_TARGETS)]
    conn = await asyncio.open_connection(HOST, port, limit=4 * MIB_BYTES)
    target = path + b"a" * (target_bytes - len(path))
    conn[1].write(b"GET " + target + b" HTTP/1.1\r\nHost: stress\r\n\r\n")
    status, _ = await read_response(conn[0])
    if status != expected:
        raise ValueError(f"a large target answered {status}, not {expected}")
    return conn


async def _idle_after_large_target(port, pid, count):
    target = MIB_BYTES - 64
    async with asyncio.timeout(60):
        # Once on more connections than workers first, so that what a worker keeps for its
        # largest request so far (log record, buffers) is in the start figure.
        await _close_all([await _large_target_request(port, i, target) for i in range(16)])
        before = await _settled_rss(pid, 10)
        conns = [await _large_target_request(port, i, target) for i in range(count)]
        try:
            held = await _settled_rss(pid, 10)
        finally:
            await _close_all(conns)
    per_conn = (held - before) / count
    out = Outcome(requests=count,
                  notes=f"{count} idle after a 1 MiB target (404 or redirect): {per_conn:.0f} KiB "
                        f"per connection (rss {before / 1024:.1f} -> {held / 1024:.1f} MiB)")
    if per_conn > 64:
        out.faults.append(f"{per_conn:.0f} KiB per idle connection (at most 64)")
    return out


def idle_after_large_target(port, pid, count):
    return asyncio.run(_idle_after_large_target(port, pid, count))


# --- the tasks profile while the service serves ---------------------------------------------

_TASKS_FORMS = [b"/profiler/pprof/tasks", b"/profiler/pprof/tasks?debug=1",
                b"/profiler/pprof/tasks?debug=2", b"/profiler/pprof/tasks?seconds=1"]


async def _get(port, target):
    """One GET on a connection of its own; returns its duration in seconds, or raises."""
    conn = None
    try:
        start = time.perf_counter()
        conn = await connect(port)
        conn[1].write(b"GET " + target + b" HTTP/1.1\r\nHost: stress\r\nConnection: close\r\n\r\n")
        await read_response(conn[0])
        return time.perf_counter() - start
    finally:
        abort(conn)


async def _tasks_under_load(port, conns, seconds):
    """Keep-alive /ping connections on every worker, each pinging in turn, while tasks requests of
    every form run three at a time; the worst /ping is the figure."""
    out = Outcome()
    stop = time.monotonic() + seconds
    running = asyncio.Event()
    taken = []

    async def pinger():
        try:
            conn = await asyncio.wait_for(connect(port), 5)
        except FAILURES:
            out.lost += 1
            return
        await running.wait()
        while time.monotonic() < stop:
            out.requests += 1
            try:
                out.latencies.append(await asyncio.wait_for(ping(*conn), 5))
            except FAILURES:
                out.lost += 1
                abort(conn)
                return
            await asyncio.sleep(0.005)
        conn[1].close()

    async def asker(i):
        await running.wait()
        while time.monotonic() < stop:
            target = _TASKS_FORMS[i % len(_TASKS_FORMS)]
            i += 1
            try:
                taken.append(await asyncio.wait_for(_get(port, target), 15))
            except FAILURES:
                out.faults.append(f"{target.decode()} not answered")
                return

    tasks = [asyncio.create_task(pinger()) for _ in range(conns)]
    tasks += [asyncio.create_task(asker(i)) for i in range(3)]
    await asyncio.sleep(0.5)  # every connection open before the clock starts
    running.set()
    await asyncio.gather(*tasks)
    worst = max(out.latencies, default=0) * 1000
    out.notes = (f"worst /ping {worst:.1f} ms with tasks requests running ({len(taken)} tasks requests, "
                 f"slowest {max(taken, default=0):.2f} s)")
    if worst > 50:
        out.faults.append(f"a /ping waited {worst:.1f} ms (limit 50 ms)")
    return out


def tasks_under_load(port, conns, seconds):
    return asyncio.run(_tasks_under_load(port, conns, seconds))


async def _tasks_unread(port, pid, unread, target_bytes):
    """Four delta requests with large targets pending, then unread tasks?debug=2 answers: the
    service's resident memory before them, with them, and after they closed."""
    big = (b"GET /profiler/pprof/tasks?seconds=60&pad=" + b"p" * target_bytes +
           b" HTTP/1.1\r\nHost: stress\r\n\r\n")
    pending = [await asyncio.wait_for(connect(port), 5) for _ in range(4)]
    for _, writer in pending:
        writer.write(big)
    await asyncio.sleep(1.5)
    before = proc.rss_kib(pid)
    dump = b"GET /profiler/pprof/tasks?debug=2 HTTP/1.1\r\nHost: stress\r\n\r\n"
    readers = [await asyncio.wait_for(_open_unread(port, dump, 4096), 5) for _ in range(unread)]
    await asyncio.sleep(3)
    held = proc.rss_kib(pid)
    for conn in readers:
        abort(conn)
    await asyncio.sleep(3)
    after = proc.rss_kib(pid)
    for conn in pending:
        abort(conn)
    out = Outcome(notes=f"rss with 4 pending {target_bytes // 1024} KiB-target deltas {before / 1024:.1f} MiB, "
                        f"with {unread} unread tasks?debug=2 {held / 1024:.1f} MiB "
                        f"(+{(held - before) / 1024:.1f}), after they closed {after / 1024:.1f} MiB")
    if held - before > 32 * 1024:
        out.faults.append(f"{unread} unread answers held +{(held - before) / 1024:.1f} MiB (limit 32 MiB)")
    if after - before > 4 * 1024:
        out.faults.append(f"memory not back after they closed (+{(after - before) / 1024:.1f} MiB)")
    return out


def tasks_unread(port, pid, unread, target_bytes):
    return asyncio.run(_tasks_unread(port, pid, unread, target_bytes))
