"""Graceful shutdown: on SIGTERM or SIGINT the service stops accepting, answers every request it
has already read, the 20-second registration wait included, and exits."""

from __future__ import annotations

import signal
import socket
import threading
import time

import pytest

import harness
from harness import LOOPBACK, base_env, logger_line

REGISTER = "/account/register"
HEADERS = {"Content-Type": "application/json", "Origin": harness.ALLOWED_ORIGINS[0]}
WAIT_MIN, WAIT_MAX = 19, 30  # seconds: bounds for answers that come after the 20-second wait


class Registration(threading.Thread):
    """One registration on a connection of its own, answered in the background."""

    def __init__(self, port: int) -> None:
        super().__init__()
        self.port = port
        self.began = time.monotonic()
        self.elapsed: float | None = None
        self.response: harness.Response | None = None
        self.failure: Exception | None = None
        self.start()

    def run(self) -> None:
        try:
            self.response = harness.request(
                self.port, "POST", REGISTER, HEADERS, harness.valid_registration(), timeout=60
            )
        except Exception as failure:  # the connection closed before an answer
            self.failure = failure
        self.elapsed = time.monotonic() - self.began


def waiting_registration(service: harness.Service) -> Registration:
    """A registration that has passed its store phase and is in its 20-second wait."""
    before = len([line for line in service.stdout_lines() if line.startswith("timerCreate")])
    registration = Registration(service.port)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if len([l for l in service.stdout_lines() if l.startswith("timerCreate")]) > before:
            return registration
        time.sleep(0.05)
    raise AssertionError("registration did not reach its wait:\n" + service.describe())


def refused(port: int) -> bool:
    try:
        socket.create_connection((LOOPBACK, port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_waiting_registration_is_answered_before_the_process_exits(
    stores, start_service, number
):
    service = start_service("", base_env(stores))
    service.wait_ready()
    idle = harness.Client(service.port)
    assert idle.request("GET", "/nowhere").status == 404
    registration = waiting_registration(service)

    service.send_signal(number)
    assert service.wait_for_line(logger_line("Shutting down"), 5, stream="stderr")
    assert refused(service.port)
    idle.conn.sock.settimeout(5)
    assert idle.conn.sock.recv(1) == b""  # idle kept-alive connections are closed
    idle.close()

    status = service.wait_exit(WAIT_MAX)
    registration.join()
    assert registration.failure is None, registration.failure
    assert registration.response.status == 200
    assert WAIT_MIN <= registration.elapsed < WAIT_MAX, registration.elapsed
    assert status == 0, service.describe()
    stderr = service.stderr_lines()
    assert logger_line("Shutting down").match(stderr[-2]), stderr
    assert logger_line("Stopped").match(stderr[-1]), stderr


def test_the_drain_limit_ends_the_wait_with_status_1(stores, start_service):
    service = start_service("", base_env(stores, SHUTDOWN_TIMEOUT="2s"))
    service.wait_ready()
    registration = waiting_registration(service)

    began = time.monotonic()
    service.send_signal(signal.SIGTERM)
    status = service.wait_exit(10)
    elapsed = time.monotonic() - began
    registration.join()
    assert status == 1, service.describe()
    assert 1.5 <= elapsed < 6, elapsed
    assert registration.response is None
    assert logger_line("Stopped with 1 requests unanswered").match(service.stderr_lines()[-1])


def test_a_second_signal_ends_the_drain_at_once(stores, start_service):
    service = start_service("", base_env(stores))
    service.wait_ready()
    registration = waiting_registration(service)

    service.send_signal(signal.SIGTERM)
    assert service.wait_for_line(logger_line("Shutting down"), 5, stream="stderr")
    began = time.monotonic()
    service.send_signal(signal.SIGTERM)
    status = service.wait_exit(5)
    assert status == 1, service.describe()
    assert time.monotonic() - began < 2
    registration.join()
    assert registration.response is None


def test_no_request_in_progress_stops_at_once(stores, start_service):
    service = start_service("", base_env(stores))
    service.wait_ready()
    assert harness.request(service.port, "GET", "/nowhere").status == 404
    began = time.monotonic()
    service.send_signal(signal.SIGTERM)
    assert service.wait_exit(5) == 0, service.describe()
    assert time.monotonic() - began < 2
    assert logger_line("Stopped").match(service.stderr_lines()[-1])
