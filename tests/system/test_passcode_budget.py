"""The guess budget: wrong passcodes also count per address, over every passcode record, under
"otp-failures:" + address, so that asking for new passcodes brings no fresh guesses; once the
budget is spent only the link verifies the address."""

from __future__ import annotations

import harness
import verification as v
from test_passcode_attempts import (
    ATTEMPTS_EXCEEDED,
    COUNTER,
    LIMIT,
    attempt_key,
    guess_at_once,
    guess_wrong,
    wrong_code,
)
from verification import assert_json_answer, hotp

BUDGET_SPENT = v.error_body(
    "OTP attempts exceeded",
    "Too many wrong passcodes for this address, verify by the link in the e-mail",
    "OTPAttemptsExceeded",
)
BUDGET_LINE = "Internal log: OTP failures of the address exceeded"


def failure_key(email: str) -> str:
    return "otp-failures:" + email


def start(start_service, stores, **settings: str) -> v.Lines:
    service = start_service("", harness.base_env(stores, **settings))
    service.wait_ready()
    return v.Lines(service)


def new_record(stores, account: v.Account, counter: int) -> None:
    v.write_record(stores, account.email, v.record_text(account.email, counter))


def assert_budget_spent(lines, stores, account: v.Account, counter: int) -> None:
    resp, printed = lines.otp(hotp(account.uuid, account.email, counter), account.email,
                              account.uuid)
    assert_json_answer(resp, 429, BUDGET_SPENT)
    assert printed == [BUDGET_LINE]
    assert v.users(stores, account.email) == []


def test_the_budget_spans_records_and_leaves_the_link_open(stores, start_service):
    lines = start(start_service, stores, PASSCODE_MAX_FAILURES="10",
                  PASSCODE_FAILURE_WINDOW="90m")
    account = v.pending(stores)
    redis = stores.redis_client()
    # Five wrong guesses use up a record; the issuer mails a new one, and five more.
    for counter in (COUNTER, COUNTER + 1):
        new_record(stores, account, counter)
        guess_wrong(lines, account, LIMIT, counter)
    assert redis.get(failure_key(account.email)) == b"10"
    assert 90 * 60 - 60 <= redis.ttl(failure_key(account.email)) <= 90 * 60

    # A third record's right passcode is refused before it is compared, and counts nothing.
    new_record(stores, account, COUNTER + 2)
    assert_budget_spent(lines, stores, account, COUNTER + 2)
    assert redis.get(attempt_key(account.email, COUNTER + 2)) is None
    assert redis.get(failure_key(account.email)) == b"10"

    # The mailbox owner still verifies by the link, and that ends the run.
    resp, _ = lines.link(v.link_token(account), account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert len(v.users(stores, account.email)) == 1
    assert redis.exists(failure_key(account.email)) == 0


def test_the_default_budget_is_a_hundred_and_a_right_passcode_clears_it(stores, running_service):
    lines = v.Lines(running_service)
    account = v.pending(stores)
    for record in range(20):
        new_record(stores, account, COUNTER + record)
        guess_wrong(lines, account, LIMIT, COUNTER + record)
    new_record(stores, account, COUNTER + 20)
    assert_budget_spent(lines, stores, account, COUNTER + 20)
    assert 86400 - 600 <= stores.redis_client().ttl(failure_key(account.email)) <= 86400

    below = v.pending(stores)
    for record in range(19):
        new_record(stores, below, COUNTER + record)
        guess_wrong(lines, below, LIMIT, COUNTER + record)
    new_record(stores, below, COUNTER + 19)
    guess_wrong(lines, below, LIMIT - 1, COUNTER + 19)
    assert stores.redis_client().get(failure_key(below.email)) == b"99"
    resp, printed = lines.otp(hotp(below.uuid, below.email, COUNTER + 19), below.email, below.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [v.OTP_MATCH_LINE, v.SUCCESS_LINE]
    assert stores.redis_client().exists(failure_key(below.email)) == 0


def test_concurrent_guesses_are_compared_exactly_up_to_the_budget(stores, start_service):
    lines = start(start_service, stores, PASSCODE_MAX_FAILURES="3")
    account = v.pending(stores)
    new_record(stores, account, COUNTER)
    outcomes = guess_at_once(lines, account, wrong_code(account, COUNTER), 20)
    assert outcomes == sorted([(400, v.OTP_NOT_MATCH)] * 3 + [(429, BUDGET_SPENT)] * 17)
    redis = stores.redis_client()
    assert redis.get(failure_key(account.email)) == b"3"
    assert redis.get(attempt_key(account.email, COUNTER)) == b"3"


def test_a_budget_of_zero_counts_nothing_per_address(stores, start_service):
    lines = start(start_service, stores, PASSCODE_MAX_FAILURES="0")
    account = v.pending(stores)
    for counter in (COUNTER, COUNTER + 1, COUNTER + 2):
        new_record(stores, account, counter)
        guess_wrong(lines, account, LIMIT, counter)
        resp, _ = lines.otp(wrong_code(account, counter), account.email, account.uuid)
        assert_json_answer(resp, 429, ATTEMPTS_EXCEEDED)
    assert stores.redis_client().exists(failure_key(account.email)) == 0
    new_record(stores, account, COUNTER + 3)
    resp, _ = lines.otp(hotp(account.uuid, account.email, COUNTER + 3), account.email,
                        account.uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
