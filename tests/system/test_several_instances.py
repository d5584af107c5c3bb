"""Three instances of the service on one Redis and one MongoDB-compatible server: with the
operators' unique indexes, bursts of registrations or verifications of one address spread over
the instances store one pre-user and one user, whichever instance each request reaches. The
same bursts on stores without the indexes show what an operator gets without them."""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

import bcrypt
import pytest

import harness
import verification as v
from verification import hotp

INSTANCES = 3
BURST = 30
LINKS, PASSCODES = 25, 5
COUNTER = 9


def send_at_once(requests: list[tuple[harness.Service, str, str]], timeout: float):
    """Sends every (service, path, body) at the same moment; (status, body) in the same order."""

    def send(service: harness.Service, path: str, body: str):
        resp = harness.request(service.port, "POST", path, v.JSON_HEADERS, body, timeout=timeout)
        return resp.status, resp.body

    return harness.at_once(*[lambda r=r: send(*r) for r in requests])


def registration(email: str, i: int) -> tuple[str, str]:
    password = f"Passw0rd!{i}"
    body = harness.registration_body(password, username=harness.unique("m")[:16], email=email)
    return json.dumps(body), password


def registration_burst(services: list[harness.Service]):
    """BURST registrations of one new address, spread over the instances; the address, the
    answers and the passwords by user name."""
    email = harness.unique_email("burst")
    bodies = [registration(email, i) for i in range(BURST)]
    passwords = {json.loads(body)["username"]: password for body, password in bodies}
    requests = [(services[i % INSTANCES], "/account/register", body)
                for i, (body, _) in enumerate(bodies)]
    return email, send_at_once(requests, timeout=90), passwords


def verification_burst(stores: harness.Stores, services: list[harness.Service]):
    """LINKS link and PASSCODES passcode verifications of one pending address, spread over the
    instances; the account and the answers."""
    account = v.pending(stores)
    v.write_record(stores, account.email, v.record_text(account.email, COUNTER))
    link = json.dumps({"jwt": v.link_token(account), "uuid": account.uuid})
    otp = json.dumps({"otp": hotp(account.uuid, account.email, COUNTER), "email": account.email,
                      "uuid": account.uuid})
    bodies = [(v.LINK_PATH, link)] * LINKS + [(v.OTP_PATH, otp)] * PASSCODES
    requests = [(services[i % INSTANCES], path, body) for i, (path, body) in enumerate(bodies)]
    return account, send_at_once(requests, timeout=30)


@pytest.fixture(scope="module")
def bursts():
    """Both bursts on stores with the unique indexes and on stores without them, the two
    registration bursts at the same time (each registration answers after 20 seconds)."""
    pairs = {"indexed": harness.Stores(), "unindexed": harness.Stores(unique_indexes=False)}
    services: list[harness.Service] = []
    try:
        instances = {}
        for name, stores in pairs.items():
            instances[name] = [harness.Service("", harness.base_env(stores))
                               for _ in range(INSTANCES)]
            services += instances[name]
        for service in services:
            service.wait_ready()
        with ThreadPoolExecutor(len(pairs)) as pool:
            registered = dict(zip(pairs, pool.map(registration_burst, instances.values())))
        verified = {name: verification_burst(pairs[name], instances[name]) for name in pairs}
        yield pairs, registered, verified
    finally:
        for service in services:
            service.stop()
        for stores in pairs.values():
            stores.stop()


def test_registrations_of_one_address_over_three_instances_store_one_preuser(bursts):
    pairs, registered, _ = bursts
    email, answers, passwords = registered["indexed"]
    assert answers == [(200, b"")] * BURST
    (pre,) = v.preusers(pairs["indexed"], email)
    # Every registration raised the count, but the test server (FerretDB on SQLite) applies
    # "$inc" from concurrent connections as a read and a write, so some raises are lost there;
    # MongoDB applies it atomically.
    assert 1 < pre["verify_sent_count"] <= BURST
    # The stored credentials are those of one registration, whole.
    assert bcrypt.checkpw(passwords[pre["username"]].encode(), pre["hash_password"].encode())


def test_verifications_of_one_address_over_three_instances_store_one_user(bursts):
    pairs, _, verified = bursts
    account, answers = verified["indexed"]
    assert sorted(answers) == sorted([(200, v.SUCCESS)] + [(400, v.ALREADY)] * (BURST - 1))
    (user,) = v.users(pairs["indexed"], account.email)
    assert user["username"] == account.username


def test_without_the_unique_indexes_each_instance_may_store_its_own(bursts):
    """What an operator gets without the indexes: every client is still answered as if its
    request were the only one, but each instance may store its own pre-user and its own user
    (one instance never stores two). Printed for the operator documentation (pytest -s)."""
    pairs, registered, verified = bursts
    stores = pairs["unindexed"]
    email, answers, _ = registered["unindexed"]
    assert answers == [(200, b"")] * BURST
    found = v.preusers(stores, email)
    assert 1 <= len(found) <= INSTANCES
    assert sum(pre["verify_sent_count"] for pre in found) <= BURST

    account, answers = verified["unindexed"]
    users = v.users(stores, account.email)
    assert 1 <= len(users) <= INSTANCES
    assert answers.count((200, v.SUCCESS)) == len(users)
    assert answers.count((400, v.ALREADY)) == BURST - len(users)
    print(f"\nwithout unique indexes: {len(found)} pre-users "
          f"(counts {sorted(pre['verify_sent_count'] for pre in found)}) for {BURST} "
          f"registrations; {len(users)} users and {len(users)} SuccessVerify answers for "
          f"{BURST} verifications")
