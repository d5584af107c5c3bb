"""LOG_FORMAT and LOG_LEVEL: with LOG_FORMAT=json every line on either stream is one JSON object
whose "msg" is the text the text format prints, with the level of the catalogue of lines, through
a registration, a verification, refusals, a store failure and start-up failures; LOG_LEVEL drops
the lines below it in both formats."""

from __future__ import annotations

import json
import re
import signal
import threading
import time

import pytest

import harness
import launchers
import verification as v

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
REGISTER = "/account/register"


@pytest.fixture
def own_stores():
    stores = harness.Stores()
    yield stores
    stores.stop()


def objects(service: harness.Service) -> list[dict]:
    """Every line of both streams as its object, each checked for the members all lines have."""
    parsed = []
    for stream in ("stdout", "stderr"):
        lines = service.stdout_lines() if stream == "stdout" else service.stderr_lines()
        for line in lines:
            record = json.loads(line)
            assert TIME.match(record["time"]), line
            assert record["level"] in ("debug", "info", "warn", "error", "fatal"), line
            if "route" not in record:
                # The operator lines' objects, naming the request whose handling wrote them; the
                # access log's records have their own members.
                assert list(record) in (
                    ["time", "level", "stream", "msg"],
                    ["time", "level", "stream", "msg", "request_id"],
                    ["time", "level", "stream", "msg", "request_id", "trace_id"],
                    ["time", "level", "stream", "msg", "stack"],
                ), line
                assert record["stream"] == stream, line
            parsed.append(record)
    return parsed


def assert_seen(records: list[dict], expected: list[tuple]) -> None:
    """Each (stream, level, text or pattern) is the stream, level and msg of some record."""
    for stream, level, text in expected:
        found = [
            r
            for r in records
            if r.get("stream") == stream
            and (text.fullmatch(r["msg"]) if isinstance(text, re.Pattern) else r["msg"] == text)
        ]
        assert found, (text, records)
        assert {r["level"] for r in found} == {level}, (text, found)


def json_service(start_service, stores, **env) -> harness.Service:
    service = start_service(
        "", harness.base_env(stores, LOG_FORMAT="json", ACCESS_LOG="json", **env)
    )
    service.wait_for_line('"msg":"Redis is ready"', timeout=20)
    return service


def post(service: harness.Service, path: str, body: dict) -> harness.Response:
    return harness.request(service.port, "POST", path, v.JSON_HEADERS, json.dumps(body))


def test_every_line_of_serving_is_an_object_with_its_level(start_service, own_stores):
    service = json_service(start_service, own_stores)
    assert service.wait_for_line(re.compile('"msg":"Listening on '), 20, "stderr")

    # A registration answers after its 20-second wait; the other requests go meanwhile.
    registered = {}
    registration = threading.Thread(
        target=lambda: registered.update(
            resp=post(service, REGISTER, harness.registration_body())
        )
    )
    registration.start()

    account = v.pending(own_stores)
    verified = post(service, v.LINK_PATH, {"jwt": v.link_token(account), "uuid": account.uuid})
    assert verified.status == 200, verified
    refused = post(service, REGISTER, harness.registration_body(username="short"))
    assert refused.status == 400, refused
    wrong = v.pending(own_stores)
    v.write_record(own_stores, wrong.email, v.record_text(wrong.email, 5))
    mismatch = post(
        service, v.OTP_PATH, {"otp": "000000", "email": wrong.email, "uuid": wrong.uuid}
    )
    assert mismatch.status == 400, mismatch
    registration.join(60)
    assert registered["resp"].status == 200, registered

    # A store failure: MongoDB gone, the next link verification fails in the lookup.
    own_stores.stop_mongo()
    failed = post(service, v.LINK_PATH, {"jwt": v.link_token(account), "uuid": account.uuid})
    assert failed.status == 500, failed
    assert service.wait_for_line("Error find preuser fail", 10)
    # Every answered request's access record is in, so every line before it is too.
    assert service.wait_for_line('"status":500', 10, "stderr"), service.describe()

    records = objects(service)
    assert_seen(
        records,
        [
            ("stdout", "debug", "hello"),
            ("stdout", "info", "MongoDB is ready"),
            ("stdout", "info", "Redis is ready"),
            ("stderr", "info", re.compile(r"Listening on 127\.0\.0\.1:\d+")),
            # The registration.
            ("stdout", "debug", "counter 1"),
            ("stdout", "debug", re.compile(r"timerCreate \d{4}-\d\d-\d\d .+")),
            # The verification.
            ("stdout", "info", v.SUCCESS_LINE),
            # Refusals of the client's input.
            ("stdout", "info", "Internal Log: User không hợp lệ"),
            ("stdout", "info", "Internal log: OTP is not match"),
            ("stdout", "debug", "isOTPMatch:  false"),
            # The store failure.
            ("stdout", "error", v.starts("Internal log: Error find preuser fail ")),
        ],
    )
    access = [r for r in records if "route" in r]
    assert sorted(r["status"] for r in access) == [200, 200, 400, 400, 500], access
    assert {r["level"] for r in access} == {"info"}


TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = f"00-{TRACE_ID}-00f067aa0ba902b7-01"


@pytest.mark.parametrize("tracing", [False, True], ids=["untraced", "traced"])
def test_lines_written_for_a_request_name_its_ids(start_service, stores, tracing):
    # Traced spans go to a collector that is not there: the lines are what is checked.
    env = {"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://{harness.LOOPBACK}:{harness.free_port()}"}
    service = json_service(start_service, stores, REQUEST_ID_HEADER="X-Request-Id",
                           **(env if tracing else {}))
    account = v.pending(stores)
    v.write_record(stores, account.email, v.record_text(account.email, 5))
    body = json.dumps({"otp": "000000", "email": account.email, "uuid": account.uuid})
    headers = {**v.JSON_HEADERS, "X-Request-Id": "guess-1", "traceparent": TRACEPARENT}
    named = harness.request(service.port, "POST", v.OTP_PATH, headers, body)
    unnamed = harness.request(service.port, "POST", v.OTP_PATH, v.JSON_HEADERS, body)
    assert (named.status, unnamed.status) == (400, 400)
    generated = unnamed.header("X-Request-Id")
    assert generated and generated != "guess-1"
    assert service.wait_for_line(f'"request_id":"{generated}"', 10, "stderr")
    # The lines go to standard output through a writer of their own: wait for the last one.
    assert service.wait_for_line(
        re.compile(f'"msg":"isOTPMatch:  false","request_id":"{generated}"'), 10)

    lines = [r for r in objects(service) if "route" not in r]
    mismatches = [r for r in lines if r["msg"] == "Internal log: OTP is not match"]
    assert [r["request_id"] for r in mismatches] == ["guess-1", generated], mismatches
    assert mismatches[0]["trace_id"] == TRACE_ID
    # Without a caller's trace, a traced request begins a trace of its own.
    fresh = mismatches[1].get("trace_id")
    assert (re.fullmatch("[0-9a-f]{32}", fresh) and fresh != TRACE_ID) if tracing else fresh is None
    for line in lines:
        if line["msg"].startswith("isOTPMatch:"):
            assert line["request_id"] in ("guess-1", generated), line
        if line["msg"] in ("MongoDB is ready", "Redis is ready"):
            assert "request_id" not in line, line


# (id, configuration change, exit status, the lines expected among the objects)
START_UP_FAILURES = [
    (
        "setting-missing",
        {"REDIS_URI": ""},
        1,
        [
            ("stdout", "fatal", "Redis URI: "),
            ("stderr", "fatal", "Error in some value"),
            ("stderr", "fatal", "REDIS_URI is not set"),
        ],
    ),
    (
        "store-unreachable",
        {"MONGO_URI": "mongodb://127.0.0.1:{closed}/?serverSelectionTimeoutMS=300"},
        2,
        [
            ("stderr", "fatal", re.compile(r"panic: .+")),
            ("stderr", "fatal", re.compile(r"MongoDB at 127\.0\.0\.1:\d+ \(MONGO_URI\): .+")),
        ],
    ),
]


