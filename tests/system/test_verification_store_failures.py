"""Store failures on the verification paths: answered 500 "InternalError" within the 5-second
deadline of each store call, never as a client's mistake or an empty answer, and no user
written. Each case has stores of its own, so that it may stop or freeze one of them."""

from __future__ import annotations

import time

import pytest

import harness
import verification as v
from verification import assert_json_answer, hotp

COUNTER = 5
INTERNAL_ERROR = v.error_body(
    "Internal error", "Internal error please try again later", "InternalError"
)
FIND_PREUSER_FAILED = "Internal log: Error find preuser fail "
DEADLINE = 5  # seconds of each store call on the verification paths
ANSWER_BOUND = DEADLINE + 5


@pytest.fixture
def own_stores():
    pair = harness.Stores()
    yield pair
    pair.stop()


def serve(start_service, stores: harness.Stores) -> v.Lines:
    service = start_service("", harness.base_env(stores))
    service.wait_ready()
    return v.Lines(service)


def send_link(lines: v.Lines, account: v.Account):
    return lines.link(v.link_token(account), account.uuid)


def send_passcode(lines: v.Lines, account: v.Account):
    return lines.otp(hotp(account.uuid, account.email, COUNTER), account.email, account.uuid)


# (id, request, lines the failure prints)
PATHS = [
    ("link", send_link, [v.HELLO, v.starts(FIND_PREUSER_FAILED)]),
    # The already-active test cannot tell whether the account is active; it has no line.
    ("passcode", send_passcode, []),
]


@pytest.mark.parametrize("send, expected", [pytest.param(*p[1:], id=p[0]) for p in PATHS])
@pytest.mark.parametrize("how", ["stopped", "frozen"])
def test_mongodb_failure_after_start_up_is_internal_error(
    own_stores, start_service, send, expected, how
):
    lines = serve(start_service, own_stores)
    account = v.pending(own_stores)
    v.write_record(own_stores, account.email, v.record_text(account.email, COUNTER))
    if how == "stopped":
        own_stores.stop_mongo()
    else:
        own_stores.pause_mongo()
    began = time.monotonic()
    resp, printed = send(lines, account)
    elapsed = time.monotonic() - began
    assert_json_answer(resp, 500, INTERNAL_ERROR)
    v.assert_lines(printed, expected)
    assert elapsed < ANSWER_BOUND, elapsed
    if how == "frozen":
        own_stores.resume_mongo()
        # The late results of the abandoned calls write nothing.
        time.sleep(0.5)
        assert v.users(own_stores, account.email) == []
        # Once the store answers again, so does the service.
        resp, _ = send(lines, account)
        assert_json_answer(resp, 200, v.SUCCESS)

