"""Building blocks of the verification tests: pending accounts and passcode records written
straight into the stores, link tokens and passcodes computed independently of the service, the
verification issuer tool, and a capture of the operator lines one request prints.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import struct
import subprocess
import tempfile
import threading
import time
import uuid as uuidlib
from dataclasses import dataclass
from pathlib import Path

import bcrypt
import jwt
from bson.raw_bson import RawBSONDocument

import harness
from harness import SECRET

DB = "Pelmora-shop"
LINK_PATH = "/account/register/verifyAccountJWT"
OTP_PATH = "/account/register/verifyAccountOTP"
JSON_HEADERS = {"Content-Type": "application/json"}
PASSWORD = "Passw0rd!"
# One real bcrypt hash (cost 10, "$2a$" like the service's own) shared by every crafted pre-user.
HASH = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(10, prefix=b"2a")).decode()


def error_body(errors: str, message: str, kind: str) -> bytes:
    return (
        json.dumps({"errors": [errors], "message": message, "type": kind}, separators=(",", ":"))
        + "\n"
    ).encode()


SUCCESS = b'{"message":"Success verify account","type":"SuccessVerify"}\n'
ALREADY = error_body("Account already verify", "Account already verify", "AccountAlreadyVerify")
UUID_NOT_VALID = error_body("UUID not valid", "UUID not valid", "UUIDNotValid")
MALFORMED = error_body("Token is malformed", "Token is invalid", "TokenMalformed")
UUID_INVALID = error_body("UUID is invalid", "UUID is invalid", "UUIDInvalid")
EXPIRED = error_body("Token is expired", "Link is expired please register again", "TokenExpired")
EMAIL_NOT_VALID = error_body("Email not valid", "Email not valid", "EmailNotValid")
OTP_NOT_MATCH = error_body("OTP is not match", "OTP is not match", "OTP")

HELLO = "hello"
DECRYPT_FAIL = "Internal log: Error decrypt token fail "
NOT_VALID_TO_USE = "Internal log: Error token is not valid to use"
NO_PREUSER = "Internal log: Error find preuser fail mongo: no documents in result"
SUCCESS_LINE = "Internal log: Success verify account"
ALREADY_LINE = "Internal log: Account already verify"
UUID_NOT_VALID_LINE = "Internal log: UUID not valid"
UUID_INVALID_LINE = "Internal log: UUID is invalid"
EMAIL_NOT_VALID_LINE = "Internal log: Email not valid"
CANT_GET_PREUSER = "Internal log: Can't get preuser data"
OTP_MISMATCH_LINES = ["Internal log: OTP is not match", "isOTPMatch:  false"]
OTP_MATCH_LINE = "isOTPMatch:  true"
# The lines of a registration that MongoDB failed: its existence check or its pre-user lookup.
# On a loaded 2-CPU machine such a lookup may run out its 2-s deadline in tests about something
# else, which tell these 500 answers apart by the lines.
REGISTRATION_MONGO_FAILURES = ("Internal Log: Internal error",
                               "Internal Log: Can't look up preuser",
                               "Internal Log: Can't connect to mongodb")


def registration_mongo_failures(service: harness.Service) -> int:
    """How many registrations the service said MongoDB failed."""
    return sum(1 for line in service.stdout_lines() if line.startswith(REGISTRATION_MONGO_FAILURES))


# --- time -------------------------------------------------------------------------------------


def ms_time(unix: float) -> datetime.datetime:
    """A UTC time at millisecond precision, the precision MongoDB keeps."""
    whole_ms = int(unix * 1000)
    return datetime.datetime.fromtimestamp(whole_ms / 1000, datetime.timezone.utc).replace(
        microsecond=(whole_ms % 1000) * 1000
    )


def unix_seconds(when: datetime.datetime) -> int:
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return int(when.timestamp() // 1)


# --- stores -----------------------------------------------------------------------------------


@dataclass
class Account:
    """One pending account: the pre-user's fields as stored."""

    email: str
    uuid: str
    username: str
    phone: str
    created: datetime.datetime
    updated: datetime.datetime
    sent_count: int

    @property
    def iat(self) -> int:
        return unix_seconds(self.updated)


