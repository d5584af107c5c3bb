"""POST /account/register against real stores: input validation, the existence and resend-limit
checks, and the pre-user write.

Refusals are answered at once and run on the module's service. An accepted registration is
answered only after a 20-second wait, so those cases run all at once in threads, each on a
service of its own (its operator lines are then its own), and are checked when all have ended.
"""

from __future__ import annotations

import json
import re
import threading
import time
import traceback
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Callable

import bcrypt
import pytest
from bson.codec_options import CodecOptions
from bson.objectid import ObjectId
from bson.son import SON

import harness
from harness import ALLOWED_ORIGINS, LOOPBACK, at_once, base_env, unique, unique_email

REGISTER = "/account/register"
ORIGIN = ALLOWED_ORIGINS[0]
HEADERS = {"Content-Type": "application/json", "Origin": ORIGIN}

AT_ONCE = 2  # seconds: bound for answers that come before the pre-user write
WAIT_MIN, WAIT_MAX = 19, 30  # seconds: bounds for answers that come after the 20-second wait

LABEL_LINES = {
    "User": "Internal Log: User kh\u00f4ng h\u1ee3p l\u1ec7",
    "Email": "Internal Log: Email kh\u00f4ng h\u1ee3p l\u1ec7",
    "Password": "Internal Log: Password kh\u00f4ng h\u1ee3p l\u1ec7",
    "ConfirmPassword": "Internal Log: Nh\u1eadp l\u1ea1i m\u1eadt kh\u1ea9u sai",
    "PhoneNumber": "Internal Log: S\u0110T kh\u00f4ng h\u1ee3p l\u1ec7",
}
ALL_LABELS = list(LABEL_LINES)
EXISTS_LINE = "Internal Log: Email or username already had register"
NO_RECORD_LINE = (
    "Internal Log: Can't get data from redis or data not exist or first time register"
)
RATE_LINE = "Internal Log: Rate limit send verify mail"
REDIS_REFUSED_LINE = "Internal Log: Can not connect to redis server"
USER_QUERY_LINE = "Internal Log: Internal error"
HASH_FAILED_LINE = "Internal Log :Fail to hash password"
UPDATE_FAILED_LINE = "Internal log: Update document fail"

TIMER_CREATE = re.compile(
    r"^timerCreate (?P<clock>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.(?P<frac>\d{1,9}))? "
    r"(?P<zone>[+-]\d{4}) \S+ m=\+(?P<uptime>\d+\.\d{9})$"
)

# Passes validation (20 characters) but is more than the hasher takes.
PASSWORD_OF_74_BYTES = "\U0001f600" * 18 + "!1"
assert len(PASSWORD_OF_74_BYTES) == 20 and len(PASSWORD_OF_74_BYTES.encode()) == 74

PREUSER_KEYS = [
    "_id",
    "username",
    "uuid",
    "email",
    "hash_password",
    "phone_number",
    "created_date",
    "update_date",
    "verify_sent_count",
]


def invalid_input(errors: list[str]) -> dict:
    return {
        "errors": errors,
        "message": "Error in input data please check again",
        "type": "InvalidInput",
    }


INTERNAL_ERROR = {
    "errors": ["Internal error"],
    "message": "Internal error please try again later",
    "type": "InternalError",
}
ACCOUNT_EXISTED = {
    "errors": ["Account existed"],
    "message": "Email or username already had register",
    "type": "AccountExisted",
}


def rate_limit(seconds: int) -> dict:
    return {
        "errors": ["Rate limit send verify mail"],
        "message": f"wait {seconds} to send verify mail again",
        "type": "RateLimit",
    }


# --- requests and answers -------------------------------------------------------------------


def valid_body(**overrides) -> dict:
    return harness.registration_body(**overrides)


def encode(body: dict | bytes) -> bytes:
    if isinstance(body, bytes):
        return body
    return json.dumps(body, ensure_ascii=False).encode()


