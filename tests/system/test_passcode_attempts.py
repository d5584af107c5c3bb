"""The passcode attempt limit: at most five comparisons per address and passcode record, counted
in Redis under "otp-attempts:" + address + ":" + counter, so that guessing stops after five."""

from __future__ import annotations

import json
import time

import pytest

import harness
import verification as v
from verification import OTP_MATCH_LINE, OTP_MISMATCH_LINES, assert_json_answer, hotp

COUNTER = 17
LIMIT = 5
ATTEMPTS_EXCEEDED = v.error_body(
    "OTP attempts exceeded", "Too many wrong passcodes, ask for a new one", "OTPAttemptsExceeded"
)
ATTEMPTS_LINE = "Internal log: OTP attempts exceeded"
INTERNAL_ERROR = v.error_body(
    "Internal error", "Internal error please try again later", "InternalError"
)
COUNT_FAILED_LINE = "Internal log: Can't count OTP attempts: "


@pytest.fixture(scope="module")
def lines(running_service):
    return v.Lines(running_service)


def attempt_key(email: str, counter: int) -> str:
    return f"otp-attempts:{email}:{counter}"


def with_record(stores, counter: int = COUNTER) -> v.Account:
    account = v.pending(stores)
    v.write_record(stores, account.email, v.record_text(account.email, counter))
    return account


def wrong_code(account: v.Account, counter: int = COUNTER) -> str:
    right = hotp(account.uuid, account.email, counter)
    return f"{(int(right) + 1) % 1_000_000:06d}"


def guess_wrong(lines, account: v.Account, times: int, counter: int = COUNTER) -> None:
    for _ in range(times):
        resp, printed = lines.otp(wrong_code(account, counter), account.email, account.uuid)
        assert_json_answer(resp, 400, v.OTP_NOT_MATCH)
        assert printed == OTP_MISMATCH_LINES


def assert_attempts_exceeded(lines, stores, account: v.Account, code: str) -> None:
    resp, printed = lines.otp(code, account.email, account.uuid)
    assert_json_answer(resp, 429, ATTEMPTS_EXCEEDED)
    assert printed == [ATTEMPTS_LINE]
    assert v.users(stores, account.email) == []