def new_account(updated_unix: float | None = None, sent_count: int = 1) -> Account:
    now = time.time()
    updated = ms_time(now if updated_unix is None else updated_unix)
    return Account(
        email=harness.unique_email("verify"),
        uuid=str(uuidlib.uuid4()),
        username=harness.unique("u")[:20],
        phone="0912345678",
        created=ms_time(now - 3600),
        updated=updated,
        sent_count=sent_count,
    )


def insert_preuser(stores: harness.Stores, account: Account) -> None:
    """Writes the pre-user in the exact form a registration stores it."""
    with stores.mongo_client() as client:
        client[DB]["preusers"].insert_one(
            {
                "username": account.username,
                "uuid": account.uuid,
                "email": account.email,
                "hash_password": HASH,
                "phone_number": account.phone,
                "created_date": account.created,
                "update_date": account.updated,
                "verify_sent_count": account.sent_count,
            }
        )


def pending(stores: harness.Stores, **kwargs) -> Account:
    account = new_account(**kwargs)
    insert_preuser(stores, account)
    return account


def write_record(stores: harness.Stores, email: str, value: str | bytes) -> None:
    stores.redis_client().set("otp:" + email, value)


def record_text(email: str, counter, user: str = "someone") -> str:
    """The passcode record as the issuer writes it; counter None leaves the member out."""
    members = {"email": email, "user": user, "created_date": int(time.time())}
    if counter is not None:
        members["counter"] = counter
    members["hashOTP"] = "0" * 64
    return json.dumps(members, separators=(",", ":"))


def raw_documents(stores: harness.Stores, collection: str, email: str) -> list[RawBSONDocument]:
    with stores.mongo_client() as client:
        coll = client[DB].get_collection(
            collection, codec_options=client[DB].codec_options.with_options(
                document_class=RawBSONDocument, tz_aware=True
            )
        )
        return list(coll.find({"email": email}))


def users(stores: harness.Stores, email: str) -> list[RawBSONDocument]:
    return raw_documents(stores, "users", email)


def preusers(stores: harness.Stores, email: str) -> list[RawBSONDocument]:
    return raw_documents(stores, "preusers", email)


_FIXED_SIZES = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x10: 4, 0x11: 8, 0x12: 8, 0x0A: 0}


def bson_types(doc: RawBSONDocument) -> list[tuple[str, int]]:
    """The top-level keys of a document in stored order, each with its BSON type code."""
    raw = doc.raw
    pos, end, out = 4, len(raw) - 1, []
    while pos < end:
        kind = raw[pos]
        key_end = raw.index(b"\x00", pos + 1)
        key = raw[pos + 1 : key_end].decode()
        pos = key_end + 1
        if kind in _FIXED_SIZES:
            pos += _FIXED_SIZES[kind]
        elif kind == 0x02:
            pos += 4 + struct.unpack_from("<i", raw, pos)[0]
        elif kind in (0x03, 0x04):
            pos += struct.unpack_from("<i", raw, pos)[0]
        else:
            raise AssertionError(f"unexpected BSON type {kind:#x} for {key!r}")
        out.append((key, kind))
    return out


BSON_OBJECT_ID, BSON_STRING, BSON_BOOL, BSON_DATE, BSON_INT32 = 0x07, 0x02, 0x08, 0x09, 0x10
USER_LAYOUT = [
    ("_id", BSON_OBJECT_ID),
    ("username", BSON_STRING),
    ("email", BSON_STRING),
    ("hash_password", BSON_STRING),
    ("phone_number", BSON_STRING),
    ("active", BSON_BOOL),
    ("created_date", BSON_DATE),
    ("update_date", BSON_DATE),
    ("verify_sent_count", BSON_INT32),
]