def register(port: int, body: dict | bytes) -> tuple[harness.Response, float]:
    """The answer to one registration on a connection of its own, and how long it took."""
    began = time.monotonic()
    resp = harness.request(port, "POST", REGISTER, HEADERS, encode(body), timeout=60)
    return resp, time.monotonic() - began


def assert_json_answer(resp: harness.Response, status: int, expected: dict) -> None:
    assert resp.status == status, resp.body
    assert resp.header("Content-Type") == "application/json"
    assert resp.header("Access-Control-Allow-Origin") == "*"
    wire = json.dumps(expected, ensure_ascii=False, separators=(",", ":")) + "\n"
    assert resp.body == wire.encode()


def assert_empty_answer(resp: harness.Response, elapsed: float) -> None:
    assert resp.status == 200, resp.body
    assert resp.body == b""
    assert resp.header("Content-Type") is None
    assert resp.header("Access-Control-Allow-Origin") == ORIGIN
    assert WAIT_MIN <= elapsed < WAIT_MAX, elapsed


def assert_answered_after_wait(resp, elapsed, status: int, expected: dict) -> None:
    assert_json_answer(resp, status, expected)
    assert WAIT_MIN <= elapsed < WAIT_MAX, elapsed


def printed_during(service: harness.Service, action: Callable):
    """The result of action and the lines the service printed while it ran (and shortly after)."""
    before = len(service.stdout_lines())
    result = action()
    time.sleep(0.2)
    return result, service.stdout_lines()[before:]


def fresh_second() -> int:
    """Waits until the current second has at least half of it left; returns it in Unix seconds.

    A request sent right after is checked within the same second, so remaining times are exact.
    """
    fraction = time.time() % 1
    if fraction > 0.5:
        time.sleep(1.01 - fraction)
    return int(time.time())


# --- stored data ----------------------------------------------------------------------------

_clients: dict[int, object] = {}
_clients_lock = threading.Lock()


def database(stores: harness.Stores):
    """The service's database, read with order and integer widths kept (int32 as int)."""
    with _clients_lock:
        client = _clients.get(id(stores))
        if client is None:
            client = _clients[id(stores)] = stores.mongo_client()
    options = CodecOptions(document_class=SON, tz_aware=True)
    return client.get_database("Pelmora-shop", codec_options=options)


def preusers(stores, email: str) -> list[SON]:
    return list(database(stores)["preusers"].find({"email": email}))


def now_ms() -> datetime:
    now = datetime.now(timezone.utc)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


def insert_user(stores, username: str, email: str) -> None:
    now = now_ms()
    database(stores)["users"].insert_one(
        SON(
            [
                ("username", username),
                ("email", email),
                ("hash_password", bcrypt.hashpw(b"Passw0rd!", bcrypt.gensalt(4)).decode()),
                ("phone_number", "0123456789"),
                ("active", True),
                ("created_date", now),
                ("update_date", now),
                ("verify_sent_count", 1),
            ]
        )
    )


def insert_preuser(stores, email: str, count) -> SON:
    """Stores a pre-user as a first registration would have; returns it as read back."""
    created = now_ms() - timedelta(minutes=5)
    database(stores)["preusers"].insert_one(
        SON(
            [
                ("username", unique("p")),
                ("uuid", str(uuid.uuid4())),
                ("email", email),
                ("hash_password", bcrypt.hashpw(b"Earlier1!", bcrypt.gensalt(4)).decode()),
                ("phone_number", "0987654321"),
                ("created_date", created),
                ("update_date", created),
                ("verify_sent_count", count),
            ]
        )
    )
    (stored,) = preusers(stores, email)
    return stored


def set_record(stores, email: str, value: str | bytes) -> None:
    stores.redis_client().set("otp:" + email, value, ex=600)


def record(email: str, created_date: int) -> str:
    return json.dumps(
        {"email": email, "user": "u", "created_date": created_date, "counter": 7, "hashOTP": "h"}
    )


def assert_nothing_stored(stores, email: str) -> None:
    assert preusers(stores, email) == []


