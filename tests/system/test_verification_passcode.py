"""Verification by passcode: POST /account/register/verifyAccountOTP against real stores, with
pending accounts written straight into MongoDB, passcode records into Redis, and the HOTP codes
computed here."""

from __future__ import annotations

import json
import time
from concurrent.futures import ThreadPoolExecutor

import bcrypt
import pytest

import harness
import verification as v
from verification import (
    CANT_GET_PREUSER,
    EMAIL_NOT_VALID_LINE,
    OTP_MATCH_LINE,
    OTP_MISMATCH_LINES,
    UUID_INVALID_LINE,
    assert_empty_answer,
    assert_json_answer,
    hotp,
)

COUNTER = 41


@pytest.fixture(scope="module")
def lines(running_service):
    return v.Lines(running_service)


def with_record(stores, counter=COUNTER, **kwargs) -> v.Account:
    """A pending account whose passcode record holds counter."""
    account = v.pending(stores, **kwargs)
    v.write_record(stores, account.email, v.record_text(account.email, counter))
    return account


def assert_verified(stores, account, resp, printed, before):
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [OTP_MATCH_LINE, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)
    v.assert_preuser_unchanged(stores, account)


def assert_mismatch(stores, account, resp, printed):
    assert_json_answer(resp, 400, v.OTP_NOT_MATCH)
    assert printed == OTP_MISMATCH_LINES
    assert v.users(stores, account.email) == []


def test_empty_body_looks_up_the_bare_prefix(lines):
    resp, printed = lines.send("POST", v.OTP_PATH, b"")
    assert_json_answer(resp, 400, v.EMAIL_NOT_VALID)
    assert printed == [EMAIL_NOT_VALID_LINE]


@pytest.mark.parametrize("uuid_of", [lambda a: a.uuid, lambda a: "bad"], ids=["good", "bad-uuid"])
def test_address_without_record_is_refused_before_anything_else(stores, lines, uuid_of):
    account = v.pending(stores)
    resp, printed = lines.otp(hotp(uuid_of(account), account.email, 0), account.email,
                              uuid_of(account))
    assert_json_answer(resp, 400, v.EMAIL_NOT_VALID)
    assert printed == [EMAIL_NOT_VALID_LINE]
    assert v.users(stores, account.email) == []


@pytest.mark.parametrize(
    "sent_as",
    [str.lower, str.upper, lambda e: e + " ", lambda e: " " + e, lambda e: e + "\n"],
    ids=["lower", "upper", "trailing-blank", "leading-blank", "trailing-line-feed"],
)
def test_address_must_equal_the_record_key_byte_for_byte(stores, lines, sent_as):
    account = v.new_account()
    account.email = "Mixed." + account.email
    v.insert_preuser(stores, account)
    v.write_record(stores, account.email, v.record_text(account.email, COUNTER))
    email = sent_as(account.email)
    resp, printed = lines.otp(hotp(account.uuid, email, COUNTER), email, account.uuid)
    assert_json_answer(resp, 400, v.EMAIL_NOT_VALID)
    assert printed == [EMAIL_NOT_VALID_LINE]
    assert v.users(stores, account.email) == []


@pytest.mark.parametrize(
    "uuid_of",
    [
        lambda a: "",
        lambda a: a.uuid + "x",
        lambda a: "{" + a.uuid,
        lambda a: a.uuid.replace("-", "") + "0",
        lambda a: "urn:uuid" + a.uuid,
        lambda a: "urn-uuid:" + a.uuid,
        lambda a: a.uuid[:35] + "g",
        lambda a: a.uuid.replace("-", "_"),
    ],
    ids=["empty", "37", "37-brace", "33-hex", "44-prefix", "45-wrong-prefix", "non-hex",
         "wrong-separator"],
)
def test_uuid_failing_the_syntax_check_is_refused_before_the_passcode(stores, lines, uuid_of):
    account = with_record(stores)
    uuid = uuid_of(account)
    resp, printed = lines.otp(hotp(uuid, account.email, COUNTER), account.email, uuid)
    assert_json_answer(resp, 400, v.UUID_NOT_VALID)
    assert printed == [v.UUID_NOT_VALID_LINE]
    assert v.users(stores, account.email) == []


