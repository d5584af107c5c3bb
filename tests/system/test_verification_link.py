"""Verification by link token: POST /account/register/verifyAccountJWT against real stores, with
pending accounts written straight into MongoDB and tokens signed here."""

from __future__ import annotations

import hashlib
import json
import re
import time
import uuid as uuidlib

import pytest

import verification as v
from verification import (
    DECRYPT_FAIL,
    HELLO,
    NO_PREUSER,
    NOT_VALID_TO_USE,
    assemble,
    assert_empty_answer,
    assert_json_answer,
    assert_lines,
    starts,
    token,
    wrap,
)

MALFORMED_LINE = starts(DECRYPT_FAIL + "token is malformed: ")
UNVERIFIABLE_LINE = starts(DECRYPT_FAIL + "token is unverifiable: ")
SIGNATURE_LINE = starts(DECRYPT_FAIL + "token signature is invalid: ")
CLAIMS_LINE = starts(DECRYPT_FAIL + "token has invalid claims: ")


@pytest.fixture(scope="module")
def lines(running_service):
    return v.Lines(running_service)


def claims_of(account: v.Account, **extra) -> dict:
    claims = {"email": account.email, "iat": account.iat}
    claims.update(extra)
    return claims


def signed(account: v.Account, uuid: str | None = None, **extra) -> str:
    return wrap(token(claims_of(account, **extra), account.uuid if uuid is None else uuid))


def test_body_that_is_not_json_fails_the_uuid_check_after_hello(lines):
    resp, printed = lines.send("POST", v.LINK_PATH, b"jwt=abc&uuid=def")
    assert_json_answer(resp, 400, v.UUID_NOT_VALID)
    assert printed == [HELLO, v.UUID_NOT_VALID_LINE]


