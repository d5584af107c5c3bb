"""Registration under load: a thousand accepted registrations waiting at the same time.

Every registration takes the repeat path (its pre-user is inserted beforehand), which stores
the repeat's own credentials and so computes one bcrypt hash before the wait; the test checks
the waiting itself: every answer arrives after the 20-second wait, and the service's thread
count does not grow with the number of waiting requests, because a waiting registration holds a
timer, not a thread. Registrations are sent until the first of them could be answered, so all
that were sent wait at once however fast the machine stores them; how many a second get through
is a figure of the benchmarks (tools/bench), not a condition here.

The registrations share a few dozen addresses. The MongoDB-compatible test server scans the
whole collection for every lookup and update by address, so a thousand distinct pre-users
would make the store work before the wait (not the wait) the measured thing. Repeats of one
address are serialised by the service around their store operations, which the counts check:
every repeat is stored, and no count is reported more often than there are addresses.
"""

from __future__ import annotations

import asyncio
import collections
import datetime
import json
import os
import resource
import time
import uuid

import bcrypt
import pytest

import harness

ADDRESSES = 50
# At most 20 repeats of 50 addresses: the thousand waiting registrations (ACCT_LOAD_REPEATS
# asks for fewer).
REPEATS = int(os.environ.get("ACCT_LOAD_REPEATS", "20"))
WAITING = ADDRESSES * REPEATS
# Connections the test process and the service each hold, plus room for stores, pipes, logs.
FILES_NEEDED = WAITING + 512
# At most this many registrations are in their store phase (sent, no "counter" line yet), so
# that the stores' share stays within the 2-second store deadlines even on a small machine; on
# a larger one, as many as the process may use cores hash their passwords side by side.
STORE_WINDOW = max(8, len(os.sched_getaffinity(0)))
WAIT_SECONDS = 20
ANSWER_LOWER = WAIT_SECONDS - 1
# Registrations are sent for this long after the first: every one sent then waits while the
# first still does.
SEND_SECONDS = ANSWER_LOWER - 2
# Fewer waiting at once than one per address would not show that waits take no thread.
WAITING_AT_LEAST = ADDRESSES
ANSWER_UPPER = 40
# Threads the service may add during the load (store client internals): a constant, far below
# one per waiting request.
THREAD_SLACK = 8
PASSWORD = "Passw0rd!"


def raise_file_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < FILES_NEEDED:
        pytest.skip(
            f"needs {FILES_NEEDED} open files per process, the hard limit is {hard} "
            "(raise it with ulimit -Hn)"
        )
    wanted = FILES_NEEDED * 2 if hard == resource.RLIM_INFINITY else min(FILES_NEEDED * 2, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        # The service started afterwards inherits the raised limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def service_pid(service: harness.Service) -> int:
    # The harness keeps the child process private; its id is all this test needs of it.
    return service._process.proc.pid


def thread_count(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError(f"no Threads line for process {pid}")


def insert_preusers(stores: harness.Stores, count: int) -> list[dict]:
    """Pre-users in the stored form of a first registration, one per address."""
    hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=4, prefix=b"2a")).decode()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    documents = [
        {
            "username": harness.unique("load"),
            "uuid": str(uuid.uuid4()),
            "email": harness.unique_email("load"),
            "hash_password": hashed,
            "phone_number": "0123456789",
            "created_date": now,
            "update_date": now,
            # A Python int of this size is stored as a BSON 32-bit integer.
            "verify_sent_count": 1,
        }
        for _ in range(count)
    ]
    with stores.mongo_client() as client:
        client["Pelmora-shop"]["preusers"].insert_many([dict(d) for d in documents])
    return documents


def registration_body(preuser: dict) -> bytes:
    return json.dumps(
        {
            "username": preuser["username"],
            "uuid": preuser["uuid"],
            "email": preuser["email"],
            "password": PASSWORD,
            "confirm_password": PASSWORD,
            "phone_number": preuser["phone_number"],
        }
    ).encode()