# (id, how the customer sends the code, whether it matches)
SENT_CODES = [
    ("exact", lambda c: c, True),
    ("surrounding-blanks", lambda c: "  " + c + " ", True),
    ("trailing-line-feed", lambda c: c + "\n", True),
    ("tabs-and-cr-lf", lambda c: "\t\r\n" + c + "\r\n\t", True),
    ("unicode-white-space", lambda c: "\u00a0\u2003" + c + "\u3000\u0085\u000b\u000c", True),
    ("five-digits", lambda c: c[:5], False),
    ("seven-digits", lambda c: c + "1", False),
    ("wrong-digits", lambda c: f"{(int(c) + 1) % 1_000_000:06d}", False),
    ("inner-blank", lambda c: c[:3] + " " + c[3:], False),
    ("zero-width-space-is-not-white", lambda c: "\u200b" + c, False),
    ("empty", lambda c: "", False),
    ("number", lambda c: int(c), False),
    ("null", lambda c: None, False),
    ("array", lambda c: [c], False),
]


@pytest.mark.parametrize(
    "send_as, matches", [pytest.param(*case[1:], id=case[0]) for case in SENT_CODES]
)
def test_passcode_comparison(stores, lines, send_as, matches):
    account = v.pending(stores, sent_count=2)
    # A code without a leading zero, so that the number case sends the same digits.
    counter = next(n for n in range(COUNTER, COUNTER + 100)
                   if hotp(account.uuid, account.email, n)[0] != "0")
    v.write_record(stores, account.email, v.record_text(account.email, counter))
    code = hotp(account.uuid, account.email, counter)
    before = time.time()
    resp, printed = lines.otp(send_as(code), account.email, account.uuid)
    if matches:
        assert_verified(stores, account, resp, printed, before)
    else:
        assert_mismatch(stores, account, resp, printed)


def test_leading_zeros_must_be_written_out(stores, lines):
    account = v.pending(stores)
    counter = next(n for n in range(100_000) if hotp(account.uuid, account.email, n)[0] == "0")
    code = hotp(account.uuid, account.email, counter)
    v.write_record(stores, account.email, v.record_text(account.email, counter))

    resp, printed = lines.otp(code.lstrip("0"), account.email, account.uuid)
    assert_mismatch(stores, account, resp, printed)

    before = time.time()
    resp, printed = lines.otp(code, account.email, account.uuid)
    assert_verified(stores, account, resp, printed, before)


# (id, passcode record text for the address, the counter the service must use)
RECORDS = [
    ("counter-missing", lambda e: v.record_text(e, None), 0),
    ("counter-minus-one", lambda e: v.record_text(e, -1), 0),
    ("counter-fraction", lambda e: v.record_text(e, 7.5), 0),
    ("counter-exponent", lambda e: v.record_text(e, None)[:-1] + ',"counter":1e3}', 0),
    ("counter-as-string", lambda e: v.record_text(e, "7"), 0),
    ("counter-null", lambda e: v.record_text(e, None)[:-1] + ',"counter":null}', 0),
    ("counter-out-of-range", lambda e: v.record_text(e, 2**64), 0),
    ("counter-largest", lambda e: v.record_text(e, 2**64 - 1), 2**64 - 1),
    ("not-json", lambda e: "counter=7", 0),
    ("empty-text", lambda e: "", 0),
    ("json-but-not-an-object", lambda e: "[7]", 0),
    ("member-in-other-case", lambda e: json.dumps({"Counter": 9}), 9),
    ("later-member-wins", lambda e: '{"counter":3,"counter":12}', 12),
    ("created-date-as-string", lambda e: json.dumps({"created_date": "1", "counter": 9}), 9),
    ("counter-only", lambda e: '{"counter":5}', 5),
]


