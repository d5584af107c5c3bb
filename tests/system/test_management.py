"""The management listener: liveness, readiness of both stores, and the metrics exposition, on an
address of its own beside the client listener."""

from __future__ import annotations

import json
import re
import threading
import time

import pytest

import harness
import verification as v

REGISTER = "/account/register"
JSON_HEADERS = {"Content-Type": "application/json"}
EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"

_SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse_exposition(text: str) -> dict[tuple[str, frozenset], float]:
    """Every sample of a text exposition, keyed by series name and label set."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = _SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, value = match.groups()
        pairs = frozenset(_LABEL.findall(labels or ""))
        key = (name, pairs)
        assert key not in samples, f"series repeated: {line!r}"
        samples[key] = float(value)
    return samples


def series(name: str, **labels: str) -> tuple[str, frozenset]:
    return name, frozenset(labels.items())


def requests_total(route: str, method: str, status: int) -> tuple[str, frozenset]:
    return series("account_http_requests_total", route=route, method=method, status=str(status))


def changes(before: dict, after: dict, prefix: str) -> dict:
    """The series named prefix... whose value moved, with how much."""
    moved = {}
    for key, value in after.items():
        if key[0].startswith(prefix) and value != before.get(key, 0.0):
            moved[key] = value - before.get(key, 0.0)
    return moved


class Managed:
    """A service with its management listener on a free loopback port."""

    def __init__(self, start_service, stores: harness.Stores) -> None:
        self.port = harness.free_port()
        self.service = start_service(
            "", harness.base_env(stores, MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{self.port}")
        )
        self.service.wait_ready()

    def get(self, path: str, method: str = "GET") -> harness.Response:
        return harness.request(self.port, method, path, timeout=10)

    def scrape(self) -> dict:
        resp = self.get("/metrics")
        assert resp.status == 200
        assert resp.header("Content-Type") == EXPOSITION_TYPE
        return parse_exposition(resp.body.decode())


@pytest.fixture
def managed(start_service, stores) -> Managed:
    return Managed(start_service, stores)


def assert_json(resp: harness.Response, status: int, body: dict) -> None:
    assert resp.status == status, resp.body
    assert resp.header("Content-Type") == "application/json"
    assert json.loads(resp.body) == body
    assert list(json.loads(resp.body)) == list(body), "member order"


def test_all_three_routes_answer_with_both_stores_up(managed):
    # The listener is announced once it is bound, before the client listener.
    assert managed.service.wait_for_line(
        harness.logger_line(re.escape(f"Management listening on {harness.LOOPBACK}:{managed.port}")),
        timeout=5, stream="stderr")
    assert_json(managed.get("/health/live"), 200, {"status": "ok"})
    assert_json(
        managed.get("/health/ready"), 200, {"status": "ok", "mongodb": "ok", "redis": "ok"}
    )
    samples = managed.scrape()
    assert samples[series("account_registrations_waiting")] == 0
    assert samples[series("account_http_connections_open")] >= 0
    assert samples[series("account_output_lines_dropped_total")] == 0
    for outcome in ("stored", "refused", "failed"):
        assert samples[series("account_registrations_total", outcome=outcome)] == 0


@pytest.mark.parametrize("stopped", ["redis", "mongodb"])
def test_readiness_names_a_store_stopped_after_start_up_and_liveness_stays_ok(
    start_service, stopped
):
    own = harness.Stores()
    try:
        managed = Managed(start_service, own)
        assert managed.get("/health/ready").status == 200
        if stopped == "redis":
            own.stop_redis()
        else:
            own.stop_mongo()
        began = time.monotonic()
        resp = managed.get("/health/ready")
        # Each store is given one second; the answer must not wait on the clients' own limits.
        assert time.monotonic() - began < 5
        expected = {"status": "unavailable", "mongodb": "ok", "redis": "ok"}
        expected[stopped] = "unavailable"
        assert_json(resp, 503, expected)
        assert_json(managed.get("/health/live"), 200, {"status": "ok"})
        assert managed.get("/metrics").status == 200
        failures = managed.scrape()
        ping_failures = series("account_store_failures_total", store=stopped, operation="ping")
        assert failures[ping_failures] >= 1
        assert managed.service.running()
    finally:
        own.stop()


LISTENER_CASES = [
    ("GET", "/", 404),
    ("GET", "/health", 404),
    ("GET", "/health/live/", 404),
    ("GET", "/Health/live", 404),
    ("GET", "/account/register", 404),
    ("POST", "/account/register", 404),
    ("GET", "/test", 404),
    ("POST", "/health/live", 405),
    ("PUT", "/health/ready", 405),
    ("DELETE", "/metrics", 405),
    ("OPTIONS", "/metrics", 405),
    ("HEAD", "/health/live", 405),
]


def test_listener_answers_404_for_other_paths_and_405_for_other_methods(managed):
    for method, path, status in LISTENER_CASES:
        resp = managed.get(path, method)
        assert resp.status == status, (method, path)
        if status == 405:
            assert resp.header("Allow") == "GET"
    assert harness.request(managed.port, "GET", "/health/live?probe=1").status == 200


def test_listener_requests_are_not_counted_and_print_nothing(managed):
    before = managed.scrape()
    stdout_before = managed.service.stdout_lines()
    for _ in range(3):
        managed.get("/health/live")
        managed.get("/health/ready")
        managed.get("/metrics")
    for method, path, _ in LISTENER_CASES:
        managed.get(path, method)
    after = managed.scrape()
    # Client connections of earlier tests may close meanwhile; the listener's never count.
    open_connections = ("account_http_connections_open", frozenset())
    assert after[open_connections] <= before[open_connections]
    moved = changes(before, after, "account_http_")
    moved.pop(open_connections, None)
    assert moved == {}
    assert changes(before, after, "account_registrations") == {}
    assert changes(before, after, "account_verifications") == {}
    time.sleep(0.2)
    assert managed.service.stdout_lines() == stdout_before
    assert [line for line in managed.service.stderr_lines()
            if "Listening on" not in line and "Management listening on" not in line] == []


def registration_body() -> dict:
    return harness.registration_body(
        username=harness.unique("u")[:20], email=harness.unique_email("managed")
    )


def test_metrics_move_by_exactly_what_was_sent(managed, stores):
    client_port = managed.service.port
    before = managed.scrape()

    # A stored registration, watched during its wait.
    stored = {}

    def register():
        stored["resp"] = harness.request(
            client_port, "POST", REGISTER, JSON_HEADERS, json.dumps(registration_body()),
            timeout=60,
        )

    waiting = threading.Thread(target=register)
    waiting.start()
    deadline = time.monotonic() + 10
    while managed.scrape()[series("account_registrations_waiting")] != 1:
        assert time.monotonic() < deadline, "the registration never started its wait"
        time.sleep(0.1)

    # A refused registration, a link verification, a passcode verification and a wrong passcode.
    refused = harness.request(client_port, "POST", REGISTER, JSON_HEADERS, "{}")
    assert refused.status == 400
    linked = v.pending(stores)
    resp = harness.request(
        client_port, "POST", v.LINK_PATH, JSON_HEADERS,
        json.dumps({"jwt": v.link_token(linked), "uuid": linked.uuid}),
    )
    assert (resp.status, resp.body) == (200, v.SUCCESS)
    coded = v.pending(stores)
    v.write_record(stores, coded.email, v.record_text(coded.email, 7))
    passcode = v.hotp(coded.uuid, coded.email, 7)
    resp = harness.request(
        client_port, "POST", v.OTP_PATH, JSON_HEADERS,
        json.dumps({"otp": passcode, "email": coded.email, "uuid": coded.uuid}),
    )
    assert (resp.status, resp.body) == (200, v.SUCCESS)
    wrong = v.pending(stores)
    v.write_record(stores, wrong.email, v.record_text(wrong.email, 3))
    resp = harness.request(
        client_port, "POST", v.OTP_PATH, JSON_HEADERS,
        json.dumps({"otp": "not a passcode", "email": wrong.email, "uuid": wrong.uuid}),
    )
    assert resp.status == 400
    # The router's own answers and a preflight.
    assert harness.request(client_port, "GET", "/nowhere").status == 404
    assert harness.request(client_port, "GET", REGISTER).status == 405
    preflight = harness.request(
        client_port, "OPTIONS", REGISTER,
        {"Origin": harness.ALLOWED_ORIGINS[0], "Access-Control-Request-Method": "POST"},
    )
    assert preflight.status == 200

    waiting.join(40)
    assert stored["resp"].status == 200 and stored["resp"].body == b""
    after = managed.scrape()

    assert changes(before, after, "account_http_requests_total") == {
        requests_total("/account/register", "POST", 200): 1,
        requests_total("/account/register", "POST", 400): 1,
        requests_total("/account/register/verifyAccountJWT", "POST", 200): 1,
        requests_total("/account/register/verifyAccountOTP", "POST", 200): 1,
        requests_total("/account/register/verifyAccountOTP", "POST", 400): 1,
        requests_total("none", "GET", 404): 1,
        requests_total("none", "GET", 405): 1,
        requests_total("preflight", "OPTIONS", 200): 1,
    }
    assert changes(before, after, "account_registrations_total") == {
        series("account_registrations_total", outcome="stored"): 1,
        series("account_registrations_total", outcome="refused"): 1,
    }
    assert changes(before, after, "account_verifications_total") == {
        series("account_verifications_total", method="link", outcome="verified"): 1,
        series("account_verifications_total", method="passcode", outcome="verified"): 1,
        series("account_verifications_total", method="passcode", outcome="refused"): 1,
    }
    assert after[series("account_registrations_waiting")] == 0

    def count(name: str, **labels: str) -> float:
        return after[series(name + "_count", **labels)] - before.get(
            series(name + "_count", **labels), 0.0
        )

    assert count("account_http_request_duration_seconds", route="/account/register") == 2
    assert count("account_http_request_duration_seconds", route="none") == 2
    assert count("account_http_request_duration_seconds", route="preflight") == 1
    # The stored registration's answer came after its 20-second wait, the refusal at once.
    register_buckets = {
        dict(labels)["le"]: value - before.get((name, labels), 0.0)
        for (name, labels), value in after.items()
        if name == "account_http_request_duration_seconds_bucket"
        and dict(labels)["route"] == "/account/register"
    }
    assert register_buckets["10"] == 1 and register_buckets["25"] == 2
    # One hash for the stored registration; the stores were asked along every road.
    assert count("account_bcrypt_duration_seconds") == 1
    store_seconds = "account_store_operation_duration_seconds"
    assert count(store_seconds, store="mongodb", operation="insert") >= 3
    assert count(store_seconds, store="redis", operation="get") >= 3


# (id, MANAGEMENT_ADDR given the client's port and a taken port, the fatal line's pattern)
UNUSABLE_ADDRESS_CASES = [
    ("client-address", lambda client, taken: f"{harness.LOOPBACK}:{client}",
     r"MANAGEMENT_ADDR must differ from API_TEST_PORT"),
    ("client-port-on-every-interface", lambda client, taken: f":{client}",
     r"listen tcp 127\.0\.0\.1:\d+: bind: .*in use"),
    ("port-in-use", lambda client, taken: f"{harness.LOOPBACK}:{taken}",
     r"management listener: listen tcp 127\.0\.0\.1:\d+: bind: .*in use"),
    ("bare-port", lambda client, taken: str(taken),
     r"management listener: listen tcp: address \d+: missing port in address"),
]


@pytest.mark.parametrize(
    "make, pattern", [pytest.param(*case[1:], id=case[0]) for case in UNUSABLE_ADDRESS_CASES]
)
def test_unusable_management_address_is_a_fatal_stop_after_both_stores(
    stores, start_service, make, pattern
):
    taken = harness.Listener()
    try:
        client_port = harness.free_port()
        service = start_service("", harness.base_env(
            stores, API_TEST_PORT=f"{harness.LOOPBACK}:{client_port}",
            MANAGEMENT_ADDR=make(client_port, taken.port),
        ))
        assert service.wait_exit(20) == 1, service.describe()
        stderr = service.stderr_lines()
        assert stderr and harness.logger_line(pattern).match(stderr[-1]), service.describe()
        assert service.stdout_lines()[:2] == ["MongoDB is ready", "Redis is ready"]
        assert not taken.was_contacted()
    finally:
        taken.close()
