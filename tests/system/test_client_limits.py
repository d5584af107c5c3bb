"""Client limits: CLIENT_LIMIT_REGISTER and CLIENT_LIMIT_VERIFY, counted in Redis per client
address, so that two instances share one count; the client address behind trusted proxies; and
a Redis that cannot count lets requests through."""

from __future__ import annotations

import json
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
