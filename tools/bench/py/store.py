"""The load benchmarks' store on its own: lookup and update times by "email" at 1,000, 10,000
and 100,000 pre-users, the plan PostgreSQL uses for the lookup, and the same lookup without
the index for comparison."""

from __future__ import annotations

import random
import statistics
import time

from context import Run
from registration import insert_in_batches, new_registration, preusers

SIZES = (1_000, 10_000, 100_000)
LOOKUPS = 300
UNINDEXED_LOOKUPS = 30


def plan_nodes(plan: dict) -> list[str]:
    """The node types and index names of a PostgreSQL plan, outermost first."""
    node = plan["Node Type"] + (f" on {plan['Index Name']}" if "Index Name" in plan else "")
    return [node] + [n for child in plan.get("Plans", []) for n in plan_nodes(child)]


def timed_ms(calls) -> dict[str, float]:
    times = []
    for call in calls:
        started = time.perf_counter()
        call()
        times.append((time.perf_counter() - started) * 1000)
    times.sort()
    return {"median_ms": statistics.median(times), "p99_ms": times[int(0.99 * (len(times) - 1))]}


def measure(collection, database, emails: list[str], lookups: int) -> dict:
    picked = random.sample(emails, lookups)
    figures = {
        "find": timed_ms(lambda e=e: collection.find_one({"email": e}) for e in picked),
        "update": timed_ms(lambda e=e: collection.update_one(
            {"email": e}, {"$inc": {"verify_sent_count": 1}}) for e in picked),
    }
    explained = database.command("explain", {"find": "preusers",
                                             "filter": {"email": picked[0]}})
    figures["pushdown"] = explained.get("filterPushdown")
    figures["plan"] = plan_nodes(explained["queryPlanner"]["Plan"])
    return figures


def report(label: str, figures: dict) -> None:
    print(f"   {label}: find {figures['find']['median_ms']:.2f} ms median, "
          f"{figures['find']['p99_ms']:.2f} ms p99; update {figures['update']['median_ms']:.2f} "
          f"ms median, {figures['update']['p99_ms']:.2f} ms p99; filter pushed down: "
          f"{figures['pushdown']}; plan: {' > '.join(figures['plan'])}", flush=True)


def run_section(run: Run) -> dict:
    stores = run.stores
    stores.fresh_database()
    figures = {}
    emails: list[str] = []
    with stores.client() as client:
        database = client["Pelmora-shop"]
        collection = database["preusers"]
        for size in SIZES:
            registrations = [new_registration("store") for _ in range(size - len(emails))]
            started = time.monotonic()
            insert_in_batches(collection, preusers(registrations))
            inserted = time.monotonic() - started
            emails += [r["email"] for r in registrations]
            stores.analyze("preusers")
            figures[size] = measure(collection, database, emails, LOOKUPS)
            figures[size]["insert_s"] = inserted
            report(f"{size:>7,} pre-users ({len(registrations):,} inserted in {inserted:.1f} s)",
                   figures[size])
        stores.drop_lookup_index("preusers")
        stores.analyze("preusers")
        figures["without lookup index"] = measure(collection, database, emails,
                                                  UNINDEXED_LOOKUPS)
        report(f"{SIZES[-1]:>7,} pre-users, lookup index dropped", figures["without lookup index"])
        stores.create_lookup_index("preusers")
    return figures
