"""A hostile Redis: a server of this test's own on loopback that speaks just enough of the
protocol for the service to start, then answers commands with wide replies of empty strings that
each keep the limits of one reply (1,048,000 of them are about 6 MB on the wire) but, twenty at
once, would take gigabytes once parsed. The replies being read count against one budget of the
process: a reply is refused as it passes it, its request answered as a Redis failure is, and the
service keeps serving with little memory."""

from __future__ import annotations

import asyncio
import json
import threading
import time
import uuid

import pytest

import harness
import verification as v
from verification import assert_json_answer

BURST = 20
PEAK_BOUND = 200 * 1000 * 1000  # bytes of resident memory, at the highest
DEADLINE = 5  # seconds of each store call on the verification paths
INTERNAL_ERROR = v.error_body(
    "Internal error", "Internal error please try again later", "InternalError"
)
OVER_BUDGET_LINE = (
    "Internal log: Email not valid: redis: protocol error: "
    "replies being read would hold more than 67108864 bytes"
)
# A reply read whole is an array, which no GET answers.
NOT_A_TEXT_LINE = "Internal log: Email not valid: redis: unexpected reply type"


def wide_reply(elements: int) -> bytes:
    return b"*%d\r\n" % elements + b"$0\r\n\r\n" * elements


class HostileRedis:
    """Refuses HELLO as a server of the older protocol does, answers PING, and answers every
    other command with the wide reply, or, once tamed, with a nil."""

    def __init__(self, reply: bytes) -> None:
        self.reply = reply
        self.tamed = False
        self._connections: set[asyncio.Task] = set()
        self._loop = asyncio.new_event_loop()
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, harness.LOOPBACK, 0)
        )
        self.port = self._server.sockets[0].getsockname()[1]
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()

    @property
    def uri(self) -> str:
        return f"redis://{harness.LOOPBACK}:{self.port}/0"

    @staticmethod
    async def _command(reader: asyncio.StreamReader) -> list[bytes] | None:
        header = await reader.readline()
        if not header.startswith(b"*"):
            return None
        args = []
        for _ in range(int(header[1:])):
            length = int((await reader.readline())[1:])
            args.append((await reader.readexactly(length + 2))[:-2])
        return args

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._connections.add(asyncio.current_task())
        try:
            while (args := await self._command(reader)) is not None:
                name = args[0].upper()
                if name == b"HELLO":
                    writer.write(b"-ERR unknown command 'HELLO'\r\n")
                elif name == b"PING":
                    writer.write(b"+PONG\r\n")
                elif self.tamed:
                    writer.write(b"$-1\r\n")
                else:
                    writer.write(self.reply)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self._connections.discard(asyncio.current_task())
            writer.close()

    def stop(self) -> None:
        async def close() -> None:
            self._server.close()
            await self._server.wait_closed()
            connections = list(self._connections)
            for connection in connections:
                connection.cancel()
            await asyncio.gather(*connections, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


def peak_resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def send_passcode(port: int):
    """A passcode for a new address, and the seconds its answer took."""
    body = json.dumps({"otp": "123456", "email": harness.unique_email(), "uuid": str(uuid.uuid4())})
    began = time.monotonic()
    resp = harness.request(port, "POST", v.OTP_PATH, v.JSON_HEADERS, body)
    return resp, time.monotonic() - began


def redis_failures(service: harness.Service) -> list[str]:
    """The lines of passcodes whose record Redis failed to give."""
    return [line for line in service.stdout_lines() if line.startswith("Internal log: Email not")]


@pytest.fixture
def hostile_redis(elements):
    server = HostileRedis(wide_reply(elements))
    yield server
    server.stop()


# (id, empty strings in each reply, the lines the failures may print)
WIDTHS = [
    # The nodes of one reply alone pass the budget: each is refused by its header.
    ("each past the budget", 1_048_000, {OVER_BUDGET_LINE}),
    # One reply fits, two do not: those read at once with another are refused.
    ("two past the budget", 300_000, {OVER_BUDGET_LINE, NOT_A_TEXT_LINE}),
]


@pytest.mark.parametrize(
    "elements, lines", [pytest.param(*width[1:], id=width[0]) for width in WIDTHS]
)
def test_wide_replies_at_once_fail_within_the_budget(stores, start_service, hostile_redis, lines):
    service = start_service("", harness.base_env(stores, REDIS_URI=hostile_redis.uri))
    service.wait_ready()

    answered = harness.at_once(*[lambda: send_passcode(service.port)] * BURST)

    for resp, seconds in answered:
        assert_json_answer(resp, 500, INTERNAL_ERROR)
        # Answered as the replies came, not at the deadline of the store call.
        assert seconds < DEADLINE, seconds
    deadline = time.monotonic() + 10
    while len(failures := redis_failures(service)) < BURST and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(failures) == BURST and set(failures) <= lines, failures
    # The sanitised binary keeps freed memory in quarantine, so its peak says nothing of the
    # budget: the release binary's is the figure.
    if not harness.sanitized(service.pid):
        peak = peak_resident_bytes(service.pid)
        assert peak < PEAK_BOUND, f"peak resident memory {peak} bytes"

    # Still serving, over new connections, with the budget whole again for ordinary replies.
    hostile_redis.tamed = True
    assert service.running()
    resp, _ = send_passcode(service.port)
    assert_json_answer(resp, 400, v.EMAIL_NOT_VALID)
