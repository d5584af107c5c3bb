"""From registration to active account: a real registration, the verification issuer, then the
customer's verification by link and by passcode."""

from __future__ import annotations

import json
import threading
import time
import uuid as uuidlib

import bcrypt
import pytest

import harness
import verification as v
from verification import HELLO, OTP_MATCH_LINE, assert_json_answer, hotp

METHODS = ["link", "passcode"]


def registration_body(email: str, uuid: str, username: str) -> str:
    return json.dumps(
        {
            "username": username,
            "uuid": uuid,
            "email": email,
            "password": v.PASSWORD,
            "confirm_password": v.PASSWORD,
            "phone_number": "0987654321",
        }
    )


@pytest.fixture(scope="module")
def registered(stores, running_service):
    """One account per verification method, registered in parallel (each answer takes 20 s)."""
    accounts, answers = {}, {}
    for method in METHODS:
        accounts[method] = (harness.unique_email("e2e"), str(uuidlib.uuid4()),
                            harness.unique("n")[:16])

    def register(method: str) -> None:
        email, uuid, username = accounts[method]
        answers[method] = harness.request(
            running_service.port, "POST", "/account/register", v.JSON_HEADERS,
            registration_body(email, uuid, username), timeout=60,
        )

    threads = [threading.Thread(target=register, args=(m,)) for m in METHODS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    for method in METHODS:
        assert (answers[method].status, answers[method].body) == (200, b""), method
    return accounts


def stored_account(stores, email: str) -> tuple[v.Account, str]:
    """The registered pre-user as an Account, and its bcrypt hash."""
    found = v.preusers(stores, email)
    assert len(found) == 1
    pre = found[0]
    account = v.Account(
        email=pre["email"], uuid=pre["uuid"], username=pre["username"],
        phone=pre["phone_number"], created=pre["created_date"], updated=pre["update_date"],
        sent_count=pre["verify_sent_count"],
    )
    assert bcrypt.checkpw(v.PASSWORD.encode(), pre["hash_password"].encode())
    return account, pre["hash_password"]


@pytest.fixture(scope="module")
def lines(running_service, registered):
    return v.Lines(running_service)


def test_registered_account_verifies_by_link(stores, registered, lines):
    email, uuid, username = registered["link"]
    account, hashed = stored_account(stores, email)
    assert (account.uuid, account.username, account.sent_count) == (uuid, username, 1)
    issued = v.issue(stores, "--email", email, "--uuid", uuid, "--username", username)

    before = time.time()
    resp, printed = lines.link(issued.jwt, uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before, hash_password=hashed)

    resp, printed = lines.link(issued.jwt, uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [HELLO, v.ALREADY_LINE]


def test_registered_account_verifies_by_passcode(stores, registered, lines):
    email, uuid, username = registered["passcode"]
    account, hashed = stored_account(stores, email)
    issued = v.issue(stores, "--email", email, "--uuid", uuid, "--username", username)
    assert issued.otp == hotp(uuid, email, issued.counter)

    before = time.time()
    resp, printed = lines.otp(issued.otp, email, uuid)
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [OTP_MATCH_LINE, v.SUCCESS_LINE]
    v.assert_user_made_from(stores, account, before, hash_password=hashed)

    resp, printed = lines.link(issued.jwt, uuid)
    assert_json_answer(resp, 400, v.ALREADY)
    assert printed == [HELLO, v.ALREADY_LINE]


def wait_for_count(stores, email: str, count: int) -> dict:
    """The address's single pre-user once its "verify_sent_count" has reached count."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        found = v.preusers(stores, email)
        if found and found[0]["verify_sent_count"] == count:
            assert len(found) == 1
            return found[0]
        time.sleep(0.05)
    raise AssertionError(f"no pre-user with count {count} for {email}")


def test_the_latest_registration_of_a_pending_address_wins(stores, running_service, lines):
    """A stranger registers the victim's address first; the victim's own registration replaces
    the stranger's credentials, and only the victim's e-mail activates the account."""
    email = harness.unique_email("takeover")
    stranger = (str(uuidlib.uuid4()), harness.unique("s")[:16], "Str4nger!")
    victim = (str(uuidlib.uuid4()), harness.unique("v")[:16], "V1ctim!pass")

    def register(uuid: str, username: str, password: str, phone: str) -> harness.Response:
        body = json.loads(registration_body(email, uuid, username))
        body.update(password=password, confirm_password=password, phone_number=phone)
        return harness.request(running_service.port, "POST", "/account/register",
                               v.JSON_HEADERS, json.dumps(body), timeout=60)

    answers: dict[str, harness.Response] = {}
    threads = [
        threading.Thread(target=lambda: answers.update(
            stranger=register(*stranger, "0911111111")))
    ]
    threads[0].start()
    wait_for_count(stores, email, 1)
    # The stranger's own e-mail, mailed without writing a passcode record, so that the victim's
    # registration is not held back by the resend limit.
    stranger_mail = v.issue(stores, "--email", email, "--uuid", stranger[0], "--no-record",
                            env={"REDIS_URI": ""})
    time.sleep(1.1 - time.time() % 1)  # the victim's "update_date" falls in a later second
    threads.append(threading.Thread(target=lambda: answers.update(
        victim=register(*victim, "0922222222"))))
    threads[1].start()
    pre = wait_for_count(stores, email, 2)
    for thread in threads:
        thread.join(60)
    for who in ("stranger", "victim"):
        assert (answers[who].status, answers[who].body) == (200, b""), who

    assert (pre["uuid"], pre["username"], pre["phone_number"]) == (*victim[:2], "0922222222")
    assert bcrypt.checkpw(victim[2].encode(), pre["hash_password"].encode())
    assert not bcrypt.checkpw(stranger[2].encode(), pre["hash_password"].encode())

    lines.settle()
    resp, printed = lines.link(stranger_mail.jwt, stranger[0])
    assert (resp.status, resp.body) == (200, b"")
    assert printed == [HELLO, v.NOT_VALID_TO_USE]
    assert v.users(stores, email) == []

    victim_mail = v.issue(stores, "--email", email, "--uuid", victim[0], "--username", victim[1])
    resp, printed = lines.link(victim_mail.jwt, victim[0])
    assert_json_answer(resp, 200, v.SUCCESS)
    assert printed == [HELLO, v.SUCCESS_LINE]
    (user,) = v.users(stores, email)
    assert (user["username"], user["phone_number"]) == (victim[1], "0922222222")
    assert bcrypt.checkpw(victim[2].encode(), user["hash_password"].encode())
    assert not bcrypt.checkpw(stranger[2].encode(), user["hash_password"].encode())
    assert user["verify_sent_count"] == 2
