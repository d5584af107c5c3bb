"""Client limits: CLIENT_LIMIT_REGISTER and CLIENT_LIMIT_VERIFY, counted in Redis per client
address, so that two instances share one count; the client address behind trusted proxies; an
IPv6 client counted by its network (CLIENT_IPV6_PREFIX); and a Redis that cannot count lets
requests through."""

from __future__ import annotations

import json
import re
import time

import pytest

import harness
import verification as v
from test_management import parse_exposition, series

TOO_MANY = "Internal log: Client limit exceeded"
REGISTER = "/account/register"


def too_many_body(seconds: int) -> bytes:
    return v.error_body("Too many requests", f"Too many requests, try again in {seconds} seconds",
                        "TooManyRequests")


def assert_too_many(resp: harness.Response, window_seconds: int) -> None:
    assert resp.status == 429, resp.body
    assert resp.header("Content-Type") == "application/json"
    assert resp.header("Access-Control-Allow-Origin") == "*"
    retry = int(resp.header("Retry-After"))
    assert 1 <= retry <= window_seconds
    assert resp.body == too_many_body(retry)


def assert_printed(service: harness.Service, line: str, times: int) -> None:
    """The line comes out times times; lines reach the test a moment after the answers."""
    deadline = time.monotonic() + 5
    while service.stdout_lines().count(line) < times and time.monotonic() < deadline:
        time.sleep(0.02)
    assert service.stdout_lines().count(line) == times


def verify(service: harness.Service, headers: dict | None = None) -> harness.Response:
    """A passcode verification of an address without a record: 400 "EmailNotValid" at once."""
    body = json.dumps({"otp": "123456", "email": harness.unique_email("limit"),
                       "uuid": "123e4567-e89b-12d3-a456-426614174000"})
    return harness.request(service.port, "POST", v.OTP_PATH, {**v.JSON_HEADERS, **(headers or {})},
                           body)


def link(service: harness.Service) -> harness.Response:
    return harness.request(service.port, "POST", v.LINK_PATH, v.JSON_HEADERS,
                           json.dumps({"jwt": "x", "uuid": "bad"}))


def limit_keys(stores: harness.Stores) -> dict[str, int]:
    client = stores.redis_client()
    return {key.decode(): int(client.get(key)) for key in client.scan_iter("client-limit:*")}


@pytest.fixture
def clean_counts(stores):
    client = stores.redis_client()
    for key in client.scan_iter("client-limit:*"):
        client.delete(key)
    yield


def start(start_service, stores, **settings: str) -> harness.Service:
    service = start_service("", harness.base_env(stores, **settings))
    service.wait_ready()
    return service


def test_requests_over_the_limit_are_refused_before_their_body_is_read(start_service, stores,
                                                                      clean_counts):
    service = start(start_service, stores, CLIENT_LIMIT_REGISTER="2/1m", CLIENT_LIMIT_VERIFY="3/1m")
    # Both verification routes share one count.
    assert verify(service).status == 400
    assert link(service).status == 400
    assert verify(service).status == 400
    assert_too_many(verify(service), 60)
    assert_too_many(link(service), 60)

    # Registrations count apart, and a body that is not even JSON is refused unread.
    for _ in range(2):
        assert harness.request(service.port, "POST", REGISTER, v.JSON_HEADERS, b"{").status == 400
    assert_too_many(harness.request(service.port, "POST", REGISTER, v.JSON_HEADERS, b"{"), 60)
    assert_printed(service, TOO_MANY, 3)
    assert limit_keys(stores) == {"client-limit:verify:127.0.0.1": 5,
                                  "client-limit:register:127.0.0.1": 3}
    ttl = stores.redis_client().pttl("client-limit:verify:127.0.0.1")
    assert 0 < ttl <= 60_000

    # Routes without a limit are never counted.
    assert harness.request(service.port, "GET", "/nowhere").status == 404
    assert len(limit_keys(stores)) == 2


