"""Start-up: loading ".env", checking the configuration, connecting the stores, listening.

Each test runs the binary in a fresh working directory and checks its standard output, the
shape of its standard error and its exit status.
"""

from __future__ import annotations

import json
import re
import time

import pytest

import harness
from harness import LOOPBACK, base_env, logger_line

QUICK_EXIT = 10  # generous bound for stops that come before or right after connecting the stores


def listening_line(addr: str):
    return logger_line("Listening on " + re.escape(addr))


def assert_abnormal_stop(service: harness.Service, first_line_start: str, timeout=QUICK_EXIT):
    status = service.wait_exit(timeout)
    assert status == 2, service.describe()
    stderr = service.stderr_lines()
    assert stderr and stderr[0].startswith("panic: " + first_line_start), service.describe()
    return stderr[0]


def assert_fatal_stop(service: harness.Service, text_pattern: str, timeout=QUICK_EXIT):
    """The stop's line and the lines after it, which name its cause."""
    status = service.wait_exit(timeout)
    assert status == 1, service.describe()
    stderr = service.stderr_lines()
    at = next((i for i, line in enumerate(stderr) if logger_line(text_pattern).match(line)), None)
    assert at is not None, service.describe()
    return stderr[at:]


def test_missing_dotenv_is_an_abnormal_stop_even_with_every_variable_set(stores, start_service):
    service = start_service(None, base_env(stores))
    first = assert_abnormal_stop(service, "")
    assert ".env" in first
    assert service.stdout_lines() == ["No .env file found"]


@pytest.mark.parametrize(
    "dotenv",
    [
        pytest.param("", id="empty"),
        pytest.param("# only comments\n\n   # indented comment\r\n\t\n", id="comments-only"),
    ],
)
def test_dotenv_without_assignments_changes_nothing(stores, start_service, dotenv):
    env = base_env(stores)
    service = start_service(dotenv, env)
    service.wait_ready()
    assert service.wait_for_line("Redis is ready")
    assert service.stdout_lines() == ["MongoDB is ready", "Redis is ready"]
    stderr = service.stderr_lines()
    assert len(stderr) == 1 and listening_line(env["API_TEST_PORT"]).match(stderr[0])
    assert harness.request(service.port, "GET", "/test").status == 200


REDIS_PASSWORD = "redis-pw-Zq81"
MONGO_PASSWORD = "mongo-pw-Xk27"


def _masked_line(prefix: str, uri: str):
    """A diagnostic line that shows the URL with its password masked."""
    return prefix + harness.masked(uri)


def _missing_cases():
    # (id, environment changes, ".env" text, expected first, second and third line; a None
    # in the environment changes removes the variable). "{redis}" and "{port}" are filled in.
    redis_host = f"{LOOPBACK}:6390/0"
    with_password = f"redis://:{REDIS_PASSWORD}@{redis_host}"
    mongo_with_password = f"mongodb://acct:{MONGO_PASSWORD}@{LOOPBACK}:27099/?authSource=admin"
    # The data nodes' password and the sentinels' own.
    sentinel_hosts = f"{LOOPBACK}:26390,{LOOPBACK}:26391/0"
    sentinels_with_passwords = (f"redis-sentinel://:{REDIS_PASSWORD}@{sentinel_hosts}"
                                f"?sentinel_password={REDIS_PASSWORD}-s#mymaster")
    return [
        pytest.param(
            {"REDIS_URI": "", "MONGO_URI": mongo_with_password},
            f"REDIS_URI={with_password}\n",
            "Redis URI: ",
            "API test Port: {port}",
            _masked_line("Mongodb Uri: ", mongo_with_password),
            id="empty-in-environment-stays-empty",
        ),
        pytest.param(
            {"REDIS_URI": with_password, "MONGO_URI": None},
            "",
            _masked_line("Redis URI: ", with_password),
            "API test Port: {port}",
            "Mongodb Uri: ",
            id="only-mongo-uri-missing",
        ),
        pytest.param(
            {"REDIS_URI": None, "MONGO_URI": mongo_with_password},
            "REDIS_URI= \t\n",
            "Redis URI: ",
            "API test Port: {port}",
            _masked_line("Mongodb Uri: ", mongo_with_password),
            id="blank-value-in-dotenv-is-empty",
        ),
        pytest.param(
            {"REDIS_URI": sentinels_with_passwords, "MONGO_URI": None},
            "",
            f"Redis URI: redis-sentinel://:xxxxx@{sentinel_hosts}?sentinel_password=xxxxx"
            "#mymaster",
            "API test Port: {port}",
            "Mongodb Uri: ",
            id="sentinel-form",
        ),
        pytest.param(
            {"API_TEST_PORT": "", "REDIS_URI": with_password},
            "",
            _masked_line("Redis URI: ", with_password),
            "API test Port: ",
            "Mongodb Uri: {mongo}",
            id="empty-listen-address",
        ),
    ]


