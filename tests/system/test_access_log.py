"""The opt-in access log (ACCESS_LOG=json), request IDs (REQUEST_ID_HEADER) and the allowed
request headers of preflights (CORS_ALLOWED_HEADERS).

An access record is one JSON object on a line of standard error of its own, without the
logger's prefix; the operator lines on standard output do not change.
"""

from __future__ import annotations

import json
import re
import time
from datetime import datetime, timedelta, timezone

import pytest

import harness
from harness import ALLOWED_ORIGINS, at_once, base_env, unique

ORIGIN = ALLOWED_ORIGINS[0]
ID_HEADER = "X-Request-Id"
REGISTER = "/account/register"
NOT_FOUND_BODY = b"404 page not found\n"
FIELDS = [
    "time", "level", "request_id", "client", "method", "route", "status", "duration_ms",
    "bytes_in", "bytes_out",
]
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
FRESH_ID = re.compile(r"^[0-9a-f]{32}$")
# Replaces the default "X-Requested-With,Content-Type" of the preflights' allowed headers.
ALLOWED_HEADERS = " X-Client-Version ,content-type"
STORED_MIN, STORED_MAX = 19, 30  # seconds: bounds for an answer after the 20-second wait


def serve(start_service, stores, **env: str) -> harness.Service:
    service = start_service("", base_env(stores, **env))
    service.wait_ready()
    return service


@pytest.fixture(scope="module")
def logged(stores):
    """A service with the access log and request IDs in X-Request-Id."""
    service = harness.Service(
        "",
        base_env(stores, ACCESS_LOG="json", REQUEST_ID_HEADER=ID_HEADER,
                 CORS_ALLOWED_HEADERS=ALLOWED_HEADERS),
    )
    try:
        service.wait_ready()
        yield service
    finally:
        service.stop()


def records(service: harness.Service) -> list[str]:
    return [line for line in service.stderr_lines() if line.startswith("{")]


def record_of(service: harness.Service, request_id: str) -> dict:
    """The one access record of the request with this ID, waiting for it."""
    line = service.wait_for_line(f'"request_id":"{request_id}"', timeout=5, stream="stderr")
    assert line is not None, service.describe()
    assert [r for r in records(service) if request_id in r] == [line]
    return parse_record(line)


def records_after(service: harness.Service, action, count: int = 1):
    """The result of action and the access records the service wrote for it."""
    before = len(records(service))
    result = action()
    deadline = time.monotonic() + 5
    while len(records(service)) < before + count and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)
    return result, [parse_record(line) for line in records(service)[before:]]


def parse_record(line: str) -> dict:
    record = json.loads(line)
    assert list(record) == FIELDS, line
    assert TIME.match(record["time"]), line
    assert record["level"] == "info", line
    stamped = datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%f%z")
    assert abs(datetime.now(timezone.utc) - stamped) < timedelta(minutes=1), line
    # The connection's address: the tests connect from 127.0.0.1 and trust no proxy.
    assert record["client"] == "127.0.0.1", line
    for number in ("status", "bytes_in", "bytes_out"):
        assert isinstance(record[number], int), line
    assert isinstance(record["duration_ms"], (int, float)) and record["duration_ms"] >= 0, line
    return record


def test_record_of_a_404_names_no_path(logged):
    request_id = unique("nf-")
    resp = harness.request(
        logged.port, "POST", "/nowhere/secret-path", {ID_HEADER: request_id}, b'{"a":1}'
    )
    assert (resp.status, resp.body) == (404, NOT_FOUND_BODY)
    record = record_of(logged, request_id)
    assert {k: record[k] for k in ("method", "route", "status", "bytes_in", "bytes_out")} == {
        "method": "POST", "route": "none", "status": 404, "bytes_in": 7,
        "bytes_out": len(NOT_FOUND_BODY),
    }
    assert "secret-path" not in json.dumps(record)


