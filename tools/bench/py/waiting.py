"""Ten thousand repeat registrations waiting at once against the indexed store: every answer
within 20.5 s of its own request, the service's threads constant and its resident memory
bounded.

Every accepted registration hashes its password before its wait, and two CPUs hash about 35 a
second, so ten thousand hashing registrations would queue for minutes, not wait at once. These
repeats carry a password with a zero byte instead: it passes validation, the pre-user is looked
up through the index as for any repeat, the hasher refuses it at once, and the registration
waits its 20 s and is answered 400 "InvalidInput" ["Password"]. The burst section measures the
hashing."""

from __future__ import annotations

import http.client
import json
import statistics
import subprocess

import goals
from context import Run, cpu_count
from launchers import LOOPBACK
from processes import pinned, status_value
from registration import (answer_kinds, body, insert_in_batches, new_registration, preusers,
                          service_lines)
from servers import start_service

ANSWER_LIMIT_SECONDS = 20.5
WAIT_SECONDS = 20
REFUSED_PASSWORD = "Passw0rd!\u0000x"
RSS_LIMIT_KIB = 256 * 1024
# Connections from each loopback source address: ten thousand customers come from many
# addresses, and the service's cap of connections per address (1,024 by default) is kept.
CONNECTIONS_PER_SOURCE = 200


def warm_up(run: Run, port: int) -> None:
    """One registration refused at once for an existing user: it passes both stores and the
    store pool, so that the thread count before the load includes them."""
    existing = new_registration("warm")
    with run.stores.client() as client:
        client["Pelmora-shop"]["users"].insert_one(
            {"username": existing["username"], "email": existing["email"], "active": True})
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
    conn.request("POST", "/account/register", body=body(existing),
                 headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    if response.status != 400:
        raise RuntimeError(f"the warm-up registration was answered {response.status}")


def refused_after_wait(answers: list[dict]) -> list[dict]:
    """The answers of a refused password given after the wait: 400 "InvalidInput"."""
    return [a for a in answers
            if a["status"] == 400 and a["answer_s"] >= WAIT_SECONDS and not a.get("error")
            and "InvalidInput" in a.get("body_start", "")]


def run_section(run: Run) -> dict:
    s = run.settings
    stores = run.stores
    stores.fresh_database()
    work = run.directory("waiting")
    registrations = [new_registration("wait") for _ in range(s.waiting)]
    with stores.client() as client:
        insert_in_batches(client["Pelmora-shop"]["preusers"], preusers(registrations))
    for r in registrations:
        r["password"] = r["confirm_password"] = REFUSED_PASSWORD
    stores.analyze("preusers")
    service = start_service(s.binary, stores, work, run.children, s.server_cpus)
    warm_up(run, service.port)
    pid = service.process.pid
    bodies = work / "bodies"
    bodies.write_text("\n".join(body(r) for r in registrations) + "\n")
    print(f"   {s.waiting} pre-users stored; sending one repeat registration for each at "
          f"{s.waiting_rate:.0f}/s, {CONNECTIONS_PER_SOURCE} connections from each loopback "
          f"address", flush=True)
    store_before = stores.cpu_seconds()
    result = json.loads(subprocess.run(
        pinned(s.client_cpus, [str(run.tool("loadgen")), "registrations", "-addr", service.addr,
                               "-bodies", str(bodies), "-rate", str(s.waiting_rate),
                               "-per-source", str(CONNECTIONS_PER_SOURCE), "-pid", str(pid)]),
        check=True, capture_output=True, text=True).stdout)
    store_used = {name: used - store_before[name]
                  for name, used in stores.cpu_seconds().items()}
    threads_after = status_value(pid, "Threads")
    rss_after = status_value(pid, "VmRSS")

    answers = result["registrations"]
    good = refused_after_wait(answers)
    in_time = [a for a in good if a["answer_s"] <= ANSWER_LIMIT_SECONDS]
    statuses = answer_kinds(answers)
    times = sorted(a["answer_s"] for a in answers)
    samples = result["samples"]
    last_sent = max(a["sent_s"] for a in answers)
    first_answered = min(a["sent_s"] + a["answer_s"] for a in answers)
    with stores.client() as client:
        changed = client["Pelmora-shop"]["preusers"].count_documents({"verify_sent_count": 2})
    figures = {
        "registrations": s.waiting,
        "answers": statuses,
        "refused_after_wait_within_limit": len(in_time),
        "sending_s": last_sent,
        "all_waiting_at_once": last_sent < first_answered,
        "answer_s": {"min": times[0], "median": statistics.median(times),
                     "p99": times[int(0.99 * (len(times) - 1))], "max": times[-1]},
        "threads": {"before": result["before"]["threads"],
                    "min": min(x["threads"] for x in samples),
                    "max": max(x["threads"] for x in samples), "after": threads_after},
        "rss_kib": {"before": result["before"]["rss_kib"],
                    "max": max(x["rss_kib"] for x in samples), "after": rss_after},
        "preusers_changed": changed,
        "store_cpu_s": store_used,
    }
    print(f"   sent in {last_sent:.2f} s (connections opened in {result['connect_s']:.2f} s); "
          f"all waiting at once: {figures['all_waiting_at_once']}")
    print(f"   answers: {statuses}; 400 \"InvalidInput\" after the wait and within "
          f"{ANSWER_LIMIT_SECONDS} s of its own request: {len(in_time)} of {s.waiting}")
    a = figures["answer_s"]
    print(f"   answer time min / median / p99 / max: {a['min']:.3f} / {a['median']:.3f} / "
          f"{a['p99']:.3f} / {a['max']:.3f} s")
    t, m = figures["threads"], figures["rss_kib"]
    print(f"   threads before {t['before']}, during {t['min']}-{t['max']} "
          f"({len(samples)} samples), after {t['after']}")
    print(f"   resident memory before {m['before'] / 1024:.1f} MB, peak {m['max'] / 1024:.1f} "
          f"MB (limit {RSS_LIMIT_KIB / 1024:.0f} MB), after {m['after'] / 1024:.1f} MB")
    print(f"   pre-users changed (none should be): {changed} of {s.waiting}")
    span = max(a["sent_s"] + a["answer_s"] for a in answers)
    print("   store CPU during the run (" + ", ".join(
        f"{name} {used:.1f} s" for name, used in store_used.items()) + f") over {span:.1f} s "
          f"on {cpu_count(s.store_cpus)} store CPUs")
    goals.check(f"waiting: every one answered after its wait, within {ANSWER_LIMIT_SECONDS} s of "
                f"its own request, all waiting at once ({len(in_time)} of {s.waiting})",
                len(in_time) == s.waiting and figures["all_waiting_at_once"] and changed == 0)
    goals.check(f"waiting: threads constant ({t['before']}, {t['min']}-{t['max']}, "
                f"{t['after']})", t["before"] == t["min"] == t["max"] == t["after"])
    goals.check(f"waiting: resident memory under 256 MB (peak {m['max'] / 1024:.1f} MB)",
                max(m["max"], m["after"]) < RSS_LIMIT_KIB)
    run.children.stop(service.process)
    figures.update(service_lines(service.log))
    return figures
