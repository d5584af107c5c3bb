"""The test route's use of the link-token check, and overlapping verifications of one address."""

from __future__ import annotations

import json
import threading
import time

import pytest

import harness
import verification as v
from verification import (
    DECRYPT_FAIL,
    HELLO,
    NO_PREUSER,
    assert_empty_answer,
    assert_json_answer,
    assert_lines,
    hotp,
    starts,
    token,
    wrap,
)


@pytest.fixture(scope="module")
def lines(running_service):
    return v.Lines(running_service)


def route_body(jwt_text: str, uuid: str) -> str:
    return json.dumps({"jwt": jwt_text, "uuid": uuid})


# (id, token text for the account, UUID sent beside it, answer body or None, line before hello)
TEST_ROUTE_CASES = [
    ("good-token", lambda a: v.link_token(a), lambda a: a.uuid, None, None),
    ("empty-uuid-secret-alone", lambda a: wrap(token({"email": a.email, "iat": a.iat}, "")),
     lambda a: "", None, None),
    ("empty-uuid-token-for-uuid", lambda a: v.link_token(a), lambda a: "", v.UUID_INVALID,
     starts(DECRYPT_FAIL + "token signature is invalid: ")),
    ("no-uuid-syntax-check", lambda a: wrap(token({"email": a.email, "iat": a.iat}, "x")),
     lambda a: "x", None, None),
    ("expired", lambda a: wrap(token({"email": a.email, "exp": int(time.time()) - 1}, a.uuid)),
     lambda a: a.uuid, v.EXPIRED, starts(DECRYPT_FAIL + "token has invalid claims: ")),
    ("malformed", lambda a: "", lambda a: a.uuid, v.MALFORMED,
     starts(DECRYPT_FAIL + "token is malformed: ")),
    ("not-valid-to-use", lambda a: wrap(token({"email": a.email}, a.uuid)), lambda a: a.uuid,
     None, v.NOT_VALID_TO_USE),
]


@pytest.mark.parametrize(
    "make, uuid_of, body, line", [pytest.param(*case[1:], id=case[0]) for case in TEST_ROUTE_CASES]
)
def test_test_route_runs_the_token_check_and_never_activates(
    stores, lines, make, uuid_of, body, line
):
    account = v.pending(stores)
    resp, printed = lines.send("POST", "/test", route_body(make(account), uuid_of(account)))
    if body is None:
        assert_empty_answer(resp)
    else:
        assert_json_answer(resp, 400, body)
    assert_lines(printed, [HELLO] if line is None else [line, HELLO])
    assert v.users(stores, account.email) == []


def test_test_route_without_pre_user_prints_the_lookup_failure_first(stores, lines):
    account = v.new_account()
    resp, printed = lines.send("POST", "/test", route_body(v.link_token(account),
                                                                account.uuid))
    assert_empty_answer(resp)
    assert printed == [NO_PREUSER, HELLO]


@pytest.mark.parametrize("method", ["GET", "PUT", "HEAD"])
def test_test_route_ignores_other_methods_even_with_a_good_token(stores, lines, method):
    account = v.pending(stores)
    resp, printed = lines.send(method, "/test", route_body(v.link_token(account),
                                                                account.uuid))
    assert_empty_answer(resp)
    assert printed == []
    assert v.users(stores, account.email) == []


def _link_request(account: v.Account):
    return v.LINK_PATH, json.dumps({"jwt": v.link_token(account), "uuid": account.uuid})


def _otp_request(account: v.Account):
    otp = hotp(account.uuid, account.email, 3)
    return v.OTP_PATH, json.dumps({"otp": otp, "email": account.email, "uuid": account.uuid})


PAIRS = {
    "link-link": (_link_request, _link_request),
    "otp-otp": (_otp_request, _otp_request),
    "link-otp": (_link_request, _otp_request),
}


@pytest.mark.parametrize("pair", list(PAIRS))
def test_simultaneous_verifications_of_one_address_create_one_user(
    stores, lines, running_service, pair
):
    for _ in range(4):
        account = v.pending(stores)
        v.write_record(stores, account.email, v.record_text(account.email, 3))
        requests = [make(account) for make in PAIRS[pair]]
        clients = [harness.Client(running_service.port) for _ in requests]
        start = threading.Barrier(len(requests))
        answers: list = [None] * len(requests)

        def send(i: int) -> None:
            path, body = requests[i]
            start.wait()
            answers[i] = clients[i].request("POST", path, v.JSON_HEADERS, body)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(requests))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        for client in clients:
            client.close()
        assert sorted((a.status, a.body) for a in answers) == [(200, v.SUCCESS), (400, v.ALREADY)]
        assert len(v.users(stores, account.email)) == 1
    lines.settle()


def test_different_addresses_verify_in_parallel(stores, lines, running_service):
    accounts = [v.pending(stores) for _ in range(8)]
    answers: dict[str, harness.Response] = {}

    def verify(account: v.Account) -> None:
        path, body = _link_request(account)
        answers[account.email] = harness.request(running_service.port, "POST", path,
                                                 v.JSON_HEADERS, body)

    threads = [threading.Thread(target=verify, args=(a,)) for a in accounts]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    lines.settle()
    for account in accounts:
        assert (answers[account.email].status, answers[account.email].body) == (200, v.SUCCESS)
        assert len(v.users(stores, account.email)) == 1

