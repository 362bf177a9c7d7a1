"""Loopback HTTP/1.1 clients of the stress run: a response reader, the /ping probe that counts
lost requests and measures latency, and the latency figures."""
import asyncio
import socket
import struct
import time

HOST = "127.0.0.1"
PING = b"GET /ping HTTP/1.1\r\nHost: stress\r\n\r\n"

# What a failed exchange raises: a closed or reset connection, a cut or garbled answer, a timeout.
FAILURES = (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError,
            IndexError, TimeoutError)


async def read_response(reader):
    """Reads one response; returns (status, body). Raises on a cut or malformed answer."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip().lower()
    if b"content-length" in headers:
        return status, await reader.readexactly(int(headers[b"content-length"]))
    if headers.get(b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass  # trailer fields
                return status, body
            body += (await reader.readexactly(size + 2))[:-2]
    return status, await reader.read()


async def connect(port):
    reader, writer = await asyncio.open_connection(HOST, port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


async def ping(reader, writer):
    """One /ping on an open connection; returns its latency in seconds, or raises."""
    start = time.perf_counter()
    writer.write(PING)
    status, body = await read_response(reader)
    if status != 200 or body != b".":
        raise ValueError(f"/ping answered {status} {body[:40]!r}")
    return time.perf_counter() - start


def abort(conn):
    """Drops a (reader, writer) connection at once, if there is one."""
    if conn:
        conn[1].transport.abort()


def reset(writer):
    """Ends the connection with a reset instead of a FIN."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class Probe:
    """Pings on one keep-alive connection every interval until stopped; a request that fails or
    takes longer than the timeout is lost, and the next one goes on a new connection."""

    def __init__(self, port, interval=0.02, timeout=2.0):
        self.port, self.interval, self.timeout = port, interval, timeout
        self.latencies, self.lost = [], 0
        self._stop = asyncio.Event()
        self._task = asyncio.create_task(self._run())

    async def _run(self):
        conn = None
        while not self._stop.is_set():
            try:
                async with asyncio.timeout(self.timeout):
                    if conn is None:
                        conn = await connect(self.port)
                    self.latencies.append(await ping(*conn))
            except FAILURES:
                self.lost += 1
                abort(conn)
                conn = None
            try:
                await asyncio.wait_for(self._stop.wait(), self.interval)
            except TimeoutError:
                pass
        if conn:
            conn[1].close()

    async def stop(self):
        self._stop.set()
        await self._task
        return self.latencies, self.lost


def p99_ms(latencies):
    ordered = sorted(latencies)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000