def assert_preuser_shape(doc: SON) -> None:
    assert list(doc.keys()) == PREUSER_KEYS
    assert isinstance(doc["_id"], ObjectId)
    for key in ("username", "uuid", "email", "hash_password", "phone_number"):
        assert type(doc[key]) is str, key
    for key in ("created_date", "update_date"):
        assert isinstance(doc[key], datetime), key
    assert type(doc["verify_sent_count"]) is int  # int32; an int64 reads as bson.int64.Int64


def assert_timer_line(line: str, stored_time: datetime, uptime_bound: float) -> None:
    """line is a "timerCreate" line showing stored_time (to the stored millisecond)."""
    match = TIMER_CREATE.match(line)
    assert match, line
    shown = datetime.strptime(match["clock"] + " " + match["zone"], "%Y-%m-%d %H:%M:%S %z")
    assert shown == stored_time.replace(microsecond=0), line
    millis = (match["frac"] or "").ljust(9, "0")[:3]
    assert int(millis) == stored_time.microsecond // 1000, line
    assert 0 < float(match["uptime"]) < uptime_bound, line


# --- refusals answered at once --------------------------------------------------------------


@pytest.fixture(scope="module")
def port(running_service):
    """The module service's port, once its start-up lines have all been read."""
    assert running_service.wait_for_line("Redis is ready"), running_service.describe()
    return running_service.port


UPPER_UUID = str(uuid.uuid4()).upper()


def with_fields(**fields) -> Callable[[dict], dict]:
    return lambda body: {**body, **fields}


def with_password(password: str) -> Callable[[dict], dict]:
    return with_fields(password=password, confirm_password=password)


def with_email(template: str) -> Callable[[dict], dict]:
    """template's "{u}" becomes a unique local-part text, so no row shares an address."""
    return lambda body: {**body, "email": template.format(u=unique("e"))}


def renamed_keys(names: dict[str, str]) -> Callable[[dict], dict]:
    return lambda body: {names.get(key, key): value for key, value in body.items()}