def assert_activated(lines, stores, account: v.Account, code: str) -> None:
    before = time.time()
    resp, printed = lines.otp(code, account.email, account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [OTP_MATCH_LINE, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before)


def guess_at_once(lines, account: v.Account, code: str, guesses: int) -> list[tuple[int, bytes]]:
    """Sends the same passcode on that many connections at once; the sorted answers."""
    body = json.dumps({"otp": code, "email": account.email, "uuid": account.uuid})
    clients = [harness.Client(lines.service.port) for _ in range(guesses)]
    try:
        answers = harness.at_once(
            *[lambda c=c: c.request("POST", v.OTP_PATH, v.JSON_HEADERS, body) for c in clients]
        )
    finally:
        for client in clients:
            client.close()
    lines.settle()
    return sorted((a.status, a.body) for a in answers)


def five_wrong_then_the_right_passcode_is_refused(lines, stores, account):
    guess_wrong(lines, account, LIMIT)
    assert_attempts_exceeded(lines, stores, account, hotp(account.uuid, account.email, COUNTER))
    assert_attempts_exceeded(lines, stores, account, wrong_code(account))


def four_wrong_then_the_right_passcode_activates(lines, stores, account):
    guess_wrong(lines, account, LIMIT - 1)
    assert_activated(lines, stores, account, hotp(account.uuid, account.email, COUNTER))


def a_new_record_with_another_counter_accepts_the_right_passcode(lines, stores, account):
    guess_wrong(lines, account, LIMIT)
    assert_attempts_exceeded(lines, stores, account, wrong_code(account))
    v.write_record(stores, account.email, v.record_text(account.email, COUNTER + 1))
    assert_activated(lines, stores, account, hotp(account.uuid, account.email, COUNTER + 1))


def a_record_re_sent_with_the_same_counter_keeps_its_count(lines, stores, account):
    guess_wrong(lines, account, LIMIT)
    v.write_record(stores, account.email, v.record_text(account.email, COUNTER))
    assert_attempts_exceeded(lines, stores, account, hotp(account.uuid, account.email, COUNTER))


def an_active_account_still_answers_already_verify(lines, stores, account):
    guess_wrong(lines, account, LIMIT)
    resp, _ = lines.link(v.link_token(account), account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    resp, printed = lines.otp(hotp(account.uuid, account.email, COUNTER), account.email,
                              account.uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [v.ALREADY_LINE]
    assert len(v.users(stores, account.email)) == 1


def bad_uuid_and_missing_record_are_not_counted(lines, stores, account):
    for _ in range(LIMIT + 1):
        resp, _ = lines.otp(wrong_code(account), account.email, "not-a-uuid")
        assert_json_answer(resp, 400, v.UUID_NOT_VALID)
    resp, _ = lines.otp("123456", "no-record-" + account.email, account.uuid)
    assert_json_answer(resp, 400, v.EMAIL_NOT_VALID)
    assert stores.redis_client().get(attempt_key(account.email, COUNTER)) is None
    assert stores.redis_client().keys("otp-attempts:no-record-" + account.email + "*") == []
    assert_activated(lines, stores, account, hotp(account.uuid, account.email, COUNTER))


def the_count_lives_a_day_under_its_key(lines, stores, account):
    guess_wrong(lines, account, 2)
    redis = stores.redis_client()
    key = attempt_key(account.email, COUNTER)
    assert redis.get(key) == b"2"
    assert 86400 - 60 <= redis.ttl(key) <= 86400


def a_count_that_cannot_be_taken_fails_closed(lines, stores, account):
    stores.redis_client().set(attempt_key(account.email, COUNTER), "not a number")
    resp, printed = lines.otp(hotp(account.uuid, account.email, COUNTER), account.email,
                              account.uuid)
    assert_json_answer(resp, 500, INTERNAL_ERROR)
    v.assert_lines(printed, [v.starts(COUNT_FAILED_LINE)])
    assert v.users(stores, account.email) == []


ATTEMPT_CASES = [
    five_wrong_then_the_right_passcode_is_refused,
    four_wrong_then_the_right_passcode_activates,
    a_new_record_with_another_counter_accepts_the_right_passcode,
    a_record_re_sent_with_the_same_counter_keeps_its_count,
    an_active_account_still_answers_already_verify,
    bad_uuid_and_missing_record_are_not_counted,
    the_count_lives_a_day_under_its_key,
    a_count_that_cannot_be_taken_fails_closed,
]


@pytest.mark.parametrize("case", ATTEMPT_CASES, ids=[c.__name__ for c in ATTEMPT_CASES])
def test_attempt_limit(stores, lines, case):
    case(lines, stores, with_record(stores))


def test_concurrent_wrong_guesses_leave_the_right_passcode_refused(
    stores, lines
):
    account = with_record(stores)
    guesses = 20
    outcomes = guess_at_once(lines, account, wrong_code(account), guesses)
    assert outcomes == sorted(
        [(400, v.OTP_NOT_MATCH)] * LIMIT + [(429, ATTEMPTS_EXCEEDED)] * (guesses - LIMIT)
    )
    assert stores.redis_client().get(attempt_key(account.email, COUNTER)) == str(guesses).encode()
    assert_attempts_exceeded(lines, stores, account, hotp(account.uuid, account.email, COUNTER))


def test_redis_stopped_after_start_up_answers_500(stores, start_service):
    own = harness.Stores()
    try:
        service = start_service("", harness.base_env(stores, REDIS_URI=own.redis_uri))
        service.wait_ready()
        account = v.pending(stores)
        own.redis_client().set("otp:" + account.email, v.record_text(account.email, COUNTER))
        own.stop_redis()
        capture = v.Lines(service)
        for code in (hotp(account.uuid, account.email, COUNTER), wrong_code(account)):
            resp, printed = capture.otp(code, account.email, account.uuid)
            assert_json_answer(resp, 500, INTERNAL_ERROR)
            v.assert_lines(printed, [v.starts(v.EMAIL_NOT_VALID_LINE + ": ")])
        assert v.users(stores, account.email) == []
    finally:
        own.stop()