@pytest.mark.parametrize("changes, dotenv, redis_line, port_line, mongo_line", _missing_cases())
def test_missing_required_variable_prints_the_three_lines(
    stores, start_service, changes, dotenv, redis_line, port_line, mongo_line
):
    env = base_env(stores)
    for name, value in changes.items():
        if value is None:
            del env[name]
        else:
            env[name] = value
    service = start_service(dotenv, env)
    stderr = assert_fatal_stop(service, "Error in some value")
    stdout = service.stdout_lines()
    assert len(stdout) == 3, service.describe()
    # After the stop, each required variable that is unset or empty, by name.
    missing = [name for name, line in zip(["REDIS_URI", "API_TEST_PORT", "MONGO_URI"], stdout)
               if line.endswith(": ")]
    assert [logger_line(f"{name} is not set").match(line) is not None
            for name, line in zip(missing, stderr[1:])] == [True] * len(missing)
    assert len(stderr) == 1 + len(missing), service.describe()
    fill = {"port": env.get("API_TEST_PORT", ""), "mongo": env.get("MONGO_URI", "")}
    assert stdout == [expected.format(**fill) for expected in (redis_line, port_line, mongo_line)]
    everything = "\n".join(stdout + stderr)
    assert REDIS_PASSWORD not in everything and MONGO_PASSWORD not in everything


@pytest.mark.parametrize(
    "dotenv, expected",
    [
        pytest.param('REDIS_URI="first\\nsecond"\n', ["Redis URI: first", "second"], id="double"),
        pytest.param("REDIS_URI='first\\nsecond'\n", ["Redis URI: first\\nsecond"], id="single"),
        pytest.param("REDIS_URI=a#b # note\n", ["Redis URI: a#b"], id="comment"),
    ],
)
def test_dotenv_values_as_shown_by_the_diagnostic_lines(stores, start_service, dotenv, expected):
    env = base_env(stores)
    del env["REDIS_URI"]
    env["MONGO_URI"] = ""
    service = start_service(dotenv, env)
    assert_fatal_stop(service, "Error in some value")
    stdout = service.stdout_lines()
    assert stdout[: len(expected)] == expected
    assert stdout[len(expected) :] == [f"API test Port: {env['API_TEST_PORT']}", "Mongodb Uri: "]


@pytest.mark.parametrize(
    "env_secret, dotenv_secret",
    [
        pytest.param(None, "EMAIL_VERIFY_SECRET=from-dotenv-only\n", id="only-in-dotenv"),
        pytest.param("", "EMAIL_VERIFY_SECRET=from-dotenv\n", id="empty-in-environment"),
        pytest.param(None, "", id="absent"),
    ],
)
def test_verification_secret_must_be_set_in_the_process_environment(
    stores, start_service, env_secret, dotenv_secret
):
    # An empty secret would let anyone forge link tokens and passcodes, so the service refuses
    # to start without one; MongoDB is never contacted.
    mongo = harness.Listener()
    try:
        env = base_env(stores, MONGO_URI=f"mongodb://{LOOPBACK}:{mongo.port}/")
        if env_secret is None:
            del env["EMAIL_VERIFY_SECRET"]
        else:
            env["EMAIL_VERIFY_SECRET"] = env_secret
        service = start_service(dotenv_secret, env)
        stderr = assert_fatal_stop(service, "EMAIL_VERIFY_SECRET is not set: .*")
        # A secret given in ".env" is named as the one it is not read from.
        ignored = [logger_line("`.env` line 1 sets EMAIL_VERIFY_SECRET, which is read from the "
                               "process environment only")] if dotenv_secret else []
        assert [p.match(line) is not None for p, line in zip(ignored, stderr[1:])] == \
            [True] * len(ignored)
        assert len(stderr) == 1 + len(ignored), service.describe()
        assert service.stdout_lines() == []
        assert not mongo.was_contacted()
    finally:
        mongo.close()