def assert_user_made_from(
    stores: harness.Stores, account: Account, before: float, hash_password: str = HASH
) -> None:
    """Exactly one user exists for the account, copied from its pre-user as activation does."""
    found = users(stores, account.email)
    assert len(found) == 1, found
    user = found[0]
    assert bson_types(user) == USER_LAYOUT
    assert user["_id"] not in [pre["_id"] for pre in preusers(stores, account.email)]
    assert user["username"] == account.username
    assert user["email"] == account.email
    assert user["hash_password"] == hash_password
    assert user["phone_number"] == account.phone
    assert user["active"] is True
    assert user["verify_sent_count"] == account.sent_count
    created, updated = user["created_date"], user["update_date"]
    assert before - 1 <= created.timestamp() <= updated.timestamp() <= time.time() + 1


def assert_preuser_unchanged(stores: harness.Stores, account: Account) -> None:
    found = preusers(stores, account.email)
    assert len(found) == 1
    pre = found[0]
    assert [key for key, _ in bson_types(pre)] == [
        "_id", "username", "uuid", "email", "hash_password", "phone_number",
        "created_date", "update_date", "verify_sent_count",
    ]
    assert pre["uuid"] == account.uuid
    assert pre["hash_password"] == HASH
    assert pre["update_date"] == account.updated
    assert pre["created_date"] == account.created
    assert pre["verify_sent_count"] == account.sent_count


# --- link tokens ------------------------------------------------------------------------------


def b64url(data: bytes | str) -> str:
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def wrap(compact: str) -> str:
    """The standard base64 text of a compact token, as the link carries it."""
    return base64.b64encode(compact.encode()).decode()


GOOD_HEADERS = {"purpose": "Email_Verify"}


def token(
    claims: dict, uuid: str, alg: str = "HS256", headers: dict = GOOD_HEADERS, secret: str = SECRET
) -> str:
    """A compact token signed by PyJWT under secret + uuid, with the given extra header fields."""
    return jwt.encode(claims, secret + uuid, algorithm=alg, headers=headers)


def assemble(header: dict | str, claims: dict | str, signature: bytes) -> str:
    """A compact token with exactly the given header and claims texts and signature bytes."""
    if isinstance(header, dict):
        header = json.dumps(header, separators=(",", ":"))
    if isinstance(claims, dict):
        claims = json.dumps(claims, separators=(",", ":"))
    return f"{b64url(header)}.{b64url(claims)}.{b64url(signature)}"


def sign_raw(header: dict | str, claims: dict | str, key: str, digest=hashlib.sha256) -> str:
    """A compact token whose header and claims texts are taken as given and HMAC-signed."""
    unsigned = assemble(header, claims, b"").rstrip(".")
    mac = hmac.new(key.encode(), unsigned.encode(), digest).digest()
    return f"{unsigned}.{b64url(mac)}"


def link_token(account: Account, **kwargs) -> str:
    """The wrapped good token for the account's latest registration."""
    return wrap(token({"email": account.email, "iat": account.iat}, account.uuid, **kwargs))


# --- passcodes --------------------------------------------------------------------------------


def hotp(uuid: str, email: str, counter: int, secret: str = SECRET) -> str:
    """Six-digit HOTP (RFC 4226 with HMAC-SHA-256) under the key text secret + uuid + email."""
    mac = hmac.new(
        (secret + uuid + email).encode(), counter.to_bytes(8, "big"), hashlib.sha256
    ).digest()
    offset = mac[-1] & 0x0F
    number = struct.unpack(">I", mac[offset : offset + 4])[0] & 0x7FFFFFFF
    return f"{number % 1_000_000:06d}"


# --- requests and the lines they print ---------------------------------------------------------