@pytest.mark.parametrize(
    "record, counter", [pytest.param(*case[1:], id=case[0]) for case in RECORDS]
)
def test_counter_read_from_the_record(stores, lines, record, counter):
    account = v.pending(stores)
    v.write_record(stores, account.email, record(account.email))
    wrong = hotp(account.uuid, account.email, counter + 1 if counter < 2**64 - 1 else 0)
    resp, printed = lines.otp(wrong, account.email, account.uuid)
    assert_mismatch(stores, account, resp, printed)

    before = time.time()
    resp, printed = lines.otp(hotp(account.uuid, account.email, counter), account.email,
                              account.uuid)
    assert_verified(stores, account, resp, printed, before)


# (id, the UUID text the customer sends, built from the pre-user's UUID)
UUID_FORMS = [
    ("upper-case", str.upper),
    ("braces", lambda u: "{" + u + "}"),
    ("urn-prefix-capitals", lambda u: "URN:UUID:" + u),
    ("urn-prefix-mixed", lambda u: "uRn:UuId:" + u.upper()),
    ("hex-32", lambda u: u.replace("-", "")),
    ("38-arbitrary-wrappers", lambda u: "x" + u + "\n"),
    ("38-blank-wrappers", lambda u: " " + u + " "),
]


@pytest.mark.parametrize("form", [pytest.param(case[1], id=case[0]) for case in UUID_FORMS])
def test_uuid_forms_pass_and_enter_the_key_as_sent(stores, lines, form):
    account = with_record(stores)
    sent = form(account.uuid)
    resp, printed = lines.otp(hotp(account.uuid, account.email, COUNTER), account.email, sent)
    assert_mismatch(stores, account, resp, printed)

    before = time.time()
    resp, printed = lines.otp(hotp(sent, account.email, COUNTER), account.email, sent)
    assert_verified(stores, account, resp, printed, before)


def test_a_passcode_of_another_uuid_activates_nothing(stores, lines):
    # The code is right for the UUID sent, which passes the syntax check, but the pending
    # account is the registration of another UUID.
    account = with_record(stores)
    sent = "00000000-0000-0000-0000-000000000000"
    resp, printed = lines.otp(hotp(sent, account.email, COUNTER), account.email, sent)
    assert_json_answer(resp, 400, v.UUID_INVALID)
    assert printed == [OTP_MATCH_LINE, UUID_INVALID_LINE]
    assert v.users(stores, account.email) == []


def test_the_passcode_of_a_replaced_registration_activates_nothing(stores, lines, running_service):
    # The owner registers and is mailed a passcode; a stranger registers the address again before
    # the owner types it. The owner's passcode must not activate the stranger's credentials.
    email = harness.unique_email("replaced")
    owner = harness.registration_body(email=email, password="Owner0wner!")
    stranger = harness.registration_body(email=email, password="Str4nger!!")
    port = running_service.port

    def register(body):
        return harness.request(port, "POST", "/account/register", v.JSON_HEADERS,
                               json.dumps(body).encode(), timeout=60)

    with ThreadPoolExecutor(2) as pool:
        first = pool.submit(register, owner)
        deadline = time.monotonic() + 10
        while not v.preusers(stores, email) and time.monotonic() < deadline:
            time.sleep(0.05)
        # The issuer's record: its passcode is the owner's, and it is older than the 30 seconds
        # within which a new registration would be refused.
        record = json.loads(v.record_text(email, COUNTER))
        record["created_date"] -= 60
        v.write_record(stores, email, json.dumps(record))
        second = pool.submit(register, stranger)
        assert first.result().status == 200
        assert second.result().status == 200
    assert v.preusers(stores, email)[0]["uuid"] == stranger["uuid"]

    lines.settle()
    resp, printed = lines.otp(hotp(owner["uuid"], email, COUNTER), email, owner["uuid"])
    assert_json_answer(resp, 400, v.UUID_INVALID)
    assert printed == [OTP_MATCH_LINE, UUID_INVALID_LINE]
    assert v.users(stores, email) == []

    resp, printed = lines.otp(hotp(stranger["uuid"], email, COUNTER), email, stranger["uuid"])
    assert_json_answer(resp, 200, v.SUCCESS)
    [user] = v.users(stores, email)
    assert bcrypt.checkpw(b"Str4nger!!", user["hash_password"].encode())


