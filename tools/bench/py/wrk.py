"""Runs wrk with one of the request scripts and reads the figures that lua/report.lua prints."""

from __future__ import annotations

import subprocess
from pathlib import Path

from launchers import LOOPBACK
from processes import pinned

LUA = Path(__file__).resolve().parent.parent / "lua"


def script(name: str, work: Path) -> Path:
    """The request script with the report appended, as wrk reads one file."""
    combined = work / f"wrk-{name}"
    if not combined.exists():
        combined.write_text((LUA / name).read_text() + (LUA / "report.lua").read_text())
    return combined


def run(name: str, port: int, work: Path, cpus: str, threads: int, connections: int,
        seconds: int, args: tuple[str, ...] = ()) -> dict[str, float]:
    argv = pinned(cpus, ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                         "--latency", "-s", str(script(name, work)),
                         f"http://{LOOPBACK}:{port}", *(("--", *args) if args else ())])
    output = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        if line.startswith("RESULT "):
            return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    raise RuntimeError(f"wrk printed no RESULT line:\n{output}")


def socket_errors(result: dict[str, float]) -> int:
    return int(sum(result[k] for k in ("connect_errors", "read_errors", "write_errors",
                                       "timeouts")))