@pytest.mark.parametrize(
    "dotenv",
    [
        pytest.param("export API_TEST_PORT={addr}\n", id="export"),
        pytest.param("export\tAPI_TEST_PORT = {addr}\n", id="export-tab-blanks"),
        pytest.param("API_TEST_PORT={addr} # the listen address\n", id="trailing-comment"),
        pytest.param("API_TEST_PORT: {addr}\n", id="colon-separator"),
        pytest.param("API_TEST_PORT='{addr}'\r\n", id="single-quoted-crlf"),
        pytest.param('API_TEST_PORT="{host}:\\{port}"\n', id="double-quoted-escape"),
        pytest.param("HOST={host}\nAPI_TEST_PORT=${{HOST}}:{port}\n", id="braced-reference"),
        pytest.param("P={port}\nAPI_TEST_PORT={host}:$P\n", id="reference"),
        pytest.param("API_TEST_PORT={host}:1\nAPI_TEST_PORT={addr}\n", id="last-wins"),
    ],
)
def test_dotenv_assignment_reaches_the_listen_address(stores, start_service, dotenv):
    env = base_env(stores)
    addr = env.pop("API_TEST_PORT")
    host, port = addr.rsplit(":", 1)
    service = start_service(dotenv.format(addr=addr, host=host, port=port), env)
    service.wait_ready(port=int(port))
    # A name that only other lines refer to is no setting: warned about, and nothing else.
    helpers = [line for line in service.stderr_lines()
               if "which is not a setting of this service" in line]
    assert len(helpers) == ("HOST=" in dotenv or "P=" in dotenv)
    assert listening_line(addr).match(service.stderr_lines()[len(helpers)])
    assert harness.request(int(port), "GET", "/test").status == 200


def test_process_environment_wins_over_dotenv(stores, start_service):
    env = base_env(stores)
    service = start_service(f"API_TEST_PORT={LOOPBACK}:{harness.free_port()}\n", env)
    service.wait_ready()
    assert listening_line(env["API_TEST_PORT"]).match(service.stderr_lines()[0])


# Doubling each value: A15 is the first of 64 * 2**15 bytes, past the 1 MiB that a value may hold.
EXPANSION_BOMB = "A0=" + "x" * 64 + "\n" + "".join(
    f"A{n}=${{A{n - 1}}}${{A{n - 1}}}\n" for n in range(1, 31)
)
# Doubling a value to A13, 512 KiB, then 3,000 lines of under 20 bytes that each reference it twice:
# every value is within the 1 MiB that a value may hold, but together they would be 3 GiB. The
# 16th of those lines, line 30, passes the 16 MiB that the values may hold in total.
TOTAL_BOMB = (
    "A0=" + "x" * 64 + "\n"
    + "".join(f"A{n}=${{A{n - 1}}}${{A{n - 1}}}\n" for n in range(1, 14))
    + "".join(f"B{n}=${{A13}}${{A13}}\n" for n in range(1, 3001))
)
LATER_CREDENTIALS = "MONGO_URI=mongodb://shop:s3cret-password@db.invalid/\n"


@pytest.mark.parametrize(
    "dotenv, panic_line",
    [
        pytest.param(
            "REDIS_URI=x\nAPI_TEST_PORT\n" + LATER_CREDENTIALS,
            'line 2: unexpected character "\\n" in variable name near "API_TEST_PORT"',
            id="name-without-=",
        ),
        pytest.param(
            "REDIS_URI=x\nnot a statement\n" + LATER_CREDENTIALS,
            'line 2: unexpected character " " in variable name near "not a statement"',
            id="blank-in-name",
        ),
        pytest.param(
            'MONGO_URI="mongodb://x\n' + LATER_CREDENTIALS,
            'line 1: unterminated quoted value "mongodb://x',
            id="unterminated",
        ),
        pytest.param(
            EXPANSION_BOMB,
            "line 16: the value of A15 is longer than 1048576 bytes after expansion",
            id="expansion-bomb",
        ),
        pytest.param(
            TOTAL_BOMB + LATER_CREDENTIALS,
            "line 30: the values are longer than 16777216 bytes in total after expansion",
            id="values-past-their-total",
        ),
    ],
)
def test_dotenv_syntax_error_is_an_abnormal_stop(stores, start_service, dotenv, panic_line):
    began = time.monotonic()
    service = start_service(dotenv, base_env(stores))
    assert assert_abnormal_stop(service, "") == "panic: " + panic_line
    # Reading the file stops at the first error, however much its references would expand.
    assert time.monotonic() - began < 5
    assert service.stdout_lines() == ["No .env file found"]
    assert not any("s3cret" in line for line in service.stderr_lines()), service.describe()


