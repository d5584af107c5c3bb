"""What every benchmark section shares: settings read from the environment once, the run's
temporary directory, its child processes and, started on first use, its stores."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from processes import Children
from stores import Stores


def cpu_count(cpus: str) -> int:
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


@dataclass(frozen=True)
class Settings:
    binary: Path
    server_cpus: str
    client_cpus: str
    store_cpus: str
    wrk_threads: int
    connections: int
    rounds: int
    round_seconds: int
    paced_rate: float
    paced_rounds: int
    paced_seconds: int
    burst: int
    waiting: int
    waiting_rate: float
    mongo_uri_options: str

    @staticmethod
    def from_environment(repo: Path) -> "Settings":
        env = os.environ.get
        return Settings(
            binary=Path(env("ACCT_BINARY", str(repo / "build/account-service"))).resolve(),
            server_cpus=env("BENCH_SERVER_CPUS", "0,1"),
            client_cpus=env("BENCH_CLIENT_CPUS", "2-5"),
            store_cpus=env("BENCH_STORE_CPUS", "6-14"),
            wrk_threads=int(env("BENCH_WRK_THREADS", "4")),
            connections=int(env("BENCH_CONNECTIONS", "64")),
            rounds=int(env("BENCH_ROUNDS", "5")),
            round_seconds=int(env("BENCH_ROUND_SECONDS", "8")),
            paced_rate=float(env("BENCH_PACED_RATE", "14500")),
            paced_rounds=int(env("BENCH_PACED_ROUNDS", "5")),
            paced_seconds=int(env("BENCH_PACED_SECONDS", "8")),
            burst=int(env("BENCH_BURST", "200")),
            waiting=int(env("BENCH_WAITING", "10000")),
            waiting_rate=float(env("BENCH_WAITING_RATE", "1000")),
            mongo_uri_options=env("BENCH_MONGO_URI_OPTIONS", "?readConcernLevel=local"),
        )

    @property
    def server_cpu_count(self) -> int:
        return cpu_count(self.server_cpus)


class Run:
    def __init__(self, repo: Path, work: Path, settings: Settings, tools: Path) -> None:
        self.repo, self.work, self.settings, self.tools = repo, work, settings, tools
        self.children = Children()
        self._stores: Stores | None = None
        self._dirs = 0

    def directory(self, name: str) -> Path:
        """A fresh directory for one section's files."""
        self._dirs += 1
        path = self.work / f"{self._dirs:02d}-{name}"
        path.mkdir()
        return path

    @property
    def stores(self) -> Stores:
        if self._stores is None:
            self._stores = Stores(self.directory("stores"), self.children,
                                  self.settings.store_cpus)
            self._stores.start()
        return self._stores

    def tool(self, name: str) -> Path:
        return self.tools / name

    def close(self) -> None:
        self.children.stop_all()
        if self._stores is not None:
            self._stores.stop_postgres()


def build_tools(repo: Path, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run(["go", "build", "-o", str(out) + "/", "./cmd/..."],
                   cwd=repo / "tools/bench/go", check=True)
