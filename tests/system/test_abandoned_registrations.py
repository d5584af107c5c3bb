"""Registrations whose clients have gone: a flood of repeat registrations of one pending address,
each sent and dropped at once, is neither hashed nor written, and its connections are freed at
once; a client that leaves during the wait frees its connection at the close."""

from __future__ import annotations

import json
import socket
import struct
import threading
import time

import pytest

import harness
import verification as v
from test_management import parse_exposition, series

FLOOD_CONNECTIONS = 64
FLOOD_SECONDS = 10
ABANDONED = "Internal log: Registration abandoned, the client closed the connection"
OUTCOMES = ("stored", "refused", "failed", "abandoned", "busy")


class Managed:
    def __init__(self, start_service, stores: harness.Stores) -> None:
        self.metrics_port = harness.free_port()
        self.service = start_service("", harness.base_env(
            stores, MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{self.metrics_port}"))
        self.service.wait_ready()

    def samples(self) -> dict:
        resp = harness.request(self.metrics_port, "GET", "/metrics", timeout=10)
        return parse_exposition(resp.body.decode())


def registration_bytes(body: dict) -> bytes:
    data = json.dumps(body).encode()
    return (b"POST /account/register HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(data), data))


def send_and_drop(port: int, request: bytes, reset: bool) -> None:
    with socket.create_connection((harness.LOOPBACK, port), timeout=5) as sock:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.sendall(request)


def open_connections(managed: Managed) -> float:
    return managed.samples()[series("account_http_connections_open")]


def settled_samples(managed: Managed) -> dict:
    """The metrics once the flood's last registrations are counted. Connections still in the
    listener's backlog when the last open one closed are accepted and dropped after it, so the
    counts are read when two readings in a row agree with each other and with the lines."""
    deadline = time.monotonic() + 10
    last = None
    while True:
        samples = managed.samples()
        counts = tuple(samples[series("account_registrations_total", outcome=outcome)]
                       for outcome in OUTCOMES)
        abandoned = counts[OUTCOMES.index("abandoned")]
        lines = managed.service.stdout_lines().count(ABANDONED)
        reading = (counts, samples[series("account_http_connections_open")], lines)
        if reading == last and lines == abandoned:
            return samples
        assert time.monotonic() < deadline, reading
        last = reading
        time.sleep(0.3)


def test_a_flood_of_dropped_repeat_registrations_is_neither_hashed_nor_written(start_service,
                                                                                stores):
    managed = Managed(start_service, stores)
    account = v.pending(stores)
    request = registration_bytes(harness.registration_body(email=account.email))
    sent = [0] * FLOOD_CONNECTIONS
    stop = time.monotonic() + FLOOD_SECONDS

    def flood(i: int) -> None:
        while time.monotonic() < stop:
            send_and_drop(managed.service.port, request, reset=i % 2 == 1)
            sent[i] += 1

    threads = [threading.Thread(target=flood, args=(i,)) for i in range(FLOOD_CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ended = time.monotonic()

    # Every connection of the flood ends within a moment of the last one sent (well under a
    # second on a quiet machine; the bound leaves room for the sanitised binary on 2 CPUs).
    while open_connections(managed) > 0:
        assert time.monotonic() - ended < 10, open_connections(managed)
        time.sleep(0.05)

    requests = sum(sent)
    samples = settled_samples(managed)
    hashes = samples[series("account_bcrypt_duration_seconds_count")]
    outcomes = {outcome: samples[series("account_registrations_total", outcome=outcome)]
                for outcome in OUTCOMES}
    read = sum(outcomes.values())
    abandoned = outcomes["abandoned"]
    [pre] = v.preusers(stores, account.email)
    written = pre["verify_sent_count"] - account.sent_count
    # Connections past the per-client cap are closed unread; the rest are read.
    assert requests > 200 and read > 100, (requests, outcomes)
    # A request whose close the server had not yet seen when its hash started may still be
    # hashed and written; nearly all are not, and each of the others was dropped as abandoned,
    # refused at once while the hashing queue was full, or failed in its store calls on a loaded
    # machine.
    assert hashes < read / 10, (hashes, outcomes)
    assert written <= hashes
    assert abandoned + outcomes["busy"] + outcomes["failed"] >= read - hashes, outcomes
    assert abandoned > 0, outcomes
    assert managed.service.stdout_lines().count(ABANDONED) == abandoned


def test_a_client_that_leaves_during_the_wait_frees_its_connection_and_keeps_its_write(
        start_service, stores):
    managed = Managed(start_service, stores)
    body = harness.registration_body()
    with socket.create_connection((harness.LOOPBACK, managed.service.port), timeout=5) as sock:
        sock.sendall(registration_bytes(body))
        assert managed.service.wait_for_line("timerCreate ", timeout=10)
        assert open_connections(managed) == 1
    left = time.monotonic()
    while open_connections(managed) > 0:
        assert time.monotonic() - left < 2
        time.sleep(0.05)
    samples = managed.samples()
    assert samples[series("account_registrations_waiting")] == 0
    assert samples[series("account_registrations_total", outcome="stored")] == 1
    assert v.preusers(stores, body["email"])


@pytest.mark.parametrize("pipelined", [1, 2])
def test_requests_pipelined_behind_a_registration_are_answered(start_service, stores, pipelined):
    # A watched registration must leave the bytes of the requests behind it to them.
    managed = Managed(start_service, stores)
    invalid = json.dumps({"username": "x"}).encode()
    behind = (b"POST /account/register HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s"
              % (len(invalid), invalid)) * pipelined
    with socket.create_connection((harness.LOOPBACK, managed.service.port), timeout=40) as sock:
        sock.sendall(registration_bytes(harness.registration_body()) + behind)
        received = b""
        while received.count(b"HTTP/1.1 ") < 1 + pipelined:
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk
    answers = received.split(b"HTTP/1.1 ")[1:]
    assert answers[0].startswith(b"200 OK")
    assert all(a.startswith(b"400 Bad Request") and b"InvalidInput" in a for a in answers[1:])
