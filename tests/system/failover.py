"""Building blocks of the failover tests and of the failover benchmark: pending accounts with
passcode records on a sentinel-managed set, a steady load of passcode checks and registrations
that records every answer, and a subscription of the test's own to the sentinels' switches.
"""

from __future__ import annotations

import itertools
import json
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import harness
import verification as v

# What a passcode check with a wrong passcode answers while the stores work, and what a store
# failure answers.
WRONG_PASSCODE = (400, v.OTP_NOT_MATCH)
INTERNAL_ERROR = (500, v.error_body(
    "Internal error", "Internal error please try again later", "InternalError"))
COUNTER = 5


def pending_accounts(stores: harness.Stores, sset: harness.SentinelSet, count: int):
    """count pending accounts, each with a passcode record on the set's primary, replicated."""
    accounts = [v.new_account() for _ in range(count)]
    with stores.mongo_client() as client:
        client[v.DB]["preusers"].insert_many([
            {
                "username": a.username, "uuid": a.uuid, "email": a.email,
                "hash_password": v.HASH, "phone_number": a.phone, "created_date": a.created,
                "update_date": a.updated, "verify_sent_count": a.sent_count,
            }
            for a in accounts
        ])
    primary = sset.node(sset.primary_index())
    with primary.pipeline(transaction=False) as pipe:
        for a in accounts:
            pipe.set("otp:" + a.email, v.record_text(a.email, COUNTER))
        pipe.execute()
    assert sset.replicated()
    return accounts


def wrong_passcode(account: v.Account) -> str:
    right = v.hotp(account.uuid, account.email, COUNTER)
    return "000000" if right != "000000" else "111111"


@dataclass
class Answer:
    kind: str  # "check" or "registration"
    sent: float  # time.monotonic()
    answered: float
    status: int | None  # None: no answer (the connection failed or the client's limit passed)
    body: bytes
    email: str

    def normal(self) -> bool:
        if self.kind == "check":
            return (self.status, self.body) == WRONG_PASSCODE
        return (self.status, self.body) == (200, b"")


# A wrong passcode answers 400 for the first five attempts on a record; each account takes this
# many, so that none reaches the limit even when the counts of a failover's last moment survive.
USES_PER_ACCOUNT = 4


class Load:
    """Passcode checks (a wrong passcode, each account USES_PER_ACCOUNT times) from `checkers`
    threads, each pausing `pause` seconds after an answer, and, when `registrations_every` is set,
    one new registration that often; every answer is recorded until stop()."""

    def __init__(self, service: harness.Service, accounts: list[v.Account], checkers: int = 3,
                 pause: float = 0.05, registrations_every: float | None = None) -> None:
        self.service = service
        self.answers: list[Answer] = []
        self._lock = threading.Lock()
        self._pause = pause
        self._accounts = (a for a in accounts for _ in range(USES_PER_ACCOUNT))
        self._stop = threading.Event()
        self._start = time.monotonic()
        self._threads = [threading.Thread(target=self._check, daemon=True)
                         for _ in range(checkers)]
        self._registrations = ThreadPoolExecutor(200) if registrations_every else None
        if registrations_every:
            self._threads.append(threading.Thread(
                target=self._register, args=(registrations_every,), daemon=True))
        for thread in self._threads:
            thread.start()

    def _send(self, kind: str, path: str, body: str, email: str, timeout: float) -> None:
        sent = time.monotonic()
        try:
            resp = harness.request(self.service.port, "POST", path, v.JSON_HEADERS, body,
                                   timeout=timeout)
            status, data = resp.status, resp.body
        except OSError:
            status, data = None, b""
        with self._lock:
            self.answers.append(Answer(kind, sent, time.monotonic(), status, data, email))

    def _check(self) -> None:
        while not self._stop.is_set():
            with self._lock:
                account = next(self._accounts, None)
            if account is None:
                raise AssertionError("the load ran out of accounts")
            body = json.dumps({"otp": wrong_passcode(account), "email": account.email,
                               "uuid": account.uuid})
            self._send("check", v.OTP_PATH, body, account.email, timeout=15)
            self._stop.wait(self._pause)

    def _register(self, every: float) -> None:
        for tick in itertools.count():
            if self._stop.wait(max(0.0, self._start + tick * every - time.monotonic())):
                return
            body = harness.registration_body()
            self._registrations.submit(self._send, "registration", "/account/register",
                                       json.dumps(body), body["email"], 40)

    def stop(self) -> list[Answer]:
        """Stops sending, waits for every answer, and returns them in the order they were sent."""
        self._stop.set()
        for thread in self._threads:
            thread.join()
        if self._registrations:
            self._registrations.shutdown(wait=True)
        with self._lock:
            return sorted(self.answers, key=lambda a: a.sent)


class SwitchWatcher:
    """The test's own subscription to a sentinel's "+switch-master" channel: when the first
    switch of MASTER after start was seen, by time.monotonic()."""

    def __init__(self, sset: harness.SentinelSet, sentinel_port: int) -> None:
        self.seen: float | None = None
        self.message: str | None = None
        self._pubsub = sset.sentinel(sentinel_port).pubsub()
        self._pubsub.subscribe("+switch-master")
        self._pubsub.get_message(timeout=2)  # the confirmation
        self._thread = threading.Thread(target=self._listen, daemon=True)
        self._done = threading.Event()
        self._thread.start()

    def _listen(self) -> None:
        while not self._done.is_set():
            message = self._pubsub.get_message(timeout=0.05)
            if message and message["type"] == "message":
                text = message["data"]
                if text.split(" ", 1)[0] == harness.SentinelSet.MASTER and self.seen is None:
                    self.seen = time.monotonic()
                    self.message = text

    def wait(self, timeout: float) -> float | None:
        deadline = time.monotonic() + timeout
        while self.seen is None and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.seen

    def close(self) -> None:
        self._done.set()
        self._thread.join()
        self._pubsub.close()


def first_normal_after(answers: list[Answer], moment: float, kind: str = "check") -> Answer | None:
    """The first answer of that kind sent after the moment that is a normal one."""
    return next((a for a in answers if a.kind == kind and a.sent >= moment and a.normal()), None)


def tally(answers: list[Answer]) -> dict[str, int]:
    """How many answers of each kind and status."""
    counts: dict[str, int] = {}
    for a in answers:
        key = f"{a.kind} {a.status if a.status is not None else 'none'}"
        counts[key] = counts.get(key, 0) + 1
    return dict(sorted(counts.items()))