# Each row turns a body that is valid except for its upper-case UUID (which fails without a
# label or a line) into the body to send: "errors" [] then means every other field passed.
VALIDATION_CASES = [
    pytest.param(lambda body: b'{"username": "abcdefgh", ', ALL_LABELS, id="body-not-json"),
    pytest.param(lambda body: {"uuid": str(uuid.uuid4())}, ALL_LABELS, id="only-valid-uuid"),
    pytest.param(lambda body: body, [], id="uuid-upper-case"),
    pytest.param(with_fields(uuid="{" + str(uuid.uuid4()) + "}"), [], id="uuid-braces"),
    pytest.param(with_fields(uuid="urn:uuid:" + str(uuid.uuid4())), [], id="uuid-urn"),
    pytest.param(with_fields(uuid=uuid.uuid4().hex), [], id="uuid-without-hyphens"),
    pytest.param(with_fields(username="\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df\u00e9"), [],
                 id="username-8-non-ascii"),
    pytest.param(with_fields(username="\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df"), ["User"],
                 id="username-7-non-ascii"),
    pytest.param(with_fields(username=" " * 8), [], id="username-8-spaces"),
    pytest.param(with_fields(username="a" * 21), ["User"], id="username-21"),
    pytest.param(with_password("Password1!"), [], id="password-letters-digit-bang"),
    pytest.param(with_password("Password12"), ["Password"], id="password-without-symbol"),
    pytest.param(with_password("Password!!"), ["Password"], id="password-without-number"),
    pytest.param(with_password("Password 1"), ["Password"], id="password-space-not-symbol"),
    pytest.param(with_password("Password\\1"), ["Password"], id="password-backslash-not-symbol"),
    pytest.param(with_password("Password!\u00b2"), [], id="password-superscript-two"),
    pytest.param(with_password("Password!\u216b"), [], id="password-roman-numeral"),
    pytest.param(with_password("Password!\u0663"), [], id="password-arabic-indic-digit"),
    pytest.param(with_password("Passw0rd!" + "a" * 11), [], id="password-20-chars"),
    pytest.param(with_password("Passw0rd!" + "a" * 12), ["Password"], id="password-21-chars"),
    pytest.param(with_password("\U0001f600" * 18 + "!1"), [], id="password-20-chars-74-bytes"),
    pytest.param(with_fields(password="Passw0rd!", confirm_password="PASSW0RD!"),
                 ["ConfirmPassword"], id="confirm-differs-in-case"),
    pytest.param(with_fields(confirm_password=""), ["ConfirmPassword"], id="confirm-empty"),
    pytest.param(with_password("Pa1!x"), ["Password"], id="password-5-chars-same-confirm"),
    pytest.param(with_fields(password="Pa1!x", confirm_password="Pa1!y"),
                 ["Password", "ConfirmPassword"], id="password-5-chars-other-confirm"),
    pytest.param(with_fields(phone_number="012345678"), ["PhoneNumber"], id="phone-9"),
    pytest.param(with_fields(phone_number="abcdefghij"), [], id="phone-10-letters"),
    pytest.param(with_fields(phone_number="01234567890"), ["PhoneNumber"], id="phone-11"),
    pytest.param(with_fields(phone_number=1234567890), ["PhoneNumber"], id="phone-a-number"),
    pytest.param(with_email("{u}@example"), ["Email"], id="email-domain-without-dot"),
    pytest.param(with_email("{u}.@example.com"), ["Email"], id="email-local-ends-with-dot"),
    pytest.param(with_email("{u}@example.com1"), ["Email"], id="email-last-label-digit"),
    pytest.param(with_email("{u}@exa_mple.com"), ["Email"], id="email-underscore-in-domain"),
    pytest.param(with_email("{u}@example.com\n"), ["Email"], id="email-trailing-line-feed"),
    # 254 bytes at most, the longest address mail transport carries: "{u}" stands for 17.
    pytest.param(with_email("{u}" + "x" * 47 + "@" + "d" * 185 + ".com"), [], id="email-254-bytes"),
    pytest.param(with_email("{u}" + "x" * 48 + "@" + "d" * 185 + ".com"), ["Email"],
                 id="email-255-bytes"),
    pytest.param(with_email("first.{u}.last@mail.example.com."), [],
                 id="email-dotted-local-three-labels-final-dot"),
    pytest.param(with_email('"{u} doe"@example.com'), [], id="email-quoted-local-with-space"),
    pytest.param(
        renamed_keys({"username": "USERNAME", "uuid": "Uuid", "email": "Email",
                      "password": "PASSWORD", "confirm_password": "Confirm_Password",
                      "phone_number": "Phone_Number"}),
        [], id="keys-in-other-case",
    ),
    pytest.param(renamed_keys({"confirm_password": "ConfirmPassword",
                               "phone_number": "PhoneNumber"}),
                 ["ConfirmPassword", "PhoneNumber"], id="keys-spelled-as-field-names"),
]


@pytest.mark.parametrize("make_body, labels", VALIDATION_CASES)
def test_invalid_registration_is_refused_at_once(
    stores, running_service, port, make_body, labels
):
    base = valid_body(uuid=UPPER_UUID)
    body = make_body(base)
    (resp, elapsed), lines = printed_during(running_service, lambda: register(port, body))
    assert_json_answer(resp, 400, invalid_input(labels))
    assert elapsed < AT_ONCE
    assert lines == [LABEL_LINES[label] for label in labels]
    sent = [v for k, v in body.items() if k.lower() == "email"] if isinstance(body, dict) else []
    for email in {base["email"], *sent}:
        assert_nothing_stored(stores, email)


@dataclass
class Refusal:
    user: str | None  # what the request shares with an existing user: "username", "email", None
    record: Callable[[str, int], str | bytes] | None  # passcode record from (address, now)
    status: int
    answer: dict
    lines: list[str]


def created_ago(seconds: int) -> Callable[[str, int], str]:
    return lambda email, now: record(email, now - seconds)


