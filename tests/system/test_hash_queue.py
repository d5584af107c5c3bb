"""The bounded hashing queue: with HASH_QUEUE_SECONDS=1, a burst of registrations of new
addresses is refused in part at once, 503 "ServiceBusy" with a Retry-After and nothing stored,
and the rest is stored and answered after the wait."""

from __future__ import annotations

import asyncio
import json
import time

import harness
import verification as v

BURST = 800
BUSY = v.error_body("Service busy", "Too many registrations at once, try again shortly",
                    "ServiceBusy")


async def register(port: int, body: bytes) -> tuple[int, dict[str, str], bytes, float]:
    """One registration on a connection of its own: status, headers, body, seconds taken."""
    began = time.monotonic()
    reader, writer = await asyncio.open_connection(harness.LOOPBACK, port)
    writer.write(b"POST /account/register HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                 b"\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    await writer.drain()
    raw = await asyncio.wait_for(reader.read(), timeout=90)
    writer.close()
    head, _, payload = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, payload, time.monotonic() - began


async def burst(port: int, bodies: list[bytes]):
    return await asyncio.gather(*(register(port, body) for body in bodies))


def test_a_burst_beyond_the_queue_is_refused_at_once_and_the_rest_is_stored(start_service,
                                                                            stores):
    service = start_service("", harness.base_env(stores, HASH_QUEUE_SECONDS="1"))
    service.wait_ready()
    bodies = [json.dumps(harness.registration_body(email=harness.unique_email("queue"))).encode()
              for _ in range(BURST)]
    answers = asyncio.run(burst(service.port, bodies))

    busy = [(body, a) for body, a in zip(bodies, answers) if a[0] == 503]
    stored = [(body, a) for body, a in zip(bodies, answers) if a[0] == 200]
    # A lookup of the burst may run out its deadline on a loaded machine (the sanitised binary
    # on 2 CPUs): a 500 that the service says MongoDB failed, and that stores nothing.
    failed = [(body, a) for body, a in zip(bodies, answers) if a[0] == 500]
    assert len(failed) <= v.registration_mongo_failures(service)
    assert len(busy) + len(stored) + len(failed) == BURST, sorted({a[0] for a in answers})
    assert busy and stored
    for body, (_, headers, payload, took) in busy:
        assert payload == BUSY
        assert int(headers["Retry-After"]) >= 1
        # At once, next to the stored ones' 20 s: the client opens its 800 connections one
        # after another, which on a loaded 2-CPU machine takes some seconds of its own.
        assert took < 10
    for body, (_, _, payload, took) in stored:
        assert payload == b""
        assert took >= 19.5
    with stores.mongo_client() as client:
        emails = {json.loads(body)["email"] for body, _ in busy + stored + failed}
        found = {doc["email"] for doc in client[v.DB]["preusers"].find(
            {"email": {"$in": sorted(emails)}}, {"email": 1})}
    assert found == {json.loads(body)["email"] for body, _ in stored}
    lines = service.stdout_lines()
    assert lines.count("Internal log: Registration refused, hashing queue full") == len(busy)