def test_unreachable_mongodb_stops_within_the_connect_deadline_without_trying_redis(
    stores, start_service
):
    redis = harness.Listener()
    try:
        env = base_env(
            stores,
            MONGO_URI=f"mongodb://{LOOPBACK}:{harness.free_port()}/",
            REDIS_URI=f"redis://{LOOPBACK}:{redis.port}/0",
        )
        began = time.monotonic()
        service = start_service("", env)
        first = assert_abnormal_stop(service, "", timeout=20)
        assert time.monotonic() - began < 12
        assert service.stdout_lines() == []
        assert not redis.was_contacted()
        # After the stop and its trace, the cause in an operator's words.
        cause = service.stderr_lines()[-1]
        assert logger_line(re.escape(f"MongoDB at {env['MONGO_URI'][10:-1]} (MONGO_URI): ")
                           + ".+").match(cause), service.describe()
        assert first.removeprefix("panic: ") in cause
    finally:
        redis.close()


def test_mongodb_connection_string_with_another_scheme_stops_at_once(stores, start_service):
    env = base_env(stores, MONGO_URI=f"http://{LOOPBACK}:{stores.mongo_port}/")
    began = time.monotonic()
    service = start_service("", env)
    assert_abnormal_stop(service, "")
    assert time.monotonic() - began < 5
    assert service.stdout_lines() == []


@pytest.mark.parametrize(
    "query_or_url, panic_text",
    [
        pytest.param("/0?zeta=1&alpha=2", "redis: unexpected option: alpha, zeta", id="unknown"),
        pytest.param("foo://{host}/0", "redis: invalid URL scheme: foo", id="scheme"),
        pytest.param("/1/2", "redis: invalid URL path: /1/2", id="path"),
        pytest.param("/x", 'redis: invalid database number: "x"', id="database"),
        pytest.param("/0?read_timeout=3q", "redis: invalid read_timeout duration: ", id="duration"),
    ],
)
def test_invalid_redis_url_is_an_abnormal_stop_after_mongodb(
    stores, start_service, query_or_url, panic_text
):
    host = f"{LOOPBACK}:{stores.redis_port}"
    if "://" in query_or_url:
        url = query_or_url.format(host=host)
    else:
        url = f"redis://{host}{query_or_url}"
    service = start_service("", base_env(stores, REDIS_URI=url))
    first = assert_abnormal_stop(service, panic_text)
    if not panic_text.endswith(" "):
        assert first == "panic: " + panic_text
    assert service.stdout_lines() == ["MongoDB is ready"]


def test_refused_redis_is_an_abnormal_stop(stores, start_service):
    port = harness.free_port()
    env = base_env(stores, REDIS_URI=f"redis://{LOOPBACK}:{port}/0")
    service = start_service("", env)
    first = assert_abnormal_stop(service, "", timeout=20)
    assert first == f"panic: dial tcp {LOOPBACK}:{port}: connect: connection refused"
    assert service.stdout_lines() == ["MongoDB is ready"]
    # After the stop and its trace, the cause in an operator's words.
    assert logger_line(re.escape(f"Redis at {LOOPBACK}:{port} (REDIS_URI): connection refused")
                       ).match(service.stderr_lines()[-1]), service.describe()


def test_a_misspelt_required_variable_is_named_after_the_stop(stores, start_service):
    env = base_env(stores)
    url = env.pop("REDIS_URI")
    service = start_service(f"# stores\nREDIS_URL={url}\n", env)
    stderr = assert_fatal_stop(service, "Error in some value")
    assert service.stdout_lines()[0] == "Redis URI: "
    assert len(stderr) == 3, service.describe()
    assert logger_line("REDIS_URI is not set").match(stderr[1])
    assert logger_line(re.escape("`.env` line 2 sets REDIS_URL, which is not a setting of this "
                                 "service; did you mean REDIS_URI?")).match(stderr[2])


