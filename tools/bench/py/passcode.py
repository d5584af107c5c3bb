"""Passcode verification with a wrong passcode against the direct store client making the
same store calls (the passcode record's GET, the user lookup by "email", the attempt count's
script, its text read from the service's source) at the same concurrency, for one address and
for 64. After five attempts per address the service answers 429 without comparing, as it does
for a guesser.

It is measured with three MongoDB connection strings, each given to the service and to the
direct client alike: the plain string of a FerretDB on the store's data (no credentials, no
options); the string a production deployment writes, with credentials for a FerretDB on the
same data that requires them, followed by BENCH_MONGO_URI_OPTIONS; and that string with a read
preference that the event loops leave to the driver, or with MONGO_LOOP_FINDS=off, so that every
lookup runs on the driver's threads."""

from __future__ import annotations

import hashlib
import hmac
import http.client
import json
import re
import statistics
import struct
import subprocess
import time
import uuid
from pathlib import Path

import goals
import wrk
from context import Run
from harness import SECRET, masked
from launchers import LOOPBACK
from processes import cpu_seconds, pinned
from registration import insert_in_batches, unique
from servers import start_service

ADDRESS_COUNTS = (1, 64)
# Users of other addresses, so that the user lookup is an index lookup in a real table.
OTHER_USERS = 10_000
# The HOTP counter of every passcode record, part of the attempt count's key.
COUNTER = 7
# Pairs of rounds, one of the service and one of the direct client, the first of each pair
# alternating. The machine's speed drifts within seconds, so each pair's own ratio is taken and
# the goal is judged on the median of those, rather than on the ratio of two medians.
PAIRS = 5
PAIR_SECONDS = 5
# Load before the first pair, not measured: the service opens and authenticates its store
# connections on first use, while the direct client opens its own within each round.
WARM_UP_SECONDS = 2
GOAL_RATIO = 0.95
# Primary reads still, from the one member there is, but a preference the loops do not serve.
DRIVER_OPTION = "readPreference=primaryPreferred"


def attempt_script() -> str:
    """The Lua text of the service's attempt count, as utils/redisdb.cpp declares it, so that the
    direct client runs the very script the service sends."""
    source = (Path(__file__).resolve().parents[3] / "utils" / "redisdb.cpp").read_text()
    declared = re.search(r"kCountOTPAttempt =((?:\s*\"(?:[^\"\\]|\\.)*\")+);", source)
    if declared is None:
        raise RuntimeError("utils/redisdb.cpp declares no kCountOTPAttempt")
    return "".join(json.loads(part) for part in re.findall(r'"(?:[^"\\]|\\.)*"', declared[1]))


def hotp(key: bytes, counter: int) -> str:
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    code = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return f"{code % 1_000_000:06d}"


def wrong_passcode(address: str, uuid_text: str, counter: int) -> str:
    # The HOTP key is the bytes of secret, UUID and address (the service keeps them as base32).
    right = hotp((SECRET + uuid_text + address).encode(), counter)
    return "000000" if right != "000000" else "111111"


def wrong_passcode_check(r, address: str, uuid_text: str, counter: int = COUNTER) -> str:
    """Writes the passcode record of an address into Redis (r) and returns the body of a check
    of it with a wrong passcode."""
    r.set(f"otp:{address}", json.dumps({
        "email": address, "user": "bench", "created_date": int(time.time()),
        "counter": counter, "hashOTP": "bench"}))
    return json.dumps({"otp": wrong_passcode(address, uuid_text, counter), "email": address,
                       "uuid": uuid_text})