REFUSALS = [
    pytest.param(Refusal("username", None, 400, ACCOUNT_EXISTED, [EXISTS_LINE, NO_RECORD_LINE]),
                 id="username-of-user"),
    pytest.param(Refusal("email", None, 400, ACCOUNT_EXISTED, [EXISTS_LINE, NO_RECORD_LINE]),
                 id="address-of-user"),
    pytest.param(Refusal("email", created_ago(10), 400, rate_limit(20), [EXISTS_LINE, RATE_LINE]),
                 id="user-and-record-10s-old"),
    pytest.param(Refusal(None, created_ago(10), 400, rate_limit(20), [RATE_LINE]),
                 id="record-10s-old"),
    pytest.param(Refusal(None, created_ago(29), 400, rate_limit(1), [RATE_LINE]),
                 id="record-29s-old"),
    pytest.param(Refusal("email", created_ago(30), 400, ACCOUNT_EXISTED, [EXISTS_LINE]),
                 id="user-and-record-30s-old"),
    pytest.param(Refusal(None, created_ago(-100), 400, rate_limit(130), [RATE_LINE]),
                 id="record-100s-in-future"),
    pytest.param(Refusal("email", lambda email, now: b"{not json", 400, ACCOUNT_EXISTED,
                         [EXISTS_LINE]), id="user-and-record-not-json"),
    pytest.param(Refusal("email", lambda email, now: json.dumps({"created_date": str(now)}),
                         400, ACCOUNT_EXISTED, [EXISTS_LINE]), id="user-and-date-as-string"),
    pytest.param(Refusal(None, lambda email, now: json.dumps({"CREATED_DATE": now - 10}),
                         400, rate_limit(20), [RATE_LINE]), id="record-key-in-other-case"),
]


@pytest.mark.parametrize("case", REFUSALS)
def test_existing_account_and_resend_limit(stores, running_service, port, case: Refusal):
    body = valid_body()
    if case.user == "username":
        insert_user(stores, body["username"], unique_email())
    elif case.user == "email":
        insert_user(stores, unique("other"), body["email"])
    # The remaining time is exact only when the request is checked within the second the record
    # was dated from; on a loaded machine the answer may come after that second has passed, and
    # the refusal, which stores nothing, is then sent again with a record of a fresh second.
    for _ in range(3):
        now = fresh_second()
        if case.record is not None:
            set_record(stores, body["email"], case.record(body["email"], now))
        (resp, elapsed), lines = printed_during(running_service, lambda: register(port, body))
        if int(time.time()) == now:
            break
    assert_json_answer(resp, case.status, case.answer)
    assert elapsed < AT_ONCE
    assert lines == case.lines
    assert_nothing_stored(stores, body["email"])


@pytest.fixture
def own_stores():
    """A store pair of the test's own, so that the test may stop one of its servers."""
    pair = harness.Stores()
    yield pair
    pair.stop()


def serve(start_service, env: dict[str, str]) -> harness.Service:
    """A ready service whose start-up lines have all been read."""
    service = start_service("", env)
    service.wait_ready()
    assert service.wait_for_line("Redis is ready"), service.describe()
    return service


def test_refused_connection_at_watched_redis_address_is_internal_error(
    stores, own_stores, start_service
):
    service = serve(start_service, base_env(stores, REDIS_URI=own_stores.redis_uri))
    own_stores.stop_redis()
    with_user = valid_body()
    insert_user(stores, unique("other"), with_user["email"])
    for body, lines in [
        (valid_body(), [REDIS_REFUSED_LINE]),
        (with_user, [EXISTS_LINE, REDIS_REFUSED_LINE]),
    ]:
        (resp, elapsed), printed = printed_during(service, lambda: register(service.port, body))
        assert_json_answer(resp, 500, INTERNAL_ERROR)
        assert elapsed < AT_ONCE + 1
        assert printed == lines
        assert_nothing_stored(stores, body["email"])


