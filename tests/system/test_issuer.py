"""The development verification issuer: the passcode record it writes, the token and passcode it
prints, and that the service accepts both."""

from __future__ import annotations

import base64
import json
import re
import time

import jwt
import pytest

import verification as v
from verification import HELLO, OTP_MATCH_LINE, assert_empty_answer, assert_json_answer, hotp


@pytest.fixture(scope="module")
def lines(running_service):
    return v.Lines(running_service)


def decode(issued: v.Issued, uuid: str, alg: str = "HS256") -> tuple[dict, dict]:
    """The header and claims of an issued token, checking its wrapping and signature."""
    compact = base64.b64decode(issued.jwt, validate=True).decode()
    header = jwt.get_unverified_header(compact)
    claims = jwt.decode(
        compact, v.SECRET + uuid, algorithms=[alg], options={"verify_iat": False}
    )
    return header, claims


def test_record_written_under_the_address(stores):
    account = v.pending(stores)
    before = int(time.time())
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--username",
                     "Ünïcode \"name\"", "--counter", "77")
    after = int(time.time())
    assert issued.counter == 77
    redis = stores.redis_client()
    key = "otp:" + account.email
    record = json.loads(redis.get(key))
    assert list(record) == ["email", "user", "created_date", "counter", "hashOTP"]
    assert record["email"] == account.email
    assert record["user"] == "Ünïcode \"name\""
    assert before <= record["created_date"] <= after
    assert record["counter"] == 77
    assert re.fullmatch("[0-9a-f]{64}", record["hashOTP"])
    assert 590 <= redis.ttl(key) <= 600


def test_ttl_and_no_record_options(stores):
    account = v.pending(stores)
    v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--ttl", "30")
    assert 0 < stores.redis_client().ttl("otp:" + account.email) <= 30

    other = v.pending(stores)
    issued = v.issue(stores, "--email", other.email, "--uuid", other.uuid, "--no-record",
                     env={"REDIS_URI": ""})
    assert stores.redis_client().get("otp:" + other.email) is None
    assert issued.otp == hotp(other.uuid, other.email, issued.counter)


@pytest.mark.parametrize(
    "counter", [None, "0", "1", "999999", str(2**52 - 1)], ids=["random", "0", "1", "6", "big"]
)
@pytest.mark.parametrize("uuid_form", [lambda u: u, str.upper, lambda u: "{" + u + "}"],
                         ids=["plain", "upper", "braces"])
def test_passcode_matches_the_independent_hotp(stores, counter, uuid_form):
    account = v.pending(stores)
    uuid = uuid_form(account.uuid)
    args = ["--email", account.email, "--uuid", uuid, "--no-record"]
    if counter is not None:
        args += ["--counter", counter]
    issued = v.issue(stores, *args)
    if counter is not None:
        assert issued.counter == int(counter)
    assert 0 <= issued.counter < 2**53
    assert re.fullmatch("[0-9]{6}", issued.otp)
    assert issued.otp == hotp(uuid, account.email, issued.counter)


@pytest.mark.parametrize("alg", ["HS256", "HS384", "HS512"])
def test_token_reads_its_issue_time_from_the_pre_user(stores, lines, alg):
    account = v.pending(stores, updated_unix=1_700_000_123.987)
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--alg", alg,
                     "--no-record")
    header, claims = decode(issued, account.uuid, alg)
    assert header["alg"] == alg
    assert header["purpose"] == "Email_Verify"
    assert claims == {"email": account.email, "iat": 1_700_000_123}

    before = time.time()
    resp, printed = lines.link(issued.jwt, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)


def test_passcode_and_record_are_accepted_by_the_service(stores, lines):
    account = v.pending(stores)
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid)
    before = time.time()
    resp, printed = lines.otp(issued.otp, account.email, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [OTP_MATCH_LINE, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)


def test_exp_and_purpose_options_reach_the_token(stores, lines):
    account = v.pending(stores)
    now = int(time.time())
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--exp-in", "60",
                     "--no-record")
    _, claims = decode(issued, account.uuid)
    assert now + 60 <= claims["exp"] <= int(time.time()) + 60

    expired = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--exp-in", "-1",
                      "--no-record")
    resp, _ = lines.link(expired.jwt, account.uuid)
    assert_json_answer(resp, 400, v.EXPIRED)

    other_purpose = v.issue(stores, "--email", account.email, "--uuid", account.uuid,
                            "--purpose", "Password_Reset", "--no-record")
    resp, printed = lines.link(other_purpose.jwt, account.uuid)
    assert_empty_answer(resp)
    assert printed == [HELLO]
    assert v.users(stores, account.email) == []


