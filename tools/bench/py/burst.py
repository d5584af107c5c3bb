"""A burst of new registrations at once: how close the hashing comes to its bound, the server
CPUs divided by the time of one bcrypt hash at cost 10 measured in the same run."""

from __future__ import annotations

import json
import statistics
import subprocess

import goals
from bcrypt_time import seconds_per_hash
from context import Run
from processes import pinned, tail
from registration import answer_kinds, body, empty_200s, new_registration, service_lines
from servers import service_metrics, start_service

WAIT_SECONDS = 20


def first_cpu(cpus: str) -> int:
    return int(cpus.split(",")[0].split("-")[0])


def run_section(run: Run) -> dict:
    s = run.settings
    stores = run.stores
    stores.fresh_database()
    work = run.directory("burst")
    service = start_service(s.binary, stores, work, run.children, s.server_cpus,
                            management=True)
    hash_before = seconds_per_hash(first_cpu(s.server_cpus), hashes=20)

    registrations = [new_registration("burst") for _ in range(s.burst)]
    bodies = work / "bodies"
    bodies.write_text("\n".join(body(r) for r in registrations) + "\n")
    result = json.loads(subprocess.run(
        pinned(s.client_cpus, [str(run.tool("loadgen")), "registrations", "-addr", service.addr,
                               "-bodies", str(bodies), "-pid", str(service.process.pid)]),
        check=True, capture_output=True, text=True).stdout)
    answers = result["registrations"]
    good = empty_200s(answers)
    # Each answer comes 20 s after its pre-user was written, so this is when the hashing of
    # each registration ended, counted from the first request.
    written = sorted(a["sent_s"] + a["answer_s"] - WAIT_SECONDS for a in good)
    with stores.client() as client:
        stored = client["Pelmora-shop"]["preusers"].count_documents({})
    if not written:
        raise RuntimeError(f"no registration of the burst was stored: {answer_kinds(answers)}\n"
                           f"{tail(service.log)}")
    # The machine's speed drifts on the scale of the burst, so the hash is timed on both sides
    # of it; the service's own timing of its hashes shows whether they ran slower than alone.
    hash_after = seconds_per_hash(first_cpu(s.server_cpus), hashes=20)
    hash_seconds = (hash_before + hash_after) / 2
    bound = s.server_cpu_count / hash_seconds
    metrics = service_metrics(service)
    service_hash_s = (metrics["account_bcrypt_duration_seconds_sum"] /
                      metrics["account_bcrypt_duration_seconds_count"])
    print(f"   bcrypt cost 10 (libxcrypt, one CPU): {hash_before * 1000:.1f} ms before the burst, "
          f"{hash_after * 1000:.1f} ms after; bound {s.server_cpu_count} CPUs / their mean = "
          f"{bound:.1f} hashes/s; the service's own hashes took {service_hash_s * 1000:.1f} ms "
          f"on average")
    rate = len(written) / written[-1]
    figures = {
        "registrations": s.burst,
        "answered_empty_200": len(good),
        "stored_preusers": stored,
        "bcrypt_ms": hash_seconds * 1000,
        "bcrypt_ms_before": hash_before * 1000,
        "bcrypt_ms_after": hash_after * 1000,
        "service_bcrypt_ms": service_hash_s * 1000,
        "first_written_s": written[0],
        "bound_per_s": bound,
        "hashes_per_s": rate,
        "ratio": rate / bound,
        "answers": answer_kinds(answers),
        "last_written_s": written[-1],
        "answer_s_median": statistics.median(a["answer_s"] for a in answers),
    }
    print(f"   answers: {figures['answers']}")
    print(f"   {len(good)} of {s.burst} answered an empty 200, {stored} pre-users stored; the "
          f"first pre-user written {written[0]:.2f} s and the last {written[-1]:.2f} s after the "
          f"first request")
    print(f"   {rate:.1f} hashes/s = {rate / bound:.2f} of the bound")
    goals.check(f"burst: at least 0.95 of CPUs / bcrypt time ({rate / bound:.2f})",
                rate >= 0.95 * bound)
    goals.check(f"burst: none lost ({len(good)} of {s.burst} stored and answered)",
                len(good) == s.burst == stored)
    run.children.stop(service.process)
    figures.update(service_lines(service.log))
    return figures