# (method sent, method recorded)
@pytest.mark.parametrize(
    "method, recorded",
    [
        pytest.param("PROPFIND", "PROPFIND", id="short"),
        pytest.param("M" * 32, "M" * 32, id="32-bytes"),
        pytest.param("M" * 32 + "X", "M" * 32 + "...", id="33-bytes"),
        pytest.param("M" * 10 * 1024, "M" * 32 + "...", id="10-KB"),
    ],
)
def test_a_long_method_is_recorded_cut(logged, method, recorded):
    request_id = unique("m-")
    resp = harness.request(logged.port, method, "/nowhere", {ID_HEADER: request_id})
    assert resp.status == 404
    line = logged.wait_for_line(f'"request_id":"{request_id}"', timeout=5, stream="stderr")
    assert line is not None, logged.describe()
    assert len(line) < 512
    record = parse_record(line)
    assert (record["method"], record["route"], record["status"]) == (recorded, "none", 404)


# (requested headers, status, Access-Control-Allow-Headers)
@pytest.mark.parametrize(
    "requested, status, allowed",
    [
        ("x-client-version", 200, "X-Client-Version"),
        ("Content-Type, X-CLIENT-VERSION", 200, "Content-Type,X-Client-Version"),
        ("X-Requested-With", 403, None),
    ],
)
def test_preflights_allow_the_configured_headers_and_are_recorded(
    logged, requested, status, allowed
):
    request_id = unique("pf-")
    resp = harness.request(logged.port, "OPTIONS", REGISTER, {
        "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": requested, ID_HEADER: request_id,
    })
    assert (resp.status, resp.body) == (status, b"")
    assert resp.header("Access-Control-Allow-Headers") == allowed
    assert resp.header(ID_HEADER) == request_id
    record = record_of(logged, request_id)
    assert {k: record[k] for k in ("method", "route", "status", "bytes_in", "bytes_out")} == {
        "method": "OPTIONS", "route": "preflight", "status": status, "bytes_in": 0,
        "bytes_out": 0,
    }


def test_records_of_registrations_carry_no_account_data(logged):
    stored = harness.registration_body()
    refused = harness.registration_body(email="not-an-address")
    headers = {"Content-Type": "application/json", "Origin": ORIGIN}

    def register(body: dict, request_id: str):
        started = time.monotonic()
        encoded = json.dumps(body).encode()
        resp = harness.request(logged.port, "POST", REGISTER, {**headers, ID_HEADER: request_id},
                               encoded)
        return resp, time.monotonic() - started, len(encoded)

    ids = [unique("st-"), unique("rf-")]
    (stored_resp, stored_time, stored_in), (refused_resp, _, refused_in) = at_once(
        lambda: register(stored, ids[0]), lambda: register(refused, ids[1])
    )
    assert (stored_resp.status, stored_resp.body) == (200, b"")
    assert STORED_MIN <= stored_time <= STORED_MAX
    assert refused_resp.status == 400
    for request_id, resp, status, bytes_in in [
        (ids[0], stored_resp, 200, stored_in), (ids[1], refused_resp, 400, refused_in)
    ]:
        assert resp.header(ID_HEADER) == request_id
        record = record_of(logged, request_id)
        assert {k: record[k] for k in ("method", "route", "status", "bytes_in", "bytes_out")} == {
            "method": "POST", "route": REGISTER, "status": status, "bytes_in": bytes_in,
            "bytes_out": len(resp.body),
        }
    stored_record = record_of(logged, ids[0])
    assert STORED_MIN * 1000 <= stored_record["duration_ms"] <= stored_time * 1000 + 100
    text = "\n".join(records(logged))
    for body in (stored, refused):
        for value in (body["email"], body["username"], body["password"], body["uuid"]):
            assert value not in text


