"""Child processes of a benchmark run: started pinned to CPUs with their output in a log file,
stopped at the end, and read through /proc (CPU time, threads, resident memory). Ports and the
wait for a listener are the system tests' (launchers.py)."""

from __future__ import annotations

import os
import re
import signal
import subprocess
from pathlib import Path

from launchers import came_up

TICKS = os.sysconf("SC_CLK_TCK")

def pinned(cpus: str, argv: list[str]) -> list[str]:
    return ["taskset", "-c", cpus, *argv]


class Children:
    """Every process a run starts; stop() ends them in reverse order of starting."""

    def __init__(self) -> None:
        self._started: list[subprocess.Popen] = []

    def start(self, argv: list[str], log: Path, **kwargs) -> subprocess.Popen:
        with open(log, "wb") as out:
            process = subprocess.Popen(
                argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kwargs
            )
        self._started.append(process)
        return process

    def stop(self, process: subprocess.Popen) -> None:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if process in self._started:
            self._started.remove(process)

    def stop_all(self) -> None:
        for process in reversed(list(self._started)):
            self.stop(process)


def wait_port(port: int, process: subprocess.Popen, log: Path) -> None:
    """Waits for the process to listen on the port; a process that ends first or does not
    listen in time fails the run with the end of its log."""
    if not came_up(process, port):
        raise RuntimeError(f"{process.args} did not listen on port {port} (status "
                           f"{process.poll()}):\n{tail(log)}")


def tail(path: Path, lines: int = 20) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def line_kinds(path: Path, top: int = 10) -> list[tuple[str, int]]:
    """The most frequent lines of a log, with digits blanked so that counts and times group."""
    kinds: dict[str, int] = {}
    for line in path.read_text(errors="replace").splitlines():
        key = re.sub(r"[0-9]+", "#", line)[:100]
        kinds[key] = kinds.get(key, 0) + 1
    return sorted(kinds.items(), key=lambda kv: -kv[1])[:top]


def cpu_seconds(pids: list[int]) -> float:
    """User plus system CPU time of the given processes (all their threads), in seconds."""
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def status_value(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key} for process {pid}")


def children_of(pid: int) -> list[int]:
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(p) for p in (task / "children").read_text().split()]
    return found
