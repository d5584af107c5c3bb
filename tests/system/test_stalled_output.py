"""Operator lines never hold up serving: the service runs with standard output on a pipe that
nobody reads, far more lines than the pipe holds are printed, and 404s, refusals and
registrations are still answered; once that pipe is closed, the process keeps serving."""

from __future__ import annotations

import concurrent.futures
import json
import os
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

import harness

# Each refused registration prints five lines of about 40 bytes: 3,000 of them are some
# 600 KB, ten times what a pipe holds.
REFUSALS = 3000
SENDERS = 8
AT_ONCE = 2  # seconds: bound for answers that do not wait
WAIT_SECONDS = 20
PASSWORD = "Passw0rd!"


class StalledService:
    """The service binary with standard output on a pipe whose reading end is held, unread."""

    def __init__(self, env: dict[str, str]) -> None:
        self.workdir = Path(tempfile.mkdtemp(prefix="acct-stalled-"))
        (self.workdir / ".env").write_text("")
        self.port = int(env["API_TEST_PORT"].rsplit(":", 1)[1])
        self.unread, stdout = os.pipe()
        self.stderr: list[str] = []
        clean = harness.clean_env(env)
        self.proc = subprocess.Popen(
            [str(harness.binary_path())], cwd=self.workdir, env=clean,
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
        )
        os.close(stdout)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self) -> None:
        for raw in iter(self.proc.stderr.readline, b""):
            self.stderr.append(raw.decode("utf-8", errors="replace").rstrip("\n"))

    def wait_ready(self) -> None:
        listening = harness.logger_line("Listening on .*")
        deadline = time.monotonic() + 20
        while not any(listening.match(line) for line in self.stderr):
            assert time.monotonic() < deadline and self.proc.poll() is None, self.stderr
            time.sleep(0.05)
        assert harness.wait_for_port(self.port, 20, alive=lambda: self.proc.poll() is None)

    def close_output(self) -> None:
        os.close(self.unread)
        self.unread = -1

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)
        if self.unread >= 0:
            os.close(self.unread)


def body(**overrides) -> str:
    fields = {
        "username": harness.unique("s"),
        "uuid": str(uuid.uuid4()),
        "email": harness.unique_email("stalled"),
        "password": PASSWORD,
        "confirm_password": PASSWORD,
        "phone_number": "0123456789",
    }
    fields.update(overrides)
    return json.dumps(fields)


def refuse_many(port: int, count: int) -> list[int]:
    """Sends `count` invalid registrations over a few kept-alive connections; their statuses."""

    def send(share: int) -> list[int]:
        client = harness.Client(port, timeout=AT_ONCE * 5)
        try:
            return [
                client.request("POST", "/account/register", body="{}").status
                for _ in range(share)
            ]
        finally:
            client.close()

    with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
        shares = pool.map(send, [count // SENDERS] * SENDERS)
        return [status for share in shares for status in share]


def answered_at_once(port: int, method: str, path: str, payload: str | None = None):
    began = time.monotonic()
    resp = harness.request(port, method, path, body=payload, timeout=AT_ONCE * 5)
    return resp, time.monotonic() - began


def register_in_background(port: int, payload: str) -> concurrent.futures.Future:
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(
        harness.request, port, "POST", "/account/register", None, payload, WAIT_SECONDS * 3
    )
    pool.shutdown(wait=False)
    return future


def test_a_stalled_then_closed_standard_output_never_stops_serving(stores):
    service = StalledService(harness.base_env(stores))
    try:
        service.wait_ready()
        port = service.port
        first = json.loads(body())
        first_registration = register_in_background(port, json.dumps(first))

        statuses = refuse_many(port, REFUSALS)
        assert statuses == [400] * len(statuses)
        not_found, took = answered_at_once(port, "GET", "/no/such/route")
        assert not_found.status == 404 and took < AT_ONCE, (not_found, took)
        refused, took = answered_at_once(port, "POST", "/account/register", "{}")
        assert refused.status == 400 and took < AT_ONCE, (refused, took)

        # The reader goes away: writes of lines fail from now on, and the process stays.
        service.close_output()
        second = json.loads(body())
        second_registration = register_in_background(port, json.dumps(second))
        statuses = refuse_many(port, REFUSALS // 10)
        assert statuses == [400] * len(statuses)
        not_found, took = answered_at_once(port, "GET", "/no/such/route")
        assert not_found.status == 404 and took < AT_ONCE, (not_found, took)

        for registration, fields in ((first_registration, first), (second_registration, second)):
            answer = registration.result(timeout=WAIT_SECONDS * 3)
            assert (answer.status, answer.body) == (200, b""), answer
            with stores.mongo_client() as client:
                stored = client["Pelmora-shop"]["preusers"].find_one({"email": fields["email"]})
            assert stored is not None and stored["username"] == fields["username"]
        assert service.proc.poll() is None, service.stderr
        assert not any(line.startswith("panic: ") for line in service.stderr), service.stderr
    finally:
        service.stop()