def test_good_token_activates_once_and_keeps_the_pre_user(stores, lines):
    account = v.pending(stores, sent_count=3)
    link = v.link_token(account)
    before = time.time()
    resp, printed = lines.link(link, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)
    v.assert_preuser_unchanged(stores, account)

    resp, printed = lines.link(link, account.uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [HELLO, v.ALREADY_LINE]
    assert len(v.users(stores, account.email)) == 1


def _now() -> int:
    return int(time.time())


# (id, token text for the account, answer body or None for the empty answer, line after hello)
FAILURES = [
    ("empty", lambda a: "", v.MALFORMED, MALFORMED_LINE),
    ("not-wrapped", lambda a: token(claims_of(a), a.uuid), v.MALFORMED, MALFORMED_LINE),
    ("signed-for-another-uuid", lambda a: signed(a, str(uuidlib.uuid4())), v.UUID_INVALID,
     SIGNATURE_LINE),
    ("signed-with-secret-alone", lambda a: signed(a, ""), v.UUID_INVALID, SIGNATURE_LINE),
    ("exp-one-second-past", lambda a: signed(a, exp=_now() - 1), v.EXPIRED, CLAIMS_LINE),
    ("exp-now", lambda a: signed(a, exp=_now()), v.EXPIRED, CLAIMS_LINE),
    ("exp-past-and-nbf-future", lambda a: signed(a, exp=_now() - 5, nbf=_now() + 60), v.EXPIRED,
     CLAIMS_LINE),
    ("only-nbf-future", lambda a: signed(a, nbf=_now() + 60), None, CLAIMS_LINE),
    ("alg-none", lambda a: wrap(
        assemble({"alg": "none", "purpose": "Email_Verify"}, claims_of(a), b"")),
     None, starts(DECRYPT_FAIL + "token signature is invalid: ")),
    ("alg-rs256", lambda a: wrap(
        assemble({"alg": "RS256", "purpose": "Email_Verify"}, claims_of(a), b"\x17" * 256)),
     None, SIGNATURE_LINE),
    ("alg-unknown", lambda a: wrap(
        assemble({"alg": "HS257", "purpose": "Email_Verify"}, claims_of(a), b"\x17" * 32)),
     None, UNVERIFIABLE_LINE),
    ("alg-missing", lambda a: wrap(
        assemble({"purpose": "Email_Verify"}, claims_of(a), b"\x17" * 32)),
     None, UNVERIFIABLE_LINE),
    ("expired-and-wrong-signature", lambda a: signed(a, str(uuidlib.uuid4()), exp=_now() - 60),
     v.UUID_INVALID, SIGNATURE_LINE),
    ("expired-and-numeric-email", lambda a: wrap(
        token({"email": 12345, "iat": a.iat, "exp": _now() - 60}, a.uuid)),
     v.MALFORMED, MALFORMED_LINE),
    ("claims-not-an-object", lambda a: wrap(
        v.sign_raw({"alg": "HS256", "purpose": "Email_Verify"}, "[1]", v.SECRET + a.uuid)),
     v.MALFORMED, MALFORMED_LINE),
    # A good signature does not save a token over 8 KiB: it is refused before it is unwrapped.
    ("9-KiB-token", lambda a: signed(a, jti="j" * 9 * 1024), v.MALFORMED, re.compile(
        re.escape(DECRYPT_FAIL + "token is malformed: the token is longer than 8192 bytes"))),
    ("padded-segment", lambda a: wrap(token(claims_of(a), a.uuid) + "="), v.MALFORMED,
     MALFORMED_LINE),
    # Outcomes after the token itself was accepted: never an answer.
    ("purpose-missing", lambda a: wrap(token(claims_of(a), a.uuid, headers={})), None, None),
    ("purpose-other-case", lambda a: wrap(
        token(claims_of(a), a.uuid, headers={"purpose": "email_verify"})), None, None),
    ("purpose-not-a-string", lambda a: wrap(
        token(claims_of(a), a.uuid, headers={"purpose": ["Email_Verify"]})), None, None),
    ("iat-one-second-later", lambda a: wrap(
        token({"email": a.email, "iat": a.iat + 1}, a.uuid)), None, NOT_VALID_TO_USE),
    ("iat-one-second-earlier", lambda a: wrap(
        token({"email": a.email, "iat": a.iat - 1}, a.uuid)), None, NOT_VALID_TO_USE),
    ("iat-missing", lambda a: wrap(token({"email": a.email}, a.uuid)), None, NOT_VALID_TO_USE),
    ("iat-null", lambda a: wrap(token({"email": a.email, "iat": None}, a.uuid)), None,
     NOT_VALID_TO_USE),
    ("email-of-another-case", lambda a: wrap(
        token({"email": a.email.upper(), "iat": a.iat}, a.uuid)), None, NO_PREUSER),
    ("email-with-nul-and-control-characters", lambda a: wrap(
        token({"email": a.email + "\u0000\n\u0001x", "iat": a.iat}, a.uuid)), None, NO_PREUSER),
]


@pytest.mark.parametrize(
    "make, body, line", [pytest.param(*case[1:], id=case[0]) for case in FAILURES]
)
def test_refused_token(stores, lines, make, body, line):
    account = v.pending(stores)
    resp, printed = lines.link(make(account), account.uuid)
    if body is None:
        assert_empty_answer(resp)
    else:
        assert_json_answer(resp, 400, body)
    assert_lines(printed, [HELLO] if line is None else [HELLO, line])
    assert v.users(stores, account.email) == []


def test_good_token_for_an_address_without_pre_user(stores, lines):
    account = v.new_account()
    resp, printed = lines.link(v.link_token(account), account.uuid)
    assert_empty_answer(resp)
    assert printed == [HELLO, NO_PREUSER]
    assert v.users(stores, account.email) == []


def _with_line_breaks(text: str) -> str:
    return "\r\n".join(text[i : i + 7] for i in range(0, len(text), 7)) + "\n"


# (id, update time of the pre-user or None for now, token text for the account)
ACCEPTED = [
    ("fraction-within-the-second", 1_700_000_000.999,
     lambda a: wrap(token({"email": a.email, "iat": a.iat + 0.001}, a.uuid))),
    ("fraction-just-below-the-next-second", 1_700_000_000.0,
     lambda a: wrap(token({"email": a.email, "iat": a.iat + 0.999}, a.uuid))),
    ("iat-as-string", None, lambda a: wrap(token({"email": a.email, "iat": str(a.iat)}, a.uuid))),
    ("cr-lf-in-wrapping", None, lambda a: _with_line_breaks(v.link_token(a))),
    ("hs384", None, lambda a: v.link_token(a, alg="HS384")),
    ("hs512", None, lambda a: v.link_token(a, alg="HS512")),
    ("hs512-by-hand", None, lambda a: wrap(v.sign_raw(
        '{"alg":"HS512","purpose":"Email_Verify"}', claims_of(a), v.SECRET + a.uuid,
        hashlib.sha512))),
    ("exp-in-future-and-nbf-past", None, lambda a: signed(a, exp=_now() + 60, nbf=_now() - 60)),
    ("registered-claims-ignored", None, lambda a: signed(
        a, iss="issuer", sub="subject", aud=["a", "b"], jti="id", other={"x": 1})),
    ("claim-name-in-other-case", None, lambda a: wrap(
        token({"EMAIL": a.email, "Iat": a.iat}, a.uuid))),
    ("last-repeated-claim-wins", None, lambda a: wrap(v.sign_raw(
        {"alg": "HS256", "purpose": "Email_Verify"},
        f'{{"email":"nobody@example.com","email":"{a.email}","iat":{a.iat}}}',
        v.SECRET + a.uuid))),
    ("last-repeated-purpose-wins", None, lambda a: wrap(v.sign_raw(
        '{"alg":"HS256","purpose":"other","purpose":"Email_Verify","typ":"anything"}',
        claims_of(a), v.SECRET + a.uuid))),
]


@pytest.mark.parametrize(
    "updated, make", [pytest.param(*case[1:], id=case[0]) for case in ACCEPTED]
)
def test_accepted_token(stores, lines, updated, make):
    account = v.pending(stores, updated_unix=updated)
    before = time.time()
    resp, printed = lines.link(make(account), account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)


def test_key_uses_the_uuid_text_as_sent(stores, lines):
    account = v.pending(stores)
    upper = account.uuid.upper()
    resp, printed = lines.link(v.link_token(account), upper)
    assert_json_answer(resp, 400, v.UUID_INVALID)
    assert_lines(printed, [HELLO, SIGNATURE_LINE])

    resp, printed = lines.link(signed(account, "{" + upper + "}"), "{" + upper + "}")
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]


