"""How the system tests and the benchmarks start their servers: free loopback ports, the wait
for a process to listen on one, and the command lines of the Redis server and of the
MongoDB-compatible server (FerretDB), whose backend each caller chooses.

Everything listens on 127.0.0.1 only.
"""

from __future__ import annotations

import os
import random
import socket
import subprocess
import time
from pathlib import Path

LOOPBACK = "127.0.0.1"
REPO = Path(__file__).resolve().parents[2]
FERRETDB = REPO / ".local" / "bin" / "ferretdb"

# Below the system's range of ports for outgoing connections (32768-60999 by default), so that
# no client socket of a test, a service or a store takes a port between its choice and its bind.
FREE_PORTS = range(20000, 32768)


def free_port() -> int:
    """A loopback TCP port that nothing is bound to at the moment of the call."""
    while True:
        port = random.choice(FREE_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
            return port


def listens_on(pid: int, port: int) -> bool:
    """Whether the process holds a socket listening on the TCP port (Linux's socket tables)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address, remote address, state ("0A" is LISTEN), ..., inode
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


def came_up(process: subprocess.Popen, port: int, timeout: float = 30) -> bool:
    """Whether the process, and not one that took the port first, comes to listen on the port
    within the time; False as soon as it ends. A port taken between its choice and the
    process's bind makes the process end, and its caller start it again on another port."""
    deadline = time.monotonic() + timeout
    while not listens_on(process.pid, port):
        if process.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def redis_server(directory: Path, listen: list[str], *extra: str) -> list[str]:
    """The command line of a Redis server on loopback that keeps nothing on disk and stays in
    the foreground: `listen` names its port (["--port", N], or TLS arguments), `extra` adds
    further options."""
    return ["redis-server", "--bind", LOOPBACK, *listen, "--dir", str(directory), "--save", "",
            "--appendonly", "no", "--daemonize", "no", "--protected-mode", "yes", *extra]


def ferretdb(state: Path, port: int, backend: list[str], *extra: str) -> list[str]:
    """The command line of a FerretDB on the loopback port, its state in `state`, on the
    storage that `backend` chooses (its --handler and the handler's location), quiet but for
    errors; `extra` adds further options."""
    return [str(FERRETDB), "--telemetry=disable", *backend, f"--state-dir={state}",
            f"--listen-addr={LOOPBACK}:{port}", "--debug-addr=-", "--log-level=error", *extra]