def test_unreachable_mongodb_is_internal_error_without_reading_redis(own_stores, start_service):
    service = serve(start_service, base_env(own_stores))
    own_stores.stop_mongo()
    redis = own_stores.redis_client()

    def gets() -> int:
        return redis.info("commandstats").get("cmdstat_get", {}).get("calls", 0)

    gets_before = gets()
    (resp, elapsed), lines = printed_during(service, lambda: register(service.port, valid_body()))
    assert_json_answer(resp, 500, INTERNAL_ERROR)
    assert elapsed < 5
    assert lines == [USER_QUERY_LINE]
    assert gets() == gets_before
    assert service.running()


# --- accepted registrations: 20 seconds each, all at once -----------------------------------


@dataclass
class Own:
    """A service of one scenario's own, and the lines it printed since it became ready."""

    service: harness.Service
    ready_lines: int
    started: float

    @property
    def port(self) -> int:
        return self.service.port

    def lines(self) -> list[str]:
        return self.service.stdout_lines()[self.ready_lines :]

    def uptime_bound(self) -> float:
        return time.monotonic() - self.started + 1


@dataclass
class Context:
    stores: harness.Stores
    start_service: Callable

    def own_service(self, **env: str) -> Own:
        started = time.monotonic()
        service = serve(self.start_service, base_env(self.stores, **env))
        return Own(service, len(service.stdout_lines()), started)


def run_concurrently(ctx: Context, scenarios: list[Callable[[Context], None]]) -> None:
    """Runs every scenario in a thread of its own; reports each one that failed."""
    with ThreadPoolExecutor(len(scenarios)) as pool:
        futures = {scenario.__name__: pool.submit(scenario, ctx) for scenario in scenarios}
    failures = [
        f"--- {name}\n" + "".join(traceback.format_exception(future.exception()))
        for name, future in futures.items()
        if future.exception() is not None
    ]
    assert not failures, "\n".join(failures)