def registration_request(port: int, preuser: dict) -> bytes:
    body = registration_body(preuser)
    head = (
        "POST /account/register HTTP/1.1\r\n"
        f"Host: {harness.LOOPBACK}:{port}\r\n"
        "Content-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n"
        "Connection: close\r\n\r\n"
    )
    return head.encode() + body


async def read_answer(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    """The status and body of one HTTP/1.1 answer (length-delimited or chunked)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        return status, await reader.readexactly(int(headers["content-length"]))
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                return status, body
            body += chunk[:-2]
    return status, await reader.read()


async def finish(tasks: list[asyncio.Task], timeout: float) -> None:
    """Waits for the tasks; those still running after timeout are cancelled, failures raised."""
    done, pending = await asyncio.wait(tasks, timeout=timeout)
    for task in pending:
        task.cancel()
    for task in done:
        if task.exception() is not None:
            raise task.exception()


def counter_lines(service: harness.Service) -> list[str]:
    return [line for line in service.stdout_lines() if line.startswith("counter ")]


class StoreProgress:
    """Counts the registrations past their store operations: each prints a "counter" line."""

    def __init__(self, service: harness.Service) -> None:
        self.service = service
        self.seen = 0
        self.done = 0

    def count(self) -> int:
        lines = self.service.stdout_lines()
        self.done += sum(1 for line in lines[self.seen :] if line.startswith("counter "))
        self.seen = len(lines)
        return self.done


async def waiting_registrations(service: harness.Service, preusers: list[dict], pid: int) -> dict:
    """Sends one registration on a connection of its own after another, the pre-users round
    and round, until SEND_SECONDS have passed. Each connection is opened just before its
    request: one held silent for longer than the header limit would be closed unanswered."""
    port = service.port
    answers: list[tuple[int, bytes, float] | None] = [None] * WAITING

    async def register(index: int) -> None:
        started = time.monotonic()
        reader, writer = await asyncio.open_connection(harness.LOOPBACK, port)
        writer.write(registration_request(port, preusers[index % len(preusers)]))
        await writer.drain()
        status, body = await read_answer(reader)
        answers[index] = (status, body, time.monotonic() - started)
        writer.close()

    stored = StoreProgress(service)
    tasks = []
    first_sent = time.monotonic()
    def sending() -> bool:
        return time.monotonic() - first_sent < SEND_SECONDS

    for index in range(WAITING):
        while index - stored.count() >= STORE_WINDOW and sending():
            await asyncio.sleep(0.01)
        if not sending():
            break
        tasks.append(asyncio.create_task(register(index)))

    # Samples while every registration is sent and none can have been answered yet.
    during = []
    while time.monotonic() - first_sent < ANSWER_LOWER - 1 and len(during) < 40:
        during.append(thread_count(pid))
        await asyncio.sleep(0.5)

    await finish(tasks, ANSWER_UPPER + 5)
    return {"answers": answers[: len(tasks)], "threads_during": during}


def test_a_thousand_registrations_wait_at_once_without_a_thread_each(stores, start_service):
    raise_file_limit()
    preusers = insert_preusers(stores, ADDRESSES)
    service = start_service("", harness.base_env(stores))
    service.wait_ready()
    pid = service_pid(service)

    # Warm-up through both stores and the blocking pool: an existing user is refused at once.
    user = {"username": harness.unique("warm"), "email": harness.unique_email("warm")}
    with stores.mongo_client() as client:
        client["Pelmora-shop"]["users"].insert_one(dict(user, active=True))
    warm = registration_body(dict(preusers[0], **user))
    refused = harness.request(service.port, "POST", "/account/register", body=warm)
    assert refused.status == 400, refused

    threads_before = thread_count(pid)
    run = asyncio.run(waiting_registrations(service, preusers, pid))
    threads_after = thread_count(pid)

    answers = run["answers"]
    sent = len(answers)
    assert sent >= WAITING_AT_LEAST, f"only {sent} registrations sent\n{service.describe()}"
    unanswered = [i for i, a in enumerate(answers) if a is None]
    assert not unanswered, f"{len(unanswered)} registrations unanswered\n{service.describe()}"
    wrong = [(i, a[0], a[1][:200], round(a[2], 2)) for i, a in enumerate(answers) if a[0] != 200]
    wrong += [(i, a[0], a[1][:200], round(a[2], 2)) for i, a in enumerate(answers) if a[1]]
    assert not wrong, f"{len(wrong)} answers not an empty 200, first: {wrong[:5]}"

    times = sorted(a[2] for a in answers)
    reported = collections.Counter(counter_lines(service))
    print(f"\nwaiting registrations: {sent} at once, answered after {times[0]:.1f} to "
          f"{times[-1]:.1f} s, threads {threads_before} before, at most "
          f"{max(run['threads_during'], default=None)} during")
    assert ANSWER_LOWER <= times[0] and times[-1] <= ANSWER_UPPER, (times[0], times[-1])
    assert run["threads_during"], "no thread sample taken during the wait"
    assert max(run["threads_during"]) <= threads_before + THREAD_SLACK, (
        threads_before, run["threads_during"], threads_after)

    with stores.mongo_client() as client:
        stored = client["Pelmora-shop"]["preusers"].find(
            {"email": {"$in": [p["email"] for p in preusers]}},
            {"email": 1, "verify_sent_count": 1},
        )
        counts = collections.Counter()
        repeats = collections.Counter()
        for doc in stored:
            counts[doc["email"]] += 1
            repeats[doc["email"]] = doc["verify_sent_count"] - 1
    assert counts == {p["email"]: 1 for p in preusers}
    # The registration sent i-th was a repeat of pre-user i modulo their number.
    assert repeats == collections.Counter(preusers[i % ADDRESSES]["email"] for i in range(sent))
    # "counter 0": the lookup missed its deadline, so the count before the update is unknown.
    most = max(repeats.values())
    possible = {f"counter {n}" for n in range(2, most + 2)} | {"counter 0"}
    assert set(reported) <= possible, reported
    assert all(reported[f"counter {n}"] <= ADDRESSES for n in range(2, most + 2)), reported
    assert sum(reported.values()) == sent


# --- a burst of new registrations -------------------------------------------------------------

# 400 new addresses at once: more hashes than the machine computes in the 2-second store
# deadlines. A small machine may ask for fewer (ACCT_BURST_REGISTRATIONS).
BURST = int(os.environ.get("ACCT_BURST_REGISTRATIONS", "400"))
# Each answer comes 20 s after its own pre-user was stored, and the last one is stored once
# every hash is done; generous for a shared machine.
BURST_ANSWER_UPPER = 120
REFUSAL_WITHIN = 1.0


def burst_body(username: str | None = None, email: str | None = None) -> dict:
    return {
        "username": username or harness.unique("b"),
        "uuid": str(uuid.uuid4()),
        "email": email or harness.unique_email("burst"),
        "password": PASSWORD,
        "confirm_password": PASSWORD,
        "phone_number": "0123456789",
    }


def stored_count(stores: harness.Stores, emails: list[str]) -> int:
    with stores.mongo_client() as client:
        return client["Pelmora-shop"]["preusers"].count_documents({"email": {"$in": emails}})


async def registration_burst(service, stores, bodies, refusal_body) -> dict:
    port = service.port
    connections = await asyncio.gather(
        *(asyncio.open_connection(harness.LOOPBACK, port) for _ in bodies)
    )
    answers: list[tuple[int, bytes, float] | None] = [None] * len(bodies)
    began = time.monotonic()

    async def register(index: int) -> None:
        reader, writer = connections[index]
        sent = time.monotonic()
        writer.write(registration_request(port, bodies[index]))
        await writer.drain()
        status, body = await read_answer(reader)
        answers[index] = (status, body, time.monotonic() - sent)
        writer.close()

    tasks = [asyncio.create_task(register(i)) for i in range(len(bodies))]

    # The refusal goes out while the hashes of the burst are queued and being computed.
    await asyncio.sleep(0.5)
    reader, writer = await asyncio.open_connection(harness.LOOPBACK, port)
    refusal_sent = time.monotonic()
    writer.write(registration_request(port, refusal_body))
    await writer.drain()
    refusal = await read_answer(reader)
    refusal_seconds = time.monotonic() - refusal_sent
    writer.close()
    stored_when_refused = await asyncio.to_thread(
        stored_count, stores, [b["email"] for b in bodies]
    )

    emails = [b["email"] for b in bodies]
    stored_seconds = None
    while time.monotonic() - began < BURST_ANSWER_UPPER:
        if await asyncio.to_thread(stored_count, stores, emails) == len(bodies):
            stored_seconds = time.monotonic() - began
            break
        await asyncio.sleep(0.2)

    await finish(tasks, BURST_ANSWER_UPPER + 5)
    return {
        "answers": answers,
        "refusal": refusal,
        "refusal_seconds": refusal_seconds,
        "stored_when_refused": stored_when_refused,
        "stored_seconds": stored_seconds,
    }


def test_a_burst_of_new_registrations_is_hashed_in_turn_and_every_one_stored(start_service):
    raise_file_limit()
    # Stores of its own: the test server scans whole collections, so the lookups of the burst
    # must not also scan what other tests stored.
    stores = harness.Stores()
    try:
        service = start_service("", harness.base_env(stores))
        service.wait_ready()
        known = {"username": harness.unique("k"), "email": harness.unique_email("known")}
        with stores.mongo_client() as client:
            client["Pelmora-shop"]["users"].insert_one(dict(known, active=True))
        refusal_body = burst_body(**known)
        warm = harness.request(
            service.port, "POST", "/account/register", body=json.dumps(refusal_body)
        )
        assert warm.status == 400, warm

        bodies = [burst_body() for _ in range(BURST)]
        run = asyncio.run(registration_burst(service, stores, bodies, refusal_body))

        answers = run["answers"]
        times = sorted(a[2] for a in answers if a is not None)
        figures = {
            "registrations": BURST,
            "last_stored_seconds": None if run["stored_seconds"] is None
            else round(run["stored_seconds"], 3),
            "refusal_seconds": round(run["refusal_seconds"], 3),
            "stored_when_refused": run["stored_when_refused"],
            "answer_seconds": {"min": round(times[0], 3), "max": round(times[-1], 3)}
            if times else None,
        }
        print(f"\nregistration burst: {json.dumps(figures)}")

        status, body = run["refusal"]
        assert status == 400 and json.loads(body)["type"] == "AccountExisted", (status, body)
        assert run["refusal_seconds"] < REFUSAL_WITHIN, figures
        unanswered = [i for i, a in enumerate(answers) if a is None]
        assert not unanswered, f"{len(unanswered)} unanswered\n{service.describe()}"
        wrong = [(i, a[0], a[1][:200]) for i, a in enumerate(answers) if (a[0], a[1]) != (200, b"")]
        assert not wrong, f"{len(wrong)} answers not an empty 200, first: {wrong[:5]}"
        assert run["stored_seconds"] is not None, figures
        assert times[0] >= ANSWER_LOWER, figures

        with stores.mongo_client() as client:
            stored = list(
                client["Pelmora-shop"]["preusers"].find(
                    {"email": {"$in": [b["email"] for b in bodies]}},
                    {"email": 1, "verify_sent_count": 1, "hash_password": 1},
                )
            )
        assert sorted(d["email"] for d in stored) == sorted(b["email"] for b in bodies)
        assert all(d["verify_sent_count"] == 1 for d in stored)
        assert all(d["hash_password"].startswith("$2a$10$") for d in stored)
        assert collections.Counter(counter_lines(service)) == {"counter 1": BURST}
    finally:
        stores.stop()
