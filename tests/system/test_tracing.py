"""Traces: the spans the service exports over OTLP/HTTP to a collector that the test runs on a
loopback port, decoded with the OTLP project's own generated code (opentelemetry-proto) for
http/protobuf and as OTLP's JSON mapping for http/json.
"""

from __future__ import annotations

import gzip
import http.server
import json
import re
import signal
import threading
import time

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

import harness
import verification as v
from harness import ALLOWED_ORIGINS, base_env, unique

CALLER_TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
CALLER_SPAN = "00f067aa0ba902b7"
REGISTER = "/account/register"
SERVER, CLIENT, INTERNAL = 2, 3, 1
STATUS_ERROR = 2


def traceparent(trace: str = CALLER_TRACE, span: str = CALLER_SPAN, flags: str = "01") -> str:
    return f"00-{trace}-{span}-{flags}"


def _value(any_value) -> object:
    kind = any_value.WhichOneof("value")
    return getattr(any_value, kind) if kind else None


def _json_value(value: dict) -> object:
    (kind, raw), = value.items()
    return int(raw) if kind == "intValue" else raw


class Collector:
    """An OTLP/HTTP receiver: takes export requests on /v1/traces and keeps their spans, each as
    a dict of the fields the tests look at. Answers with the statuses queued in `answers`, then
    200."""

    def __init__(self) -> None:
        self.spans: list[dict] = []
        self.requests: list[dict] = []
        self.raw: list[bytes] = []
        self.answers: list[int] = []
        self.lock = threading.Lock()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the server's naming)
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                with collector.lock:
                    status = collector.answers.pop(0) if collector.answers else 200
                    collector.requests.append(
                        {"path": self.path, "headers": dict(self.headers), "status": status}
                    )
                    if status == 200:
                        collector.raw.append(body)
                        collector.spans.extend(collector.decode(self.headers, body))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((harness.LOOPBACK, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self) -> str:
        return f"http://{harness.LOOPBACK}:{self.port}"

    def decode(self, headers, body: bytes) -> list[dict]:
        if headers["Content-Type"] == "application/json":
            return self.decode_json(json.loads(body))
        assert headers["Content-Type"] == "application/x-protobuf"
        request = ExportTraceServiceRequest.FromString(body)
        spans = []
        for resource_spans in request.resource_spans:
            resource = {a.key: _value(a.value) for a in resource_spans.resource.attributes}
            for scope_spans in resource_spans.scope_spans:
                for s in scope_spans.spans:
                    spans.append({
                        "trace_id": s.trace_id.hex(), "span_id": s.span_id.hex(),
                        "parent_span_id": s.parent_span_id.hex(), "trace_state": s.trace_state,
                        "name": s.name, "kind": s.kind,
                        "attributes": {a.key: _value(a.value) for a in s.attributes},
                        "events": [e.name for e in s.events],
                        "status": s.status.code, "start": s.start_time_unix_nano,
                        "end": s.end_time_unix_nano, "resource": resource,
                    })
        return spans

    @staticmethod
    def decode_json(request: dict) -> list[dict]:
        spans = []
        for resource_spans in request["resourceSpans"]:
            resource = {
                a["key"]: _json_value(a["value"]) for a in resource_spans["resource"]["attributes"]
            }
            for scope_spans in resource_spans["scopeSpans"]:
                for s in scope_spans["spans"]:
                    spans.append({
                        "trace_id": s["traceId"], "span_id": s["spanId"],
                        "parent_span_id": s.get("parentSpanId", ""),
                        "trace_state": s.get("traceState", ""), "name": s["name"],
                        "kind": s["kind"],
                        "attributes": {a["key"]: _json_value(a["value"]) for a in s["attributes"]},
                        "events": [e["name"] for e in s["events"]],
                        "status": s["status"].get("code", 0),
                        "start": int(s["startTimeUnixNano"]), "end": int(s["endTimeUnixNano"]),
                        "resource": resource,
                    })
        return spans

    def wait_for(self, predicate, timeout: float = 10) -> list[dict]:
        """The spans that match, once at least one has come."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                found = [s for s in self.spans if predicate(s)]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def trace(self, trace_id: str) -> list[dict]:
        with self.lock:
            return [s for s in self.spans if s["trace_id"] == trace_id]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def collector():
    running = Collector()
    yield running
    running.close()


def traced(start_service, stores, collector: Collector, **env: str) -> harness.Service:
    settings = {
        "OTEL_EXPORTER_OTLP_ENDPOINT": collector.endpoint,
        "OTEL_BSP_SCHEDULE_DELAY": "100",
    }
    settings.update(env)
    service = start_service("", base_env(stores, **settings))
    service.wait_ready()
    return service


def server_span(collector: Collector, trace_id: str) -> dict:
    found = collector.wait_for(lambda s: s["trace_id"] == trace_id and s["kind"] == SERVER)
    assert len(found) == 1, found
    return found[0]


def test_the_server_span_continues_the_callers_trace(start_service, stores, collector):
    service = traced(start_service, stores, collector)
    resp = harness.request(service.port, "POST", "/account/register/verifyAccountOTP?x=1", {
        "traceparent": traceparent(), "tracestate": "rojo=00f067aa0ba902b7",
        "User-Agent": "trace-test/1", "Content-Type": "application/json",
    }, b"{}")
    assert resp.status == 400
    span = server_span(collector, CALLER_TRACE)
    assert (span["parent_span_id"], span["trace_state"]) == (CALLER_SPAN, "rojo=00f067aa0ba902b7")
    assert span["name"] == "POST /account/register/verifyAccountOTP"
    assert span["attributes"] == {
        "http.request.method": "POST",
        "url.path": "/account/register/verifyAccountOTP",
        "url.scheme": "http",
        "http.route": "/account/register/verifyAccountOTP",
        "http.response.status_code": 400,
        "network.protocol.version": "1.1",
        "client.address": "127.0.0.1",
        "user_agent.original": "trace-test/1",
    }
    assert span["status"] != STATUS_ERROR
    assert span["start"] <= span["end"]
    resource = span["resource"]
    assert resource["service.name"] == "account-service"
    assert {"service.version", "service.instance.id", "telemetry.sdk.name",
            "telemetry.sdk.language", "telemetry.sdk.version"} <= set(resource)
    declared = re.search(r"^project\(account_service VERSION (\S+) ",
                         (harness.REPO / "CMakeLists.txt").read_text(), re.M).group(1)
    assert resource["service.version"] == declared
    assert collector.requests[0]["path"] == "/v1/traces"


# (request, expected span name, expected route attribute)
@pytest.mark.parametrize(
    "method, target, headers, name, route",
    [
        ("GET", "/nowhere", {}, "GET", None),
        ("OPTIONS", REGISTER, {"Origin": ALLOWED_ORIGINS[0],
                               "Access-Control-Request-Method": "POST"}, "OPTIONS", None),
        ("BREW", "/nowhere", {}, "HTTP", None),
    ],
)
def test_requests_no_route_took_are_named_by_their_method(
    start_service, stores, collector, method, target, headers, name, route
):
    service = traced(start_service, stores, collector)
    trace_id = unique("").encode().hex()[:32].ljust(32, "1")
    headers = dict(headers, traceparent=traceparent(trace=trace_id))
    harness.request(service.port, method, target, headers)
    span = server_span(collector, trace_id)
    assert span["name"] == name
    assert ("http.route" in span["attributes"]) == (route is not None)


def test_a_malformed_traceparent_begins_a_new_trace(start_service, stores, collector):
    service = traced(start_service, stores, collector)
    marker = unique("ua-")
    for value in (traceparent().upper(), traceparent(flags="1"), "00-" + "0" * 32 + "-" +
                  CALLER_SPAN + "-01"):
        harness.request(service.port, "GET", "/nowhere",
                        {"traceparent": value, "User-Agent": f"{marker}-{value}"})
    found = collector.wait_for(
        lambda s: str(s["attributes"].get("user_agent.original", "")).startswith(marker))
    deadline = time.monotonic() + 5
    while len(found) < 3 and time.monotonic() < deadline:
        found = collector.wait_for(
            lambda s: str(s["attributes"].get("user_agent.original", "")).startswith(marker))
    assert len(found) == 3
    for span in found:
        assert (span["trace_id"], span["parent_span_id"]) != (CALLER_TRACE, CALLER_SPAN)
        assert span["parent_span_id"] == ""
    assert len({s["trace_id"] for s in found}) == 3


def test_an_unsampled_parent_is_not_exported(start_service, stores, collector):
    service = traced(start_service, stores, collector)
    unsampled = "1" * 32
    sampled = "2" * 32
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(unsampled,
                                                                                  flags="00")})
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(sampled)})
    server_span(collector, sampled)
    time.sleep(0.5)
    assert collector.trace(unsampled) == []


def test_a_registration_is_one_trace_with_its_store_hash_and_hold_spans(
    start_service, stores, collector
):
    service = traced(start_service, stores, collector, OTEL_EXPORTER_OTLP_COMPRESSION="gzip")
    body = harness.registration_body()
    trace_id = "3" * 32
    resp = harness.request(service.port, "POST", REGISTER, {
        "traceparent": traceparent(trace_id), "Content-Type": "application/json",
    }, json.dumps(body))
    assert resp.status == 200
    root = server_span(collector, trace_id)
    assert root["name"] == "POST /account/register"
    deadline = time.monotonic() + 5
    while len(collector.trace(trace_id)) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    spans = collector.trace(trace_id)
    below = [s for s in spans if s is not root]
    assert below and all(s["parent_span_id"] == root["span_id"] for s in below), spans
    by_kind = {(s["kind"], s["name"]) for s in below}
    assert (INTERNAL, "password hash") in by_kind
    assert (INTERNAL, "registration hold") in by_kind
    mongo = [s for s in below if s["attributes"].get("db.system.name") == "mongodb"]
    assert {s["attributes"]["db.operation.name"] for s in mongo} >= {"find", "insert"}
    for s in mongo:
        assert s["kind"] == CLIENT
        assert s["attributes"]["db.namespace"] == "Pelmora-shop"
        assert s["attributes"]["db.collection.name"] in ("preusers", "users")
        assert s["name"] == f"{s['attributes']['db.operation.name']} " \
                            f"{s['attributes']['db.collection.name']}"
        assert s["attributes"]["server.address"] == harness.LOOPBACK
        assert isinstance(s["attributes"]["server.port"], int)
    hash_span = next(s for s in below if s["name"] == "password hash")
    assert hash_span["attributes"]["account.hash.queue_wait_ms"] >= 0
    hold = next(s for s in below if s["name"] == "registration hold")
    assert hold["end"] - hold["start"] >= 19e9
    # Nothing the customer sent is in any span, in names, attributes or anywhere else.
    exported = b"".join(collector.raw)
    for field in ("email", "password", "uuid", "username", "phone_number"):
        value = str(body.get(field, ""))
        if value:
            assert value.encode() not in exported, field


def test_a_passcode_verification_is_one_trace_with_its_store_spans(
    start_service, stores, collector
):
    service = traced(start_service, stores, collector)
    account = v.pending(stores)
    v.write_record(stores, account.email, v.record_text(account.email, 9))
    code = v.hotp(account.uuid, account.email, 9)
    trace_id = "5" * 32
    resp = harness.request(service.port, "POST", v.OTP_PATH, {
        "traceparent": traceparent(trace_id), "Content-Type": "application/json",
    }, json.dumps({"otp": code, "email": account.email, "uuid": account.uuid}))
    assert resp.status == 200, resp
    root = server_span(collector, trace_id)
    assert root["name"] == "POST /account/register/verifyAccountOTP"
    # The record's read, the attempt count and the failure's give-back, the user lookup (again
    # under the activation lock), the pre-user's read, the user's insert and the failure count's
    # deletion.
    deadline = time.monotonic() + 5
    while len(collector.trace(trace_id)) < 9 and time.monotonic() < deadline:
        time.sleep(0.05)
    below = [s for s in collector.trace(trace_id) if s is not root]
    assert below and all(
        (s["kind"], s["parent_span_id"]) == (CLIENT, root["span_id"]) for s in below
    ), below
    operations = sorted((s["attributes"]["db.system.name"], s["attributes"]["db.operation.name"])
                        for s in below)
    assert operations == sorted([("redis", "GET"), ("redis", "EVAL"), ("redis", "EVAL"),
                                 ("redis", "DEL"), ("mongodb", "find"), ("mongodb", "find"),
                                 ("mongodb", "find"), ("mongodb", "insert")]), operations
    exported = b"".join(collector.raw)
    for value in (account.email, account.uuid, code):
        assert value.encode() not in exported, value


def test_redis_commands_are_client_spans_of_the_request(start_service, stores, collector):
    service = traced(start_service, stores, collector,
                     CLIENT_LIMIT_VERIFY="100/1m", OTEL_EXPORTER_OTLP_PROTOCOL="http/json")
    trace_id = "4" * 32
    harness.request(service.port, "POST", "/account/register/verifyAccountOTP", {
        "traceparent": traceparent(trace_id), "Content-Type": "application/json",
    }, b"{}")
    root = server_span(collector, trace_id)
    redis = collector.wait_for(
        lambda s: s["trace_id"] == trace_id and s["attributes"].get("db.system.name") == "redis")
    assert redis, collector.trace(trace_id)
    for s in redis:
        assert (s["kind"], s["parent_span_id"]) == (CLIENT, root["span_id"])
        assert s["attributes"]["db.operation.name"] == s["name"]
        assert s["name"].isupper()
        assert s["attributes"]["server.address"] == harness.LOOPBACK


def test_http_json_is_otlps_json_mapping(start_service, stores, collector):
    service = traced(start_service, stores, collector, OTEL_EXPORTER_OTLP_PROTOCOL="http/json",
                     OTEL_EXPORTER_OTLP_HEADERS="x-api-key=s%3Dcret,x-team=core")
    trace_id = "5" * 32
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(trace_id)})
    span = server_span(collector, trace_id)
    assert span["parent_span_id"] == CALLER_SPAN
    request = collector.requests[-1]
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["headers"]["x-api-key"] == "s=cret"
    document = json.loads(collector.raw[-1])
    exported = document["resourceSpans"][0]["scopeSpans"][0]["spans"][0]
    assert set(exported) >= {"traceId", "spanId", "name", "kind", "startTimeUnixNano",
                             "endTimeUnixNano", "attributes", "status"}
    assert isinstance(exported["startTimeUnixNano"], str)


@pytest.mark.parametrize("tracing", [True, False])
def test_the_access_log_names_the_trace(start_service, stores, collector, tracing):
    env = {"ACCESS_LOG": "json"}
    if tracing:
        service = traced(start_service, stores, collector, **env)
    else:
        service = start_service("", base_env(stores, **env))
        service.wait_ready()
    trace_id = "6" * 32
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(trace_id)})
    line = service.wait_for_line(f'"trace_id":"{trace_id}"', timeout=5, stream="stderr")
    assert line is not None, service.describe()
    record = json.loads(line)
    if tracing:
        assert record["span_id"] == server_span(collector, trace_id)["span_id"]
    else:
        assert "span_id" not in record
    harness.request(service.port, "GET", "/nowhere", {"traceparent": "garbage"})
    time.sleep(0.3)
    last = json.loads([line for line in service.stderr_lines() if line.startswith("{")][-1])
    assert ("trace_id" in last) == tracing
    if tracing:
        assert last["trace_id"] != trace_id


def test_a_collector_that_is_down_changes_no_answer(start_service, stores):
    management = f"{harness.LOOPBACK}:{harness.free_port()}"
    service = start_service("", base_env(
        stores, OTEL_EXPORTER_OTLP_ENDPOINT=f"http://{harness.LOOPBACK}:{harness.free_port()}",
        OTEL_BSP_SCHEDULE_DELAY="50", OTEL_BSP_MAX_QUEUE_SIZE="64", MANAGEMENT_ADDR=management,
    ))
    service.wait_ready()
    client = harness.Client(service.port)
    try:
        started = time.monotonic()
        answers = [client.request("GET", "/nowhere").status for _ in range(300)]
        took = time.monotonic() - started
    finally:
        client.close()
    assert answers == [404] * 300
    assert took < 30
    port = int(management.rsplit(":", 1)[1])
    deadline = time.monotonic() + 10
    counts = {}
    while time.monotonic() < deadline:
        text = harness.request(port, "GET", "/metrics").body.decode()
        counts = {line.split('"')[1]: float(line.rsplit(" ", 1)[1])
                  for line in text.splitlines() if line.startswith("account_trace_spans_total{")}
        if counts.get("failed", 0) + counts.get("dropped", 0) >= 300:
            break
        time.sleep(0.1)
    assert counts["sent"] == 0
    assert counts["failed"] + counts["dropped"] >= 300, counts


def test_retried_answers_then_sent(start_service, stores, collector):
    collector.answers.extend([503, 429])
    service = traced(start_service, stores, collector)
    trace_id = "7" * 32
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(trace_id)})
    server_span(collector, trace_id)
    assert [r["status"] for r in collector.requests[:3]] == [503, 429, 200]


def test_spans_still_queued_at_shutdown_are_sent(start_service, stores, collector):
    service = traced(start_service, stores, collector, OTEL_BSP_SCHEDULE_DELAY="600000")
    trace_id = "8" * 32
    harness.request(service.port, "GET", "/nowhere", {"traceparent": traceparent(trace_id)})
    time.sleep(0.3)
    assert collector.trace(trace_id) == []
    service.send_signal(signal.SIGTERM)
    assert service.wait_exit(15) == 0
    assert len(collector.trace(trace_id)) == 1