def first_registration_stores_a_preuser(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    before = datetime.now(timezone.utc)
    resp, elapsed = register(own.port, body)
    assert_empty_answer(resp, elapsed)
    (doc,) = preusers(ctx.stores, body["email"])
    assert_preuser_shape(doc)
    for key in ("username", "uuid", "email", "phone_number"):
        assert doc[key] == body[key], key
    assert doc["verify_sent_count"] == 1
    hashed = doc["hash_password"]
    assert len(hashed) == 60 and hashed.startswith("$2a$10$"), hashed
    assert bcrypt.checkpw(body["password"].encode(), hashed.encode())
    assert before - timedelta(seconds=1) <= doc["created_date"] <= before + timedelta(seconds=5)
    assert doc["update_date"] <= doc["created_date"]
    lines = own.lines()
    assert lines[:2] == [NO_RECORD_LINE, "counter 1"] and len(lines) == 3, lines
    assert_timer_line(lines[2], doc["created_date"], own.uptime_bound())


def repeat_stores_the_latest_registration(ctx: Context) -> None:
    own = ctx.own_service()
    first = valid_body()
    repeat = valid_body(email=first["email"], password="0ther!pass", phone_number="5555555555")
    repeat["confirm_password"] = repeat["password"]
    with ThreadPoolExecutor(1) as pool:
        first_answer = pool.submit(register, own.port, first)
        assert own.service.wait_for_line("counter 1", timeout=10), own.service.describe()
        (stored,) = preusers(ctx.stores, first["email"])
        resp, elapsed = register(own.port, repeat)
        assert_empty_answer(*first_answer.result())
    assert_empty_answer(resp, elapsed)
    (doc,) = preusers(ctx.stores, first["email"])
    assert_preuser_shape(doc)
    for key in ("_id", "email", "created_date"):
        assert doc[key] == stored[key], key
    for key in ("username", "uuid", "phone_number"):
        assert doc[key] == repeat[key], key
    assert doc["verify_sent_count"] == 2
    assert doc["update_date"] > stored["update_date"]
    hashed = doc["hash_password"]
    assert len(hashed) == 60 and hashed.startswith("$2a$10$"), hashed
    assert bcrypt.checkpw(repeat["password"].encode(), hashed.encode())
    assert not bcrypt.checkpw(first["password"].encode(), hashed.encode())
    lines = own.lines()
    expected = [NO_RECORD_LINE, "counter 1", NO_RECORD_LINE, "counter 2"]
    assert [lines[i] for i in (0, 1, 3, 4)] == expected and len(lines) == 6, lines
    assert_timer_line(lines[2], stored["created_date"], own.uptime_bound())
    assert_timer_line(lines[5], doc["update_date"], own.uptime_bound())


def repeat_with_a_refused_password_changes_nothing(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    stored = insert_preuser(ctx.stores, body["email"], count=1)
    repeat = valid_body(email=body["email"], password=PASSWORD_OF_74_BYTES,
                        confirm_password=PASSWORD_OF_74_BYTES)
    resp, elapsed = register(own.port, repeat)
    assert_answered_after_wait(resp, elapsed, 400, invalid_input(["Password"]))
    assert preusers(ctx.stores, body["email"]) == [stored]
    lines = own.lines()
    assert lines[:3] == [NO_RECORD_LINE, HASH_FAILED_LINE, "counter 0"], lines
    assert len(lines) == 4 and TIMER_CREATE.match(lines[3]), lines


def password_of_72_bytes_is_stored(ctx: Context) -> None:
    own = ctx.own_service()
    password = "\U0001f600" * 17 + "\u00e9!1"
    assert len(password) == 20 and len(password.encode()) == 72
    body = valid_body(password=password, confirm_password=password)
    resp, elapsed = register(own.port, body)
    assert_empty_answer(resp, elapsed)
    (doc,) = preusers(ctx.stores, body["email"])
    assert bcrypt.checkpw(password.encode(), doc["hash_password"].encode())
    lines = own.lines()
    assert lines[:2] == [NO_RECORD_LINE, "counter 1"] and len(lines) == 3, lines
    assert_timer_line(lines[2], doc["created_date"], own.uptime_bound())


def password_refused_after_the_wait(name: str, password: str) -> Callable[[Context], None]:
    """A scenario: a password that passes validation but that the hasher refuses."""

    def scenario(ctx: Context) -> None:
        own = ctx.own_service()
        body = valid_body(password=password, confirm_password=password)
        resp, elapsed = register(own.port, body)
        assert_answered_after_wait(resp, elapsed, 400, invalid_input(["Password"]))
        assert_nothing_stored(ctx.stores, body["email"])
        lines = own.lines()
        assert lines[:3] == [NO_RECORD_LINE, HASH_FAILED_LINE, "counter 0"], lines
        assert len(lines) == 4 and TIMER_CREATE.match(lines[3]), lines

    scenario.__name__ = name
    return scenario


password_over_72_bytes_is_refused_after_the_wait = password_refused_after_the_wait(
    "password_over_72_bytes_is_refused_after_the_wait", PASSWORD_OF_74_BYTES
)
password_with_a_zero_byte_is_refused_after_the_wait = password_refused_after_the_wait(
    "password_with_a_zero_byte_is_refused_after_the_wait", "Passw0rd!\u0000x"
)


def failed_update_is_internal_error_after_the_wait(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    stored = insert_preuser(ctx.stores, body["email"], count="one")
    resp, elapsed = register(own.port, body)
    assert_answered_after_wait(resp, elapsed, 500, INTERNAL_ERROR)
    assert preusers(ctx.stores, body["email"]) == [stored]
    lines = own.lines()
    assert lines[:3] == [NO_RECORD_LINE, UPDATE_FAILED_LINE, "counter 0"], lines
    assert len(lines) == 4 and TIMER_CREATE.match(lines[3]), lines


def two_connections_wait_side_by_side(ctx: Context) -> None:
    own = ctx.own_service()
    bodies = [valid_body(), valid_body()]
    began = time.monotonic()
    answers = at_once(*[lambda body=body: register(own.port, body) for body in bodies])
    assert time.monotonic() - began < WAIT_MAX
    for (resp, elapsed), body in zip(answers, bodies):
        assert_empty_answer(resp, elapsed)
        (doc,) = preusers(ctx.stores, body["email"])
        assert doc["verify_sent_count"] == 1
    lines = own.lines()
    untimed = sorted(line for line in lines if not TIMER_CREATE.match(line))
    assert untimed == sorted([NO_RECORD_LINE, "counter 1"] * 2) and len(lines) == 6, lines


def concurrent_first_registrations_of_one_address_store_one_preuser(ctx: Context) -> None:
    own = ctx.own_service()
    first = valid_body()
    second = valid_body(email=first["email"], password="Second!pass2")
    second["confirm_password"] = second["password"]
    answers = at_once(*[lambda body=body: register(own.port, body) for body in (first, second)])
    for resp, elapsed in answers:
        assert_empty_answer(resp, elapsed)
    (doc,) = preusers(ctx.stores, first["email"])
    assert_preuser_shape(doc)
    assert doc["verify_sent_count"] == 2
    (winner,) = [body for body in (first, second) if body["username"] == doc["username"]]
    assert bcrypt.checkpw(winner["password"].encode(), doc["hash_password"].encode())
    counters = sorted(line for line in own.lines() if line.startswith("counter"))
    assert counters == ["counter 1", "counter 2"]


def test_accepted_registrations_write_the_preuser(stores, start_service):
    run_concurrently(
        Context(stores, start_service),
        [
            first_registration_stores_a_preuser,
            repeat_stores_the_latest_registration,
            repeat_with_a_refused_password_changes_nothing,
            password_of_72_bytes_is_stored,
            password_over_72_bytes_is_refused_after_the_wait,
            password_with_a_zero_byte_is_refused_after_the_wait,
            failed_update_is_internal_error_after_the_wait,
            two_connections_wait_side_by_side,
            concurrent_first_registrations_of_one_address_store_one_preuser,
        ],
    )


def assert_accepted(ctx: Context, own: Own, body: dict, count: int, lines: list[str]) -> None:
    """body was answered empty after the wait, counted as registration number count."""
    resp, elapsed = register(own.port, body)
    assert_empty_answer(resp, elapsed)
    (doc,) = preusers(ctx.stores, body["email"])
    assert doc["verify_sent_count"] == count
    printed = own.lines()
    assert printed[:-1] == lines + [f"counter {count}"], printed
    assert TIMER_CREATE.match(printed[-1]), printed


def preuser_without_user_is_not_refused(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    insert_preuser(ctx.stores, body["email"], count=1)
    assert_accepted(ctx, own, body, 2, [NO_RECORD_LINE])


def record_30s_old_does_not_limit(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    set_record(ctx.stores, body["email"], record(body["email"], int(time.time()) - 30))
    assert_accepted(ctx, own, body, 1, [])


def record_not_json_does_not_limit(ctx: Context) -> None:
    own = ctx.own_service()
    body = valid_body()
    set_record(ctx.stores, body["email"], b"\x00not json")
    assert_accepted(ctx, own, body, 1, [])


def user_differing_only_in_case_is_not_refused(ctx: Context) -> None:
    own = ctx.own_service()
    tag = uuid.uuid4().hex[:12]
    insert_user(ctx.stores, "Name" + tag, "Case" + tag + "@Example.com")
    body = valid_body(username="name" + tag, email="case" + tag + "@example.com")
    assert_accepted(ctx, own, body, 1, [NO_RECORD_LINE])


def redis_down_at_another_address_lets_registration_through(ctx: Context) -> None:
    pair = harness.Stores()
    try:
        own = ctx.own_service(
            REDIS_URI=pair.redis_uri, REDIS_WATCHED_ADDR=f"{LOOPBACK}:{harness.free_port()}"
        )
        pair.stop_redis()
        assert_accepted(ctx, own, valid_body(), 1, [])
    finally:
        pair.stop()


def test_checks_that_let_the_registration_through(stores, start_service):
    run_concurrently(
        Context(stores, start_service),
        [
            preuser_without_user_is_not_refused,
            record_30s_old_does_not_limit,
            record_not_json_does_not_limit,
            user_differing_only_in_case_is_not_refused,
            redis_down_at_another_address_lets_registration_through,
        ],
    )