@pytest.mark.parametrize("right_code", [True, False], ids=["right-code", "wrong-code"])
def test_active_account_is_refused_before_the_passcode(stores, lines, right_code):
    account = with_record(stores)
    code = hotp(account.uuid, account.email, COUNTER)
    resp, _ = lines.otp(code, account.email, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)

    sent = code if right_code else "000000" if code != "000000" else "111111"
    resp, printed = lines.otp(sent, account.email, account.uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [v.ALREADY_LINE]
    assert len(v.users(stores, account.email)) == 1


def test_inactive_user_does_not_block_activation(start_service):
    # Without the operator's unique index on "users.email", which would refuse a second user.
    own = harness.Stores(unique_indexes=False)
    try:
        service = start_service("", harness.base_env(own))
        service.wait_ready()
        account = with_record(own)
        with own.mongo_client() as client:
            client[v.DB]["users"].insert_one({"email": account.email, "active": False})
        resp, printed = v.Lines(service).otp(hotp(account.uuid, account.email, COUNTER),
                                             account.email, account.uuid)
        assert_json_answer(resp, 200, v.SUCCESS)
        assert printed == [OTP_MATCH_LINE, v.SUCCESS_LINE]
    finally:
        own.stop()


def test_inactive_user_under_a_unique_index_counts_as_already_verified(stores, lines):
    account = with_record(stores)
    with stores.mongo_client() as client:
        client[v.DB]["users"].insert_one({"email": account.email, "active": False})
    resp, printed = lines.otp(hotp(account.uuid, account.email, COUNTER), account.email,
                              account.uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [OTP_MATCH_LINE, v.ALREADY_LINE]
    assert len(v.users(stores, account.email)) == 1


def test_right_code_without_pre_user_creates_nothing(stores, lines):
    account = v.new_account()
    v.write_record(stores, account.email, v.record_text(account.email, COUNTER))
    resp, printed = lines.otp(hotp(account.uuid, account.email, COUNTER), account.email,
                              account.uuid)
    assert_empty_answer(resp)
    assert printed == [OTP_MATCH_LINE, CANT_GET_PREUSER]
    assert v.users(stores, account.email) == []


def test_address_is_never_cut_at_a_nul_byte(stores, lines):
    account = v.pending(stores)
    sent = account.email + "\u0000x"
    v.write_record(stores, sent, v.record_text(sent, COUNTER))
    resp, printed = lines.otp(hotp(account.uuid, sent, COUNTER), sent, account.uuid)
    assert_empty_answer(resp)
    assert printed == [OTP_MATCH_LINE, CANT_GET_PREUSER]
    assert v.users(stores, account.email) == []


def test_passcode_check_leaves_the_record_unchanged(stores, lines):
    account = v.pending(stores)
    record = v.record_text(account.email, COUNTER)
    v.write_record(stores, account.email, record)
    code = hotp(account.uuid, account.email, COUNTER)
    resp, printed = lines.otp(code, account.email, v.new_account().uuid)
    assert_mismatch(stores, account, resp, printed)
    before = time.time()
    resp, printed = lines.otp(code, account.email, account.uuid)
    assert_verified(stores, account, resp, printed, before)
    assert stores.redis_client().get("otp:" + account.email) == record.encode()
