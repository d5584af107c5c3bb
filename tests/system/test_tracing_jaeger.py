"""One registration's trace in a real Jaeger (built by tools/jaeger/build), read back through
Jaeger's query API: the server span with the store, hash and hold spans below it."""

from __future__ import annotations

import json
import os
import time
import urllib.request
from pathlib import Path

import pytest

import harness
from harness import base_env

JAEGER = Path(__file__).resolve().parents[2] / ".local" / "bin" / "jaeger"
CONFIG = Path(__file__).resolve().parents[2] / "tools" / "jaeger" / "config.yaml"
TRACE = "0af7651916cd43dd8448eb211c80319c"

pytestmark = pytest.mark.skipif(
    not os.access(JAEGER, os.X_OK),
    reason=f"Jaeger is not built ({JAEGER}); tools/jaeger/build builds it",
)


@pytest.fixture
def jaeger():
    ports = {name: harness.free_port() for name in
             ("JAEGER_OTLP_PORT", "JAEGER_QUERY_PORT", "JAEGER_QUERY_GRPC_PORT")}
    process = harness._Process([str(JAEGER), "--config", str(CONFIG)], CONFIG.parent,
                               dict(os.environ, **{k: str(v) for k, v in ports.items()}))
    try:
        assert harness.wait_for_port(ports["JAEGER_OTLP_PORT"], 60), process.describe()
        assert harness.wait_for_port(ports["JAEGER_QUERY_PORT"], 60), process.describe()
        yield ports
    finally:
        process.stop()


def test_a_registrations_trace_tree_in_jaeger(start_service, stores, jaeger):
    service = start_service("", base_env(
        stores,
        OTEL_EXPORTER_OTLP_ENDPOINT=f"http://{harness.LOOPBACK}:{jaeger['JAEGER_OTLP_PORT']}",
        OTEL_BSP_SCHEDULE_DELAY="200",
    ))
    service.wait_ready()
    resp = harness.request(service.port, "POST", "/account/register", {
        "traceparent": f"00-{TRACE}-b7ad6b7169203331-01", "Content-Type": "application/json",
    }, json.dumps(harness.registration_body()))
    assert resp.status == 200
    url = f"http://{harness.LOOPBACK}:{jaeger['JAEGER_QUERY_PORT']}/api/traces/{TRACE}"
    deadline = time.monotonic() + 20
    spans = []
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                data = json.load(answer)["data"]
            spans = data[0]["spans"] if data else []
        except OSError:
            spans = []
        names = {s["operationName"] for s in spans}
        if {"POST /account/register", "password hash", "registration hold"} <= names:
            break
        time.sleep(0.2)
    by_name = {s["operationName"]: s for s in spans}
    root = by_name["POST /account/register"]
    assert [r["spanID"] for r in root["references"]] == ["b7ad6b7169203331"]
    below = [s for s in spans if s is not root]
    assert any(s["operationName"].startswith("find ") for s in below), spans
    for span in below:
        assert [r["spanID"] for r in span["references"]] == [root["spanID"]], span