@pytest.mark.parametrize("uuid", ["", "not-a-uuid", "{" + "0" * 36, "0" * 37, "0" * 31])
def test_uuid_failing_the_syntax_check_is_refused_before_the_token(stores, lines, uuid):
    account = v.pending(stores)
    resp, printed = lines.link(signed(account, uuid), uuid)
    assert_json_answer(resp, 400, v.UUID_NOT_VALID)
    assert printed == [HELLO, v.UUID_NOT_VALID_LINE]
    assert v.users(stores, account.email) == []


def test_only_the_token_of_the_latest_registration_passes(stores, lines):
    account = v.pending(stores)
    old_link = v.link_token(account)
    later = v.ms_time(account.updated.timestamp() + 5)
    with stores.mongo_client() as client:
        client[v.DB]["preusers"].update_one(
            {"email": account.email},
            {"$set": {"update_date": later}, "$inc": {"verify_sent_count": 1}},
        )
    resp, printed = lines.link(old_link, account.uuid)
    assert_empty_answer(resp)
    assert printed == [HELLO, NOT_VALID_TO_USE]

    account.updated, account.sent_count = later, 2
    resp, printed = lines.link(v.link_token(account), account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    v.assert_user_made_from(stores, account, time.time() - 5)


def test_control_characters_from_the_token_are_escaped_in_the_line(stores, lines):
    account = v.pending(stores)
    forged = "HS256\nInternal log: Success verify account\r\x01\x7f"
    link = wrap(assemble({"alg": forged, "purpose": "Email_Verify"}, claims_of(account), b"x"))
    resp, printed = lines.link(link, account.uuid)
    assert_empty_answer(resp)
    assert_lines(printed, [HELLO, UNVERIFIABLE_LINE])
    assert not any(ch < " " or ch == "\x7f" for ch in printed[1])
    assert "Internal log: Success verify account" in printed[1]


def test_fields_of_the_link_request_bind_as_request_records_do(stores, lines):
    account = v.pending(stores)
    body = json.dumps({"JWT": v.link_token(account), "Uuid": account.uuid, "extra": [1]})
    resp, printed = lines.send("POST", v.LINK_PATH, body + " trailing text")
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