class Lines:
    """Sends requests to a running service and collects exactly the lines each one printed.

    Every request is followed by a marker request on the test route, which prints a line
    carrying a unique text and then "hello"; the lines of the request are those between the end
    of the previous marker and the new one, without any sleeping.
    """

    def __init__(self, service: harness.Service) -> None:
        self.service = service
        self._lock = threading.Lock()
        self._cursor = 0
        # Start-up lines may still be on their way through the pipe: wait past them once.
        self.settle()

    def _mark(self) -> list[str]:
        """Sends a marker; the lines read since the cursor, up to the marker's own lines."""
        tag = harness.unique("marker")
        bogus = wrap(assemble({"alg": tag}, {}, b""))
        harness.request(
            self.service.port, "POST", "/test", JSON_HEADERS, json.dumps({"jwt": bogus})
        )
        deadline = time.monotonic() + 10
        while True:
            seen = self.service.stdout_lines()
            at = next((i for i in range(self._cursor, len(seen)) if tag in seen[i]), None)
            if at is not None and len(seen) > at + 1:
                assert seen[at + 1] == HELLO, seen[at:]
                printed, self._cursor = seen[self._cursor : at], at + 2
                return printed
            assert time.monotonic() < deadline, self.service.describe()
            time.sleep(0.005)

    def settle(self) -> None:
        """Skips every line printed so far (after requests sent without this capture)."""
        with self._lock:
            self._mark()

    def send(self, method: str, path: str, body=None, headers=None):
        """The response and the list of lines the request printed."""
        with self._lock:
            resp = harness.request(
                self.service.port, method, path, JSON_HEADERS if headers is None else headers,
                body,
            )
            return resp, self._mark()

    def link(self, jwt_text, uuid, extra: dict | None = None):
        body = {"jwt": jwt_text, "uuid": uuid}
        body.update(extra or {})
        return self.send("POST", LINK_PATH, json.dumps(body))

    def otp(self, otp, email, uuid):
        return self.send("POST", OTP_PATH, json.dumps({"otp": otp, "email": email, "uuid": uuid}))


def assert_json_answer(resp: harness.Response, status: int, body: bytes) -> None:
    assert (resp.status, resp.body) == (status, body)
    assert resp.header("Content-Type") == "application/json"


def assert_empty_answer(resp: harness.Response) -> None:
    assert (resp.status, resp.body) == (200, b"")
    assert resp.header("Content-Type") is None


# --- the verification issuer ------------------------------------------------------------------


def issuer_path() -> Path:
    return Path(os.environ.get("ACCT_ISSUER", harness.REPO / "build" / "verification-issuer"))


@dataclass
class Issued:
    jwt: str
    otp: str
    counter: int
    stderr: str


def run_issuer(stores: harness.Stores | None, *args: str, secret: str = SECRET, env=None,
               dotenv: str | None = None):
    """Runs the issuer in a working directory of its own, empty but for the given ".env" text;
    the completed process."""
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "EMAIL_VERIFY_SECRET": secret}
    if stores is not None:
        full_env["REDIS_URI"] = stores.redis_uri
        full_env["MONGO_URI"] = stores.mongo_uri
    full_env.update(env or {})
    with tempfile.TemporaryDirectory(prefix="acct-issuer-") as workdir:
        if dotenv is not None:
            (Path(workdir) / ".env").write_text(dotenv)
        return subprocess.run(
            [str(issuer_path()), *args], cwd=workdir, env=full_env, capture_output=True,
            text=True, timeout=60,
        )


def issue(stores: harness.Stores | None, *args: str, **kwargs) -> Issued:
    done = run_issuer(stores, *args, **kwargs)
    assert done.returncode == 0, done.stderr
    fields = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert list(fields) == ["jwt", "otp", "counter"], done.stdout
    return Issued(fields["jwt"], fields["otp"], int(fields["counter"]), done.stderr)


def starts(text: str) -> re.Pattern:
    """An expected line that begins with text; the rest is the parser's or store's detail."""
    return re.compile(re.escape(text) + ".+")


def assert_lines(printed: list[str], expected: list) -> None:
    """printed equals expected, where a pattern entry matches a whole line."""
    assert len(printed) == len(expected), printed
    for line, want in zip(printed, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), (line, printed)
        else:
            assert line == want, printed
