"""Redis as a sentinel-managed set: the service and the issuer find the primary through the
sentinels, and the service follows a failover under load without a restart."""

from __future__ import annotations

import json
import re
import time

import pytest

import failover as f
import harness
import verification as v
from verification import assert_json_answer

# A registration answers after its 20-second wait; a passcode check's store calls have 5 s each.
REGISTRATION_LIMIT = 20 + 2 + 5
CHECK_LIMIT = 5 + 5 + 2


@pytest.fixture
def sentinels():
    running = harness.SentinelSet()
    yield running
    running.stop()


def check(service: harness.Service, otp: str, account: v.Account) -> harness.Response:
    body = json.dumps({"otp": otp, "email": account.email, "uuid": account.uuid})
    return harness.request(service.port, "POST", v.OTP_PATH, v.JSON_HEADERS, body)


def attempts(sset: harness.SentinelSet, account: v.Account, counter: int) -> int:
    value = sset.node(sset.primary_index()).get(f"otp-attempts:{account.email}:{counter}")
    return int(value) if value is not None else 0


def test_the_service_follows_a_failover_under_load(stores, sentinels, start_service):
    management = harness.free_port()
    env = harness.base_env(stores, REDIS_URI=sentinels.url,
                           MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{management}")
    service = start_service("", env)
    service.wait_ready()
    assert harness.request(management, "GET", "/health/ready").status == 200

    # A record the issuer writes through the sentinels, one wrong attempt on it, replicated.
    issued_for = v.pending(stores)
    issued = v.issue(stores, "--email", issued_for.email, "--uuid", issued_for.uuid,
                     env={"REDIS_URI": sentinels.url})
    wrong = "000000" if issued.otp != "000000" else "111111"
    assert_json_answer(check(service, wrong, issued_for), 400, v.OTP_NOT_MATCH)
    assert attempts(sentinels, issued_for, issued.counter) == 1

    accounts = f.pending_accounts(stores, sentinels, 1000)
    watcher = f.SwitchWatcher(sentinels, sentinels.sentinel_ports[-1])
    load = f.Load(service, accounts, checkers=3, registrations_every=0.25)
    try:
        time.sleep(1)
        killed = time.monotonic()
        sentinels.kill_node(0)
        switched = watcher.wait(45)
        assert switched is not None, "the sentinels did not fail over"
        assert sentinels.wait_named(sentinels.node_ports[1], 10), "the sentinels disagree"
        time.sleep(3)
        # The former primary comes back, and the sentinels make it a replica of the new one.
        sentinels.start_node_again(0)
        back = time.monotonic()
        deadline = back + 45
        while not (sentinels.node_info(0, "replication").get("role") == "slave"
                   and sentinels.node_info(0, "replication").get("master_link_status") == "up"):
            assert time.monotonic() < deadline, "the former primary did not become a replica"
            time.sleep(0.1)
        time.sleep(1)
    finally:
        answers = load.stop()
        watcher.close()

    checks = [a for a in answers if a.kind == "check"]
    registrations = [a for a in answers if a.kind == "registration"]
    assert checks and registrations
    for a in checks:
        assert a.answered - a.sent < CHECK_LIMIT, a
        assert (a.status, a.body) in (f.WRONG_PASSCODE, f.INTERNAL_ERROR), a
    for a in registrations:
        assert a.answered - a.sent < REGISTRATION_LIMIT, a
        assert a.status in (200, 500), a
    # Normal before the kill, and from shortly after the switch on, the former primary's return
    # included. The service follows within 2 s on a quiet machine (tools/bench/py/
    # redis_failover.py measures it); the bound leaves room for a loaded 2-CPU one. There a
    # registration's MongoDB lookup may also run out its 2-s deadline, which has nothing to do
    # with Redis: such a 500 must come after that deadline, with the service's line naming
    # MongoDB, and no more of them than of those lines.
    mongo_failures = v.registration_mongo_failures(service)
    at_mongo = []
    for a in answers:
        if a.answered < killed or a.sent >= switched + 4:
            if a.kind == "registration" and a.status == 500 and a.answered - a.sent >= 2:
                at_mongo.append(a)
                continue
            assert a.normal(), (a, switched - killed)
    assert len(at_mongo) <= mongo_failures, (at_mongo, service.describe())
    assert any(a.sent >= back for a in checks)
    # Every registration answered 200 is stored.
    stored = [a.email for a in registrations if a.status == 200]
    with stores.mongo_client() as client:
        found = {d["email"] for d in client[v.DB]["preusers"].find({"email": {"$in": stored}})}
    assert set(stored) == found

    # The issuer's record still verifies, and its attempt count goes on at the new primary.
    assert_json_answer(check(service, wrong, issued_for), 400, v.OTP_NOT_MATCH)
    assert attempts(sentinels, issued_for, issued.counter) == 2
    assert_json_answer(check(service, issued.otp, issued_for), 200, v.SUCCESS)
    assert attempts(sentinels, issued_for, issued.counter) == 3

    assert service.running()
    assert harness.request(management, "GET", "/health/ready").status == 200
    assert harness.metric(management, "account_redis_failovers_total") == 1
    new_primary = f"{harness.LOOPBACK}:{sentinels.node_ports[1]}"
    assert service.wait_for_line(harness.logger_line(
        re.escape(f"Redis primary is now {new_primary}")), 5, stream="stderr")
    first = f.first_normal_after(answers, killed)
    print(f"\nfailover: +switch-master {switched - killed:.2f} s after the kill, first normal "
          f"answer {first.answered - killed:.2f} s after it; {f.tally(answers)}")


def test_the_issuer_writes_through_the_sentinels(stores, sentinels):
    account = v.pending(stores)
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--counter", "9",
                     env={"REDIS_URI": sentinels.url})
    record = json.loads(sentinels.node(0).get("otp:" + account.email))
    assert record["counter"] == issued.counter == 9


def test_sentinels_that_all_refuse_stop_start_up_as_a_refused_redis_does(stores, start_service):
    ports = [harness.free_port(), harness.free_port()]
    url = f"redis-sentinel://:secret@{harness.LOOPBACK}:{ports[0]},{harness.LOOPBACK}:{ports[1]}" \
          "?sentinel_password=other#mymaster"
    service = start_service("", harness.base_env(stores, REDIS_URI=url))
    assert service.wait_exit(20) == 2, service.describe()
    first = service.stderr_lines()[0]
    sentinels = ", ".join(f"{harness.LOOPBACK}:{port}" for port in ports)
    assert first.startswith(f'panic: redis: no primary of "mymaster" from the sentinels '
                            f"{sentinels}: sentinel {harness.LOOPBACK}:{ports[0]}: "), first
    assert "connection refused" in first
    assert "secret" not in "\n".join(service.stderr_lines() + service.stdout_lines())
    assert service.stdout_lines() == ["MongoDB is ready"]
