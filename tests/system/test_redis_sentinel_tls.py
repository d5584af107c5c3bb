"""Sentinel-managed sets as production runs them: TLS on every port with certificates of a private
CA, an ACL user of the sentinels' own, and sentinels that drop their subscribers. The service
finds and follows the primary through `rediss-sentinel://`, is refused at start-up by a sentinel
whose certificate or user is wrong, and holds its subscription from start-up on without
hammering a sentinel that keeps closing it."""

from __future__ import annotations

import json
import re
import threading
import time

import pytest
import redis

import failover as f
import harness
import verification as v

SENTINEL_USER = ("watcher", "sentinel-secret")
# A check's store calls have 5 s each; the same bounds as the plain set's failover test.
CHECK_LIMIT = 5 + 5 + 2
FOLLOWED_WITHIN = 4


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return harness.Certificates(tmp_path_factory.mktemp("redis-ca"))


@pytest.fixture
def tls_sentinels(certificates):
    running = harness.SentinelSet(tls=certificates, sentinel_user=SENTINEL_USER)
    yield running
    running.stop()


def test_the_service_serves_through_tls_sentinels_and_follows_a_killed_primary(
        stores, tls_sentinels, start_service):
    sset = tls_sentinels
    assert sset.url.startswith("rediss-sentinel://")
    service = start_service("", harness.base_env(stores, REDIS_URI=sset.url))
    service.wait_ready()
    accounts = f.pending_accounts(stores, sset, 300)
    watcher = f.SwitchWatcher(sset, sset.sentinel_ports[-1])
    load = f.Load(service, accounts, checkers=3)
    try:
        time.sleep(1)
        killed = time.monotonic()
        sset.kill_node(0)
        switched = watcher.wait(45)
        assert switched is not None, "the sentinels did not fail over"
        assert sset.wait_named(sset.node_ports[1], 10), "the sentinels disagree"
        time.sleep(FOLLOWED_WITHIN + 2)
    finally:
        answers = load.stop()
        watcher.close()

    assert any(a.sent >= switched + FOLLOWED_WITHIN for a in answers)
    for a in answers:
        assert a.answered - a.sent < CHECK_LIMIT, a
        assert (a.status, a.body) in (f.WRONG_PASSCODE, f.INTERNAL_ERROR), a
        if a.answered < killed or a.sent >= switched + FOLLOWED_WITHIN:
            assert a.normal(), (a, switched - killed)
    new_primary = f"{harness.LOOPBACK}:{sset.node_ports[1]}"
    assert service.wait_for_line(harness.logger_line(
        re.escape(f"Redis primary is now {new_primary}")), 5, stream="stderr")
    # The attempts went to the new primary, over TLS with the client certificate.
    counted = sset.node(1).keys("otp-attempts:*")
    assert counted
    output = "\n".join(service.stderr_lines() + service.stdout_lines())
    assert SENTINEL_USER[1] not in output
    first = f.first_normal_after(answers, killed)
    print(f"\nTLS failover: +switch-master {switched - killed:.2f} s after the kill, first normal "
          f"answer {first.answered - killed:.2f} s after it; {f.tally(answers)}")


def refused_start(stores, start_service, url: str) -> harness.Service:
    service = start_service("", harness.base_env(stores, REDIS_URI=url))
    assert service.wait_exit(20) == 2, service.describe()
    return service


@pytest.mark.parametrize("case", ["certificate for another host", "wrong sentinel user"])
def test_a_sentinel_that_is_not_the_one_meant_stops_start_up(
        stores, certificates, start_service, case):
    if case == "certificate for another host":
        elsewhere = certificates.issue("elsewhere", ["DNS:elsewhere.test"])
        sset = harness.SentinelSet(sentinels=1, tls=certificates, sentinel_user=SENTINEL_USER,
                                   sentinel_certificate=elsewhere)
        url = sset.url
        cause = f"tls: handshake with {harness.LOOPBACK}: certificate verify failed " \
                "(SSL routines): IP address mismatch"
    else:
        sset = harness.SentinelSet(sentinels=1, tls=certificates, sentinel_user=SENTINEL_USER)
        url = sset.url_for(sentinel_user=("intruder", "not-the-password"))
        cause = "WRONGPASS"
    try:
        service = refused_start(stores, start_service, url)
    finally:
        sset.stop()
    first = service.stderr_lines()[0]
    print("\n" + first)
    sentinel = f"{harness.LOOPBACK}:{sset.sentinel_ports[0]}"
    assert first.startswith(f'panic: redis: no primary of "mymaster" from the sentinels '
                            f"{sentinel}: sentinel {sentinel}: {cause}"), first
    output = "\n".join(service.stderr_lines() + service.stdout_lines())
    assert SENTINEL_USER[1] not in output and "not-the-password" not in output