def context_switches(pid: int) -> int:
    """Voluntary and involuntary context switches of all the process's threads so far."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def with_option(uri: str, option: str) -> str:
    return uri + ("&" if "?" in uri else "?") + option


def check_wrong_passcode(port: int, body: str) -> None:
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
    conn.request("POST", "/account/register/verifyAccountOTP", body=body,
                 headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    answer = response.read()
    conn.close()
    if response.status != 400 or b'"OTP"' not in answer:
        raise RuntimeError(f"a wrong passcode was answered {response.status} {answer!r}")
    print(f"   wrong passcode -> {response.status} {answer.decode()}")


def measure(run: Run, work: Path, label: str, uri: str, bodies: list[str],
            addresses: list[str], goal: bool, settings: dict[str, str]) -> dict:
    """The service with this connection string (and these settings of its own) against the
    direct client with the same string."""
    s = run.settings
    stores = run.stores
    print(f"   -- {label}: {masked(uri)}", flush=True)
    # Each string starts as the first did: no attempt counted yet.
    with stores.redis() as r:
        r.delete(*(f"otp-attempts:{address}:{COUNTER}" for address in addresses))
        r.delete(*(f"otp-failures:{address}" for address in addresses))
    service = start_service(s.binary, stores, work, run.children, s.server_cpus,
                            name=f"service-{len(list(work.glob('service-*')))}", mongo_uri=uri,
                            settings=settings)
    check_wrong_passcode(service.port, bodies[0])
    figures = {"uri": masked(uri)}
    for count in ADDRESS_COUNTS:
        body_file = work / f"bodies-{count}"
        body_file.write_text("\n".join(bodies[:count]) + "\n")
        address_file = work / f"addresses-{count}"
        address_file.write_text("\n".join(addresses[:count]) + "\n")
        service_rates, direct_rates, service_cpu, service_switches = [], [], [], []

        def service_round(seconds: int = PAIR_SECONDS) -> float:
            pid = service.process.pid
            before, switched = cpu_seconds([pid]), context_switches(pid)
            result = wrk.run("otp_wrong.lua", service.port, work, s.client_cpus, s.wrk_threads,
                             s.connections, seconds, (str(body_file),))
            # The service's user and system time per verification, in microseconds, and its
            # threads' context switches per verification.
            answered = max(result["requests"], 1)
            service_cpu.append((cpu_seconds([pid]) - before) * 1e6 / answered)
            service_switches.append((context_switches(pid) - switched) / answered)
            if wrk.socket_errors(result) or result["non2xx3xx"] != result["requests"]:
                print(f"   service: {wrk.socket_errors(result)} socket errors, "
                      f"{int(result['requests'] - result['non2xx3xx'])} answers not 400 or 429")
            return result["rps"]

        def direct_round() -> float:
            direct = json.loads(subprocess.run(
                pinned(s.client_cpus, [
                    str(run.tool("store-client")), "-redis", f"{LOOPBACK}:{stores.redis_port}",
                    "-mongo", uri, "-addresses", str(address_file),
                    "-connections", str(s.connections), "-duration", f"{PAIR_SECONDS}s",
                    "-attempt-script", attempt_script()]),
                check=True, capture_output=True, text=True).stdout)
            if direct["errors"]:
                print(f"   direct store client: {direct['errors']} errors")
            return direct["rate"]

        if count == ADDRESS_COUNTS[0]:
            service_round(WARM_UP_SECONDS)
            service_cpu.clear()
            service_switches.clear()
        for pair in range(PAIRS):
            if pair % 2 == 0:
                service_rates.append(service_round())
                direct_rates.append(direct_round())
            else:
                direct_rates.append(direct_round())
                service_rates.append(service_round())
            print(f"   {count:2d} address(es) pair {pair + 1}: service {service_rates[-1]:7.0f}/s "
                  f"({service_cpu[-1]:.0f} us CPU each), direct store client "
                  f"{direct_rates[-1]:7.0f}/s, ratio {service_rates[-1] / direct_rates[-1]:.2f}",
                  flush=True)
        ratio = statistics.median(a / b for a, b in zip(service_rates, direct_rates))
        service_rate = statistics.median(service_rates)
        direct_rate = statistics.median(direct_rates)
        cpu = statistics.median(service_cpu)
        switches = statistics.median(service_switches)
        figures[f"{count} address(es)"] = {"service": service_rate, "direct": direct_rate,
                                           "ratio": ratio, "service_rounds": service_rates,
                                           "direct_rounds": direct_rates,
                                           "service_cpu_us": cpu,
                                           "service_cpu_rounds_us": service_cpu,
                                           "service_context_switches": switches}
        print(f"   {count:2d} address(es): service {service_rate:.0f}/s ({cpu:.0f} us CPU and "
              f"{switches:.1f} context switches each), direct store client {direct_rate:.0f}/s "
              f"(medians); median ratio of the pairs {ratio:.2f}")
        text = (f"passcode path, {label}, {count} address(es): at least {GOAL_RATIO}x the direct "
                f"store client ({ratio:.2f}x)")
        if goal:
            goals.check(text, ratio >= GOAL_RATIO)
    run.children.stop(service.process)
    return figures


def run_section(run: Run) -> dict:
    stores = run.stores
    stores.fresh_database()
    work = run.directory("passcode")
    with stores.client() as client:
        users = client["Pelmora-shop"]["users"]
        insert_in_batches(users, [{"username": unique("other"),
                                   "email": f"{unique('other')}@example.com", "active": True}
                                  for _ in range(OTHER_USERS)])
    stores.analyze("users")

    addresses = [f"{unique('otp')}@example.com" for _ in range(max(ADDRESS_COUNTS))]
    uuid_text = str(uuid.uuid4())
    with stores.redis() as r:
        bodies = [wrong_passcode_check(r, address, uuid_text) for address in addresses]

    figures = {}
    # Both servers start after the data is written, alike but for the credentials.
    with stores.fresh_mongo(credentials=False) as plain, \
            stores.fresh_mongo(credentials=True) as credentialed:
        production = credentialed + run.settings.mongo_uri_options
        strings = [
            ("plain string", plain, True, {}),
            ("production string", production, True, {}),
            ("production string, lookups on the driver's threads",
             with_option(production, DRIVER_OPTION), False, {}),
            ("production string, MONGO_LOOP_FINDS=off", production, False,
             {"MONGO_LOOP_FINDS": "off"}),
        ]
        for label, uri, goal, settings in strings:
            figures[label] = measure(run, work, label, uri, bodies, addresses, goal, settings)
    return figures