# (id, the .env line, the warning after "`.env` line 1 sets ")
UNKNOWN_NAMES = [
    ("near-a-setting", "MANAGEMENT_ADR=127.0.0.1:1",
     "MANAGEMENT_ADR, which is not a setting of this service; did you mean MANAGEMENT_ADDR?"),
    ("letter-case", "http_idle_timeout=5s",
     "http_idle_timeout, which is not a setting of this service; did you mean HTTP_IDLE_TIMEOUT?"),
    ("far-from-every-setting", "SOMETHING_ELSE=1",
     "SOMETHING_ELSE, which is not a setting of this service"),
]


@pytest.mark.parametrize("line, warning", [pytest.param(*c[1:], id=c[0]) for c in UNKNOWN_NAMES])
def test_a_name_in_dotenv_that_is_no_setting_is_warned_about_and_start_up_goes_on(
        stores, start_service, line, warning):
    env = base_env(stores)
    service = start_service(line + "\n", env)
    service.wait_ready()
    stderr = service.stderr_lines()
    assert logger_line(re.escape("`.env` line 1 sets " + warning)).match(stderr[0]), stderr
    assert listening_line(env["API_TEST_PORT"]).match(stderr[1])
    assert service.stdout_lines() == ["MongoDB is ready", "Redis is ready"]


def _assert_serving_failure(service: harness.Service, addr: str):
    stderr = assert_fatal_stop(service, ".+")
    assert len(stderr) == 2, service.describe()
    assert listening_line(addr).match(stderr[0])
    assert service.stdout_lines() == ["MongoDB is ready", "Redis is ready"]


def test_bare_port_number_fails_only_when_serving(stores, start_service):
    addr = str(harness.free_port())
    service = start_service("", base_env(stores, API_TEST_PORT=addr))
    _assert_serving_failure(service, addr)


def test_address_in_use_is_a_fatal_stop(stores, start_service):
    taken = harness.Listener()
    try:
        addr = f"{LOOPBACK}:{taken.port}"
        service = start_service("", base_env(stores, API_TEST_PORT=addr))
        _assert_serving_failure(service, addr)
    finally:
        taken.close()


@pytest.mark.parametrize(
    "url, found_in, missing_in",
    [
        pytest.param("redis://{addr}/3?db=1", 1, 3, id="query-beats-path"),
        pytest.param("redis://{addr}/3", 3, 0, id="path"),
        pytest.param("redis://{addr}/", 0, 1, id="root-path"),
        pytest.param("redis://{addr}", 0, 1, id="no-path"),
        pytest.param("redis://{addr}/0?db=2&db=1", 1, 2, id="last-db-wins"),
        pytest.param("redis://{addr}/0?db=", 0, 1, id="empty-db-keeps-default"),
        pytest.param("redis://:{port}/2", 2, 0, id="no-host-is-the-local-machine"),
    ],
)
def test_redis_url_selects_the_database(stores, start_service, url, found_in, missing_in):
    # The passcode endpoint reads the passcode record before it checks the UUID, so a request
    # with a bad UUID tells whether the record was found in the selected database.
    found, missing = harness.unique_email("found"), harness.unique_email("missing")
    for email, db in ((found, found_in), (missing, missing_in)):
        stores.redis_client(db).set("otp:" + email, '{"counter":1}', ex=60)
    url = url.format(addr=f"{LOOPBACK}:{stores.redis_port}", port=stores.redis_port)
    service = start_service("", base_env(stores, REDIS_URI=url))
    service.wait_ready()
    answers = {}
    for email in (found, missing):
        body = json.dumps({"email": email, "uuid": "not-a-uuid", "otp": "000000"})
        resp = harness.request(
            service.port, "POST", "/account/register/verifyAccountOTP",
            {"Content-Type": "application/json"}, body,
        )
        assert resp.status == 400
        answers[email] = json.loads(resp.body)["type"]
    assert answers == {found: "UUIDNotValid", missing: "EmailNotValid"}