@pytest.mark.parametrize("option", ["ssl_ca_certs", "ssl_certfile", "ssl_keyfile"])
def test_an_unreadable_certificate_file_stops_start_up_naming_its_option(
        stores, certificates, start_service, tmp_path, option):
    missing = tmp_path / "missing.pem"
    files = {"ssl_ca_certs": certificates.ca, "ssl_certfile": certificates.loopback.cert,
             "ssl_keyfile": certificates.loopback.key}
    files[option] = missing
    query = "&".join(f"{name}={path}" for name, path in files.items())
    port = harness.free_port()
    url = f"rediss-sentinel://{harness.LOOPBACK}:{port}?{query}#mymaster"
    service = refused_start(stores, start_service, url)
    assert service.stderr_lines()[0] == (
        f'panic: redis: {option} "{missing}": cannot read: No such file or directory'
    ), service.describe()


def subscribed_clients(sset: harness.SentinelSet, port: int) -> int:
    clients = sset.sentinel(port).client_list()
    return sum(1 for c in clients if int(c.get("sub", 0)) > 0)


def test_the_watch_begins_at_start_up_and_follows_a_switch_over_by_its_announcement(
        stores, start_service):
    sset = harness.SentinelSet(sentinels=1)
    try:
        port = sset.sentinel_ports[0]
        service = start_service("", harness.base_env(stores, REDIS_URI=sset.url))
        service.wait_ready()
        # No request yet: the subscription is the service's own, made at start-up.
        deadline = time.monotonic() + 5
        while subscribed_clients(sset, port) == 0:
            assert time.monotonic() < deadline, "no subscription before the first request"
            time.sleep(0.05)
        # A switch-over with both nodes up: no command of the service fails on the way, so only
        # the announcement tells it.
        # On a loaded machine the sentinel may not know a replica in sync yet ("NOGOODSLAVE").
        deadline = time.monotonic() + 20
        while True:
            try:
                assert sset.sentinel(port).execute_command("SENTINEL", "FAILOVER", sset.MASTER)
                break
            except redis.ResponseError as refused:
                assert time.monotonic() < deadline, refused
                time.sleep(0.2)
        new_primary = f"{harness.LOOPBACK}:{sset.node_ports[1]}"
        assert service.wait_for_line(harness.logger_line(
            re.escape(f"Redis primary is now {new_primary}")), 30, stream="stderr"), \
            service.describe()
        # And its commands go to the new primary.
        body = json.dumps(harness.registration_body())
        answer = harness.request(service.port, "POST", "/account/register", v.JSON_HEADERS, body)
        assert answer.status == 200, answer
    finally:
        sset.stop()


def test_a_sentinel_that_kills_its_subscribers_is_asked_again_after_growing_pauses(
        stores, start_service):
    sset = harness.SentinelSet(sentinels=1)
    try:
        port = sset.sentinel_ports[0]
        management = harness.free_port()
        service = start_service("", harness.base_env(
            stores, REDIS_URI=sset.url, MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{management}"))
        service.wait_ready()
        admin = sset.sentinel(port)
        deadline = time.monotonic() + 5
        while subscribed_clients(sset, port) == 0:
            assert time.monotonic() < deadline, "no subscription"
            time.sleep(0.05)
        accounts = f.pending_accounts(stores, sset, 100)
        # The test's own client keeps one connection, so that every other one is the service's.
        before = int(admin.info("stats")["total_connections_received"])
        load = f.Load(service, accounts, checkers=2, pause=0.1)
        stop = threading.Event()
        kills = []

        def kill_subscribers():
            while not stop.wait(0.5):
                kills.append(admin.execute_command("CLIENT", "KILL", "TYPE", "pubsub"))

        killer = threading.Thread(target=kill_subscribers, daemon=True)
        killer.start()
        time.sleep(10)
        stop.set()
        killer.join()
        opened = int(admin.info("stats")["total_connections_received"]) - before
        answers = load.stop()
    finally:
        sset.stop()
    assert sum(kills) >= 2, kills  # the subscription was there to be killed, again and again
    assert 2 <= opened <= 15, opened
    assert answers and all(a.normal() for a in answers), f.tally(answers)
    reconnects = harness.metric(management, "account_redis_sentinel_reconnects_total")
    assert reconnects >= 2
    print(f"\nsubscribers killed every 0.5 s: {opened} connections to the sentinel in 10 s, "
          f"{reconnects:.0f} reconnects counted")