@pytest.mark.parametrize(
    "change, status, expected",
    [pytest.param(*case[1:], id=case[0]) for case in START_UP_FAILURES],
)
def test_start_up_failures_are_fatal_objects(start_service, stores, change, status, expected):
    closed = harness.free_port()
    env = harness.base_env(stores, LOG_FORMAT="json")
    env.update({k: val.format(closed=closed) for k, val in change.items()})
    service = start_service("", env)
    assert service.wait_exit(30) == status, service.describe()
    records = objects(service)
    assert_seen(records, expected)
    panics = [r for r in records if r["msg"].startswith("panic: ")]
    for panic in panics:
        assert panic["stack"] and all(isinstance(frame, str) for frame in panic["stack"]), panic


MISSPELT = "MANAGEMENT_ADR=127.0.0.1:1\n"
WARNING = (
    "`.env` line 1 sets MANAGEMENT_ADR, which is not a setting of this service; did you mean "
    "MANAGEMENT_ADDR?"
)

# (id, LOG_FORMAT, LOG_LEVEL, lines kept, lines dropped: (stream, text as the text format has it))
LEVELS = [
    (
        "text-info",
        "text",
        "info",
        [("stdout", "MongoDB is ready"), ("stdout", "Internal Log: User không hợp lệ"),
         ("stderr", WARNING), ("stderr", "Stopped")],
        [("stdout", "hello")],
    ),
    (
        "json-info",
        "json",
        "info",
        [("stdout", "MongoDB is ready"), ("stdout", "Internal Log: User không hợp lệ"),
         ("stderr", WARNING), ("stderr", "Stopped")],
        [("stdout", "hello")],
    ),
    (
        "text-warn",
        "text",
        "warn",
        [("stderr", WARNING)],
        [("stdout", "MongoDB is ready"), ("stdout", "Internal Log: User không hợp lệ"),
         ("stderr", "Stopped")],
    ),
]


def texts(service: harness.Service, log_format: str, stream: str) -> list[str]:
    """The lines of the stream as the text format writes them, the logger's date left out."""
    lines = service.stdout_lines() if stream == "stdout" else service.stderr_lines()
    if log_format == "json":
        return [json.loads(line)["msg"] for line in lines]
    return [re.sub("^" + harness.LOGGER_PREFIX, "", line) for line in lines]


@pytest.mark.parametrize(
    "log_format, level, kept, dropped", [pytest.param(*case[1:], id=case[0]) for case in LEVELS]
)
def test_log_level_drops_the_lines_below_it(start_service, stores, log_format, level, kept,
                                            dropped):
    service = start_service(
        MISSPELT, harness.base_env(stores, LOG_FORMAT=log_format, LOG_LEVEL=level)
    )
    deadline = time.monotonic() + 20
    while not launchers.listens_on(service.pid, service.port):
        assert service.running() and time.monotonic() < deadline, service.describe()
        time.sleep(0.05)
    # A verification request prints "hello", a refused registration its field's line.
    harness.request(service.port, "POST", v.LINK_PATH, v.JSON_HEADERS, b"{}")
    harness.request(
        service.port, "POST", REGISTER, v.JSON_HEADERS,
        json.dumps(harness.registration_body(username="short")),
    )
    # Once the process has ended, every line it wrote is in.
    service.send_signal(signal.SIGTERM)
    assert service.wait_exit(20) == 0, service.describe()
    written = {stream: texts(service, log_format, stream) for stream in ("stdout", "stderr")}
    for stream, text in kept:
        assert text in written[stream], (text, written)
    for stream, text in dropped:
        assert text not in written[stream], (text, written)
