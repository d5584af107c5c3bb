"""Failovers of a sentinel-managed Redis under a steady load of passcode checks: for each one,
the seconds from the SIGKILL of the primary to its "+switch-master" and to the service's first
normal answer, and the answers seen meanwhile.

Run from the checkout, after a release build:
    .local/venv/bin/python tools/bench/py/redis_failover.py [FAILOVERS]   (default 5)

Everything runs on loopback: a MongoDB-compatible server, a primary, its replica and three
sentinels (down after 1 s) of the system tests' harness, and build/account-service. Between two
failovers the killed node is started again and waited for until the sentinels count it as a
healthy replica, so that every failover has a replica to promote.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "system"))

import failover as f  # noqa: E402
import harness  # noqa: E402

ACCOUNTS_PER_FAILOVER = 400
SETTLE_SECONDS = 3


def healthy_replica(sset: harness.SentinelSet, index: int) -> bool:
    """Whether the node has its primary's data and every sentinel knows it as a replica that is
    up."""
    if sset.node_info(index, "replication").get("master_link_status") != "up":
        return False
    port = sset.node_ports[index]
    for sentinel_port in sset.sentinel_ports:
        replicas = sset.sentinel(sentinel_port).sentinel_slaves(sset.MASTER)
        if not any(r["port"] == port and r["is_slave"] and not r["is_sdown"]
                   and not r["is_disconnected"] for r in replicas):
            return False
    return True


def one_failover(stores: harness.Stores, sset: harness.SentinelSet,
                 service: harness.Service) -> dict:
    accounts = f.pending_accounts(stores, sset, ACCOUNTS_PER_FAILOVER)
    victim = sset.primary_index()
    watcher = f.SwitchWatcher(sset, sset.sentinel_ports[0])
    load = f.Load(service, accounts, checkers=3)
    try:
        time.sleep(1)
        killed = time.monotonic()
        sset.kill_node(victim)
        switched = watcher.wait(60)
        if switched is None:
            raise RuntimeError("the sentinels did not fail over")
        time.sleep(SETTLE_SECONDS)
    finally:
        answers = load.stop()
        watcher.close()
    first = f.first_normal_after(answers, killed)
    during = [a for a in answers if a.answered >= killed and (first is None or a.sent < first.sent)]
    sset.start_node_again(victim)
    deadline = time.monotonic() + 90
    while not healthy_replica(sset, victim):
        if time.monotonic() > deadline:
            raise RuntimeError("the killed node did not come back as a healthy replica")
        time.sleep(0.2)
    return {
        "switch_master_after_kill_s": round(switched - killed, 3),
        "first_normal_answer_after_kill_s": round(first.answered - killed, 3) if first else None,
        "answers_until_first_normal": f.tally(during),
        "answers": f.tally(answers),
    }


def main() -> None:
    failovers = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    stores = harness.Stores()
    sset = harness.SentinelSet(down_after=1)
    service = None
    try:
        service = harness.Service("", harness.base_env(stores, REDIS_URI=sset.url))
        service.wait_ready()
        results = []
        for number in range(1, failovers + 1):
            result = one_failover(stores, sset, service)
            results.append(result)
            print(f"failover {number}: +switch-master {result['switch_master_after_kill_s']} s, "
                  f"first normal answer {result['first_normal_answer_after_kill_s']} s after the "
                  f"kill; until then {result['answers_until_first_normal']}; in all "
                  f"{result['answers']}", flush=True)
        print(json.dumps(results, indent=2))
    finally:
        if service is not None:
            service.stop()
        sset.stop()
        stores.stop()


if __name__ == "__main__":
    main()