def test_a_window_that_ends_starts_a_new_count(start_service, stores, clean_counts):
    service = start(start_service, stores, CLIENT_LIMIT_VERIFY="1/1s")
    assert verify(service).status == 400
    assert_too_many(verify(service), 1)
    deadline = time.monotonic() + 5
    while stores.redis_client().exists("client-limit:verify:127.0.0.1"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert verify(service).status == 400


def test_two_instances_share_one_count(start_service, stores, clean_counts):
    first = start(start_service, stores, CLIENT_LIMIT_VERIFY="4/1m")
    second = start(start_service, stores, CLIENT_LIMIT_VERIFY="4/1m")
    for service in (first, second, first, second):
        assert verify(service).status == 400
    assert_too_many(verify(second), 60)
    assert_too_many(verify(first), 60)
    assert_printed(first, TOO_MANY, 1)
    assert_printed(second, TOO_MANY, 1)


# (id, TRUSTED_PROXIES, X-Forwarded-For sent, the client that is counted)
FORWARDED = [
    ("untrusted-peer-ignores-the-header", None, "127.0.0.5", "127.0.0.1"),
    ("trusted-peer-names-the-client", "127.0.0.1/32", "127.0.0.5", "127.0.0.5"),
    ("rightmost-untrusted-entry", "127.0.0.0/29", "127.0.0.9, 127.0.0.10, 127.0.0.3",
     "127.0.0.10"),
    ("every-entry-trusted-gives-the-leftmost", "127.0.0.0/29", "127.0.0.4, 127.0.0.3",
     "127.0.0.4"),
    ("no-header-from-a-trusted-peer", "127.0.0.1/32", None, "127.0.0.1"),
]


@pytest.mark.parametrize("trusted, forwarded, client",
                         [pytest.param(*case[1:], id=case[0]) for case in FORWARDED])
def test_the_client_behind_trusted_proxies(start_service, stores, clean_counts, trusted,
                                           forwarded, client):
    settings = {"CLIENT_LIMIT_VERIFY": "2/1m"}
    if trusted:
        settings["TRUSTED_PROXIES"] = trusted
    service = start(start_service, stores, **settings)
    headers = {"X-Forwarded-For": forwarded} if forwarded else {}
    assert verify(service, headers).status == 400
    assert verify(service, headers).status == 400
    assert_too_many(verify(service, headers), 60)
    assert limit_keys(stores) == {f"client-limit:verify:{client}": 3}


def test_a_count_that_redis_cannot_make_lets_the_request_through(start_service, clean_counts):
    own = harness.Stores()
    try:
        metrics_port = harness.free_port()
        service = start_service("", harness.base_env(
            own, CLIENT_LIMIT_REGISTER="1/1m", MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{metrics_port}"))
        service.wait_ready()
        own.stop_redis()
        resp = harness.request(service.port, "POST", REGISTER, v.JSON_HEADERS, b"{")
        assert resp.status == 400  # the validation's answer: the request went on
        resp = harness.request(service.port, "POST", REGISTER, v.JSON_HEADERS, b"{")
        assert resp.status == 400
        line = service.wait_for_line("Internal log: Can't count client requests: ", timeout=5)
        assert line
        samples = parse_exposition(
            harness.request(metrics_port, "GET", "/metrics").body.decode())
        assert samples[series("account_client_limit_total", route=REGISTER,
                              outcome="failed")] == 2
        assert samples[series("account_client_limit_total", route=REGISTER,
                              outcome="refused")] == 0
    finally:
        own.stop()


# (id, CLIENT_IPV6_PREFIX or None for the default, route, [(X-Forwarded-For, status)], the
# counts in Redis afterwards). The limit is 2 requests a minute on either route.
IPV6_CLIENTS = [
    ("one-64-shares-a-count-another-does-not", None, "verify",
     [("2001:db8:0:1::a", 400), ("2001:db8:0:1:ffff:ffff:ffff:ffff", 400),
      ("2001:DB8:0:1:0:0:0:C", 429), ("2001:db8:0:2::a", 400)],
     {"client-limit:verify:2001:db8:0:1::/64": 3, "client-limit:verify:2001:db8:0:2::/64": 1}),
    ("registrations-keyed-by-the-64", None, "register",
     [("2001:db8:0:1::a", 400), ("2001:db8:0:1::b", 400), ("2001:db8:0:1::c", 429)],
     {"client-limit:register:2001:db8:0:1::/64": 3}),
    ("128-separates-the-addresses", "128", "verify",
     [("2001:db8:0:1::a", 400), ("2001:db8:0:1::a", 400), ("2001:db8:0:1::a", 429),
      ("2001:db8:0:1::b", 400)],
     {"client-limit:verify:2001:db8:0:1::a/128": 3, "client-limit:verify:2001:db8:0:1::b/128": 1}),
    ("48-joins-the-64s-of-a-site", "48", "verify",
     [("2001:db8:0:1::a", 400), ("2001:db8:0:ffff::b", 400), ("2001:db8:0:2::c", 429),
      ("2001:db8:1::a", 400)],
     {"client-limit:verify:2001:db8::/48": 3, "client-limit:verify:2001:db8:1::/48": 1}),
    ("ipv4-mapped-counts-as-ipv4", None, "verify",
     [("::ffff:192.0.2.7", 400), ("192.0.2.7", 400), ("::ffff:c000:207", 429),
      ("::ffff:192.0.2.8", 400)],
     {"client-limit:verify:192.0.2.7": 3, "client-limit:verify:192.0.2.8": 1}),
]


@pytest.mark.parametrize("prefix, route, sent, counts",
                         [pytest.param(*case[1:], id=case[0]) for case in IPV6_CLIENTS])
def test_an_ipv6_client_is_counted_by_its_network(start_service, stores, clean_counts, prefix,
                                                 route, sent, counts):
    settings = {"CLIENT_LIMIT_REGISTER": "2/1m", "CLIENT_LIMIT_VERIFY": "2/1m",
                "TRUSTED_PROXIES": "127.0.0.1/32"}
    if prefix:
        settings["CLIENT_IPV6_PREFIX"] = prefix
    service = start(start_service, stores, **settings)
    for forwarded, status in sent:
        headers = {"X-Forwarded-For": forwarded}
        if route == "register":
            resp = harness.request(service.port, "POST", REGISTER, {**v.JSON_HEADERS, **headers},
                                   b"{")
        else:
            resp = verify(service, headers)
        if status == 429:
            assert_too_many(resp, 60)
        else:
            assert resp.status == status, (forwarded, resp.body)
    assert limit_keys(stores) == counts
    for key in counts:
        assert 0 < stores.redis_client().pttl(key) <= 60_000


def test_the_access_log_names_the_whole_address(start_service, stores, clean_counts):
    service = start(start_service, stores, CLIENT_LIMIT_VERIFY="2/1m",
                    TRUSTED_PROXIES="127.0.0.1/32", ACCESS_LOG="json")
    assert verify(service, {"X-Forwarded-For": "2001:db8:0:1:a:b:c:d"}).status == 400
    line = service.wait_for_line('"client":', timeout=5, stream="stderr")
    assert line is not None, service.describe()
    assert json.loads(line)["client"] == "2001:db8:0:1:a:b:c:d"
    assert limit_keys(stores) == {"client-limit:verify:2001:db8:0:1::/64": 1}


@pytest.mark.parametrize("value", ["47", "129", "x", "0", "64/64"])
def test_an_invalid_ipv6_prefix_ends_start_up(stores, start_service, value):
    service = start_service("", harness.base_env(stores, CLIENT_IPV6_PREFIX=value))
    assert service.wait_exit(20) == 1, service.describe()
    reason = f'CLIENT_IPV6_PREFIX: "{value}" is not a prefix length from 48 to 128'
    assert harness.logger_line(re.escape(reason)).match(service.stderr_lines()[-1])
    assert not any("Listening on" in line for line in service.stderr_lines())
