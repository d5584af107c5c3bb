"""Runs the benchmark sections named on the command line (all of them when none is named) and
prints each section's figures, the machine and how long each section took."""

from __future__ import annotations

import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The stores, ports and the service's configuration are the system tests' (launchers.py,
# harness.py).
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "system"))

import abuse  # noqa: E402
import burst  # noqa: E402
import frontend  # noqa: E402
import goals  # noqa: E402
import passcode  # noqa: E402
import store  # noqa: E402
import waiting  # noqa: E402
from context import Run, Settings, build_tools  # noqa: E402

SECTIONS = {
    "frontend": frontend.run_section,
    "passcode": passcode.run_section,
    "burst": burst.run_section,
    "waiting": waiting.run_section,
    "store": store.run_section,
    "abuse": abuse.run_section,
}


def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), "unknown")
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo")
                  if line.startswith("MemTotal"))
    load = os.getloadavg()
    return (f"nproc {os.cpu_count()}, {model}, {memory / 1048576:.1f} GiB RAM, "
            f"{platform.system()} {platform.release()}, load average at start "
            f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


def versions() -> str:
    def first_line(argv: list[str]) -> str:
        done = subprocess.run(argv, capture_output=True, text=True)
        return (done.stdout or done.stderr).strip().splitlines()[0]

    return "; ".join([
        first_line(["wrk", "-v"]).split(" [")[0],
        first_line(["nginx", "-v"]),
        first_line(["go", "version"]),
        first_line(["redis-server", "--version"]).split(" sha=")[0],
        first_line(["/usr/lib/postgresql/15/bin/postgres", "--version"]),
    ])


def main(argv: list[str]) -> int:
    unknown = [name for name in argv if name not in SECTIONS]
    if unknown:
        print(f"unknown section {unknown}; sections: {' '.join(SECTIONS)}", file=sys.stderr)
        return 2
    names = argv or list(SECTIONS)
    repo = Path(__file__).resolve().parents[3]
    settings = Settings.from_environment(repo)
    if not settings.binary.is_file():
        print(f"no service binary at {settings.binary} (set ACCT_BINARY or build it: cmake -S . "
              "-B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DACCT_TESTS=OFF && ninja -C build "
              "account-service)", file=sys.stderr)
        return 2
    tools = Path(os.environ.get("BENCH_TOOLS_DIR", repo / "build-bench"))
    build_tools(repo, tools)
    print(f"== machine: {machine()}")
    print(f"== {versions()}")
    print(f"== binary {settings.binary}; server CPUs {settings.server_cpus}, load generator "
          f"CPUs {settings.client_cpus}, store CPUs {settings.store_cpus}")

    work = Path(tempfile.mkdtemp(prefix="acct-bench."))
    # The stores' and nginx's unprivileged accounts reach their directories through this one.
    os.chmod(work, 0o755)
    run = Run(repo, work, settings, tools)
    # A stop request ends the run through the clean-up below, which stops every child.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    figures, timings = {}, {}
    try:
        for name in names:
            print(f"\n== {name}", flush=True)
            started = time.monotonic()
            figures[name] = SECTIONS[name](run)
            timings[name] = time.monotonic() - started
            print(f"== {name} took {timings[name]:.0f} s", flush=True)
    finally:
        run.close()
    summary = work.parent / f"{work.name}.json"
    results = {"figures": figures, "seconds": timings, "goals": goals.summary()}
    summary.write_text(json.dumps(results, indent=1, default=str))
    if goals.summary():
        print("\n== goals")
        for text, met in goals.summary():
            print(f"   {'met   ' if met else 'MISSED'} {text}")
    print("\n== sections took: " + ", ".join(f"{n} {t:.0f} s" for n, t in timings.items()))
    print(f"== figures written to {summary}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
