"""What a server process holds, read from outside through /proc: descriptors, connected
sockets and resident memory, summed over the process and its children (nginx's workers)."""
import os
from dataclasses import dataclass

# /proc/net/tcp states of sockets that still belong to a connection: ESTABLISHED, CLOSE_WAIT.
ESTABLISHED, CLOSE_WAIT = "01", "08"


def family(pid):
    """The process and its direct children."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(c) for c in f.read().split()]
    except OSError:
        return [pid]


def _fd_links(pid):
    fd_dir = f"/proc/{pid}/fd"
    links = []
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return links
    for name in names:
        try:
            links.append(os.readlink(f"{fd_dir}/{name}"))
        except OSError:
            pass  # closed while we looked
    return links


def _socket_states():
    """Inode of every TCP socket on the machine to its state."""
    states = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                states[fields[9]] = fields[3]
    return states


def _rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    """Resident memory of the process and its children, in KiB."""
    return sum(_rss_kib(p) for p in family(pid))


@dataclass
class Figures:
    fds: int
    established: int
    close_wait: int
    rss_kib: int

    @property
    def connected(self):
        return self.established + self.close_wait


def read(pid):
    pids = family(pid)
    links = [link for p in pids for link in _fd_links(p)]
    states = _socket_states()
    held = [states.get(link[8:-1]) for link in links if link.startswith("socket:[")]
    return Figures(fds=len(links), established=held.count(ESTABLISHED),
                   close_wait=held.count(CLOSE_WAIT), rss_kib=sum(_rss_kib(p) for p in pids))


def listener(port):
    """The process that listens on the TCP port (the first one found), or None."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    for pid in sorted(int(name) for name in os.listdir("/proc") if name.isdigit()):
        if any(link[8:-1] in inodes for link in _fd_links(pid) if link.startswith("socket:[")):
            return pid
    return None