# (the X-Request-Id values sent, "{u}" standing for 16 characters unique to the run; whether
# the first one is taken)
@pytest.mark.parametrize(
    "sent, taken",
    [
        pytest.param(["Az09._-{u}" + "x" * 105], True, id="128-characters"),
        pytest.param(["{u}"], True, id="hex"),
        pytest.param(["a" * 129], False, id="129-characters"),
        pytest.param(["bad id"], False, id="blank"),
        pytest.param(["a/b"], False, id="slash"),
        pytest.param(["caf\u00e9"], False, id="non-ascii"),
        pytest.param([""], False, id="empty"),
        pytest.param(["one", "two"], False, id="repeated"),
        pytest.param([], False, id="none"),
    ],
)
@pytest.mark.parametrize("method, target", [("GET", "/test"), ("POST", "/nowhere")])
def test_request_id_is_taken_or_generated_and_echoed(logged, sent, taken, method, target):
    mark = unique("")
    # http.client sends header values in Latin-1: these are the UTF-8 bytes of the text.
    headers = [(ID_HEADER, v.format(u=mark).encode().decode("latin-1")) for v in sent]
    resp = harness.request(logged.port, method, target, headers, b"" if method == "POST" else None)
    echoed = resp.header(ID_HEADER)
    if taken:
        assert echoed == headers[0][1]
    else:
        assert FRESH_ID.match(echoed), echoed
    assert record_of(logged, echoed)["status"] == resp.status


def test_the_request_id_stays_out_of_operator_lines(logged):
    request_id = unique("op-")
    before = len(logged.stdout_lines())
    resp = harness.request(logged.port, "POST", "/test",
                           {"Content-Type": "application/json", ID_HEADER: request_id}, b"{}")
    assert resp.status == 400 and resp.header(ID_HEADER) == request_id
    assert logged.wait_for_line("hello", timeout=5) is not None
    assert record_of(logged, request_id)["route"] == "/test"
    printed = logged.stdout_lines()[before:]
    assert len(printed) == 2, printed
    assert not any(request_id in line for line in printed + logged.stderr_lines()
                   if not line.startswith("{"))


def test_without_an_id_header_ids_are_for_the_log_only(stores, start_service, running_service):
    service = serve(start_service, stores, ACCESS_LOG="json")
    sent = {ID_HEADER: "client-id", "Origin": ORIGIN}
    resp, written = records_after(service, lambda: harness.request(service.port, "GET", "/test",
                                                                   sent))
    plain = harness.request(running_service.port, "GET", "/test", sent)
    assert resp.status == plain.status == 200
    assert [k for k, _ in resp.headers] == [k for k, _ in plain.headers]
    assert resp.header(ID_HEADER) is None
    (record,) = written
    assert FRESH_ID.match(record["request_id"])
    assert (record["route"], record["status"]) == ("/test", 200)


def test_an_id_header_without_the_log_writes_no_record(stores, start_service):
    service = serve(start_service, stores, REQUEST_ID_HEADER="Request-Id")
    resp, written = records_after(
        service, lambda: harness.request(service.port, "GET", "/test", {"Request-Id": "r-1"}), 0
    )
    assert resp.header("Request-Id") == "r-1"
    fresh = harness.request(service.port, "GET", "/nowhere")
    assert FRESH_ID.match(fresh.header("Request-Id"))
    assert written == [] and records(service) == []


def test_without_the_settings_answers_carry_no_id_and_nothing_is_recorded(running_service):
    resp, written = records_after(
        running_service,
        lambda: harness.request(running_service.port, "GET", "/test", {ID_HEADER: "abc"}),
        0,
    )
    assert resp.status == 200 and resp.header(ID_HEADER) is None
    assert written == [] and records(running_service) == []


def test_default_allowed_headers_hold_without_the_setting(running_service):
    for requested, status in [("X-Requested-With, Content-Type", 200), ("X-Client-Version", 403)]:
        resp = harness.request(running_service.port, "OPTIONS", REGISTER, {
            "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": requested,
        })
        assert resp.status == status, requested


@pytest.mark.parametrize(
    "name, value, reason",
    [
        ("ACCESS_LOG", "text", '"text" is not a log format ("json")'),
        ("ACCESS_LOG", "JSON", '"JSON" is not a log format ("json")'),
        ("REQUEST_ID_HEADER", "X Request Id", '"X Request Id" is not a header name'),
        ("REQUEST_ID_HEADER", "X-Id:", '"X-Id:" is not a header name'),
    ],
)
def test_an_invalid_setting_ends_start_up(stores, start_service, name, value, reason):
    service = start_service("", base_env(stores, **{name: value}))
    assert service.wait_exit(20) == 1, service.describe()
    assert harness.logger_line(f"{name}: {re.escape(reason)}").match(service.stderr_lines()[-1])
    assert not any("Listening on" in line for line in service.stderr_lines())