def test_explicit_iat_needs_no_mongodb(stores, lines):
    account = v.pending(stores)
    issued = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--iat",
                     str(account.iat), "--no-record", env={"MONGO_URI": "", "REDIS_URI": ""})
    _, claims = decode(issued, account.uuid)
    assert claims["iat"] == account.iat
    resp, _ = lines.link(issued.jwt, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)

    stale = v.issue(stores, "--email", account.email, "--uuid", account.uuid, "--iat",
                    str(account.iat - 1), "--no-record")
    resp, printed = lines.link(stale.jwt, account.uuid)
    assert_empty_answer(resp)
    assert printed == [HELLO, v.NOT_VALID_TO_USE]


def test_stores_may_come_from_dotenv_and_the_secret_from_the_environment(stores, lines):
    account = v.pending(stores)
    issued = v.issue(None, "--email", account.email, "--uuid", account.uuid,
                     dotenv=f"MONGO_URI={stores.mongo_uri}\nREDIS_URI={stores.redis_uri}\n")
    assert stores.redis_client().get("otp:" + account.email) is not None
    resp, _ = lines.link(issued.jwt, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)


# (id, arguments, environment overrides, ".env" text, text expected on standard error)
REFUSALS = [
    ("no-secret", ["--email", "a@example.com", "--uuid", "u", "--no-record", "--iat", "1"],
     {"EMAIL_VERIFY_SECRET": ""}, None, "EMAIL_VERIFY_SECRET"),
    # The service reads the secret from its process environment alone, so the issuer does too.
    ("secret-only-in-dotenv",
     ["--email", "a@example.com", "--uuid", "u", "--no-record", "--iat", "1"],
     {"EMAIL_VERIFY_SECRET": ""}, "EMAIL_VERIFY_SECRET=from-the-file\n",
     "EMAIL_VERIFY_SECRET must be set in the process environment"),
    ("no-mongo-uri", ["--email", "a@example.com", "--uuid", "u"], {"MONGO_URI": ""}, None,
     "MONGO_URI must be set (or pass --iat)"),
    ("no-email", ["--uuid", "u"], {}, None, "--email and --uuid are required"),
    ("no-uuid", ["--email", "a@example.com"], {}, None, "--email and --uuid are required"),
    ("unknown-alg", ["--email", "a@example.com", "--uuid", "u", "--alg", "RS256"], {}, None,
     "unknown --alg RS256"),
    ("bad-counter", ["--email", "a@example.com", "--uuid", "u", "--counter", "12x"], {}, None,
     "not an integer for --counter"),
    ("unknown-option", ["--email", "a@example.com", "--uuid", "u", "--bogus", "1"], {}, None,
     "unknown option --bogus"),
    ("no-pre-user", ["--email", "nobody-here@example.com", "--uuid", "u", "--no-record"], {}, None,
     "no pre-user for nobody-here@example.com"),
]


@pytest.mark.parametrize(
    "args, env, dotenv, message", [pytest.param(*case[1:], id=case[0]) for case in REFUSALS]
)
def test_refusals_exit_with_status_2_and_print_nothing_on_stdout(stores, args, env, dotenv,
                                                                 message):
    done = v.run_issuer(stores, *args, env=env, dotenv=dotenv)
    assert done.returncode == 2
    assert done.stdout == ""
    # The usage text may follow the issuer's line, and libmongoc may put a warning before it.
    ours = [line for line in done.stderr.splitlines() if line.startswith("verification-issuer: ")]
    assert len(ours) == 1 and message in ours[0], done.stderr
    assert stores.redis_client().get("otp:a@example.com") is None
