"""scripts/run with local stores: the user's lines of ".env" survive every start and take effect,
the local MongoDB-compatible server gets the unique indexes, and a store that cannot start stops
the script with that store's own reason.

scripts/run works on the checkout it lives in, so each test runs it from a copy of its own that
shares the built binary, the test server and the Python environment, with the set-up step left
out (it is checked by running it on a fresh clone) and every port a free loopback one.
"""

from __future__ import annotations

import shutil
import signal
import stat
from pathlib import Path

import pytest

import harness

ORIGIN = "https://front.test"
BEGIN = "# Written by scripts/run for the local stores under .local/run."


class LocalRun:
    """A copy of the checkout's scripts/run with its own ports."""

    def __init__(self, base: Path) -> None:
        self.root = base / "checkout"
        (self.root / "scripts").mkdir(parents=True)
        shutil.copy2(harness.REPO / "scripts" / "run", self.root / "scripts" / "run")
        setup = self.root / "scripts" / "setup"
        setup.write_text("#!/bin/sh\n")
        setup.chmod(setup.stat().st_mode | stat.S_IXUSR)
        (self.root / "build").mkdir()
        (self.root / "build" / "account-service").symlink_to(harness.binary_path())
        (self.root / ".local").mkdir()
        for shared in ("bin", "venv"):
            (self.root / ".local" / shared).symlink_to(harness.REPO / ".local" / shared)
        self.redis_port = harness.free_port()
        self.mongo_port = harness.free_port()
        self.api_port = harness.free_port()
        self.process: harness._Process | None = None

    @property
    def dotenv(self) -> Path:
        return self.root / ".env"

    def start(self, **extra_env: str) -> harness._Process:
        env = harness.clean_env({
            "LOCAL_REDIS_PORT": str(self.redis_port),
            "LOCAL_MONGO_PORT": str(self.mongo_port),
            "LOCAL_API_PORT": str(self.api_port),
            **extra_env,
        })
        self.process = harness._Process([str(self.root / "scripts" / "run")], self.root, env)
        return self.process

    def wait_serving(self) -> None:
        listening = self.process.wait_for_line(harness.logger_line("Listening on .*"), 60,
                                               stream="stderr")
        if listening is None or not harness.wait_for_port(self.api_port, 20):
            raise AssertionError("scripts/run did not serve:\n" + self.process.describe())

    def terminate(self) -> int | None:
        """Sends SIGTERM to scripts/run; its exit status once it has stopped the service and
        the stores."""
        if self.process.proc.poll() is None:
            self.process.proc.send_signal(signal.SIGTERM)
        status = self.process.wait_exit(60)
        if status is None:
            self.process.stop()
        return status


@pytest.fixture
def local_run(tmp_path):
    run = LocalRun(tmp_path)
    yield run
    if run.process is not None:
        run.terminate()


def user_lines_of(text: str) -> list[str]:
    """The lines of a ".env" that scripts/run did not write."""
    lines = text.splitlines()
    if BEGIN not in lines:
        return lines
    begin = lines.index(BEGIN)
    end = next(i for i in range(begin, len(lines)) if lines[i].startswith("# End of the lines"))
    return lines[:begin] + lines[end + 1:]


def assert_origin_allowed(port: int) -> None:
    resp = harness.request(port, "OPTIONS", "/account/register", {
        "Origin": ORIGIN, "Access-Control-Request-Method": "POST",
    })
    assert resp.header("Access-Control-Allow-Origin") == ORIGIN, resp


def assert_unique_email_indexes(mongo_port: int) -> None:
    import pymongo

    with pymongo.MongoClient(f"mongodb://{harness.LOOPBACK}:{mongo_port}/",
                             serverSelectionTimeoutMS=10000) as client:
        for collection in ("users", "preusers"):
            indexes = client["Pelmora-shop"][collection].index_information().values()
            assert any(ix["key"] == [("email", 1)] and ix.get("unique") for ix in indexes), (
                collection, list(indexes))


# (id, the ".env" before the first start, the user's lines scripts/run must keep)
DOTENVS = [
    ("user-file", f"# my front end\nCORS_ALLOWED_ORIGINS={ORIGIN}\n",
     ["# my front end", f"CORS_ALLOWED_ORIGINS={ORIGIN}"]),
    # A file the earlier scripts/run wrote, to which the user then added a line.
    ("earlier-generated-file",
     f"{BEGIN}\nREDIS_URI=redis://127.0.0.1:1/0\nMONGO_URI=mongodb://127.0.0.1:1/\n"
     f"API_TEST_PORT=127.0.0.1:1\nCORS_ALLOWED_ORIGINS={ORIGIN}\n",
     [f"CORS_ALLOWED_ORIGINS={ORIGIN}"]),
]


@pytest.mark.parametrize("dotenv, kept", [pytest.param(*c[1:], id=c[0]) for c in DOTENVS])
def test_user_lines_survive_two_starts_and_take_effect(local_run, dotenv, kept):
    local_run.dotenv.write_text(dotenv)
    local_run.dotenv.chmod(0o600)
    for start in (1, 2):
        local_run.start()
        local_run.wait_serving()
        text = local_run.dotenv.read_text()
        assert user_lines_of(text) == kept, (start, text)
        assert text.count(f"CORS_ALLOWED_ORIGINS={ORIGIN}") == 1, text
        assert f"REDIS_URI=redis://127.0.0.1:{local_run.redis_port}/0" in text
        assert stat.S_IMODE(local_run.dotenv.stat().st_mode) == 0o600
        assert_origin_allowed(local_run.api_port)
        assert_unique_email_indexes(local_run.mongo_port)
        local_run.terminate()
        # The stores stop with the script.
        for port in (local_run.redis_port, local_run.mongo_port, local_run.api_port):
            assert not harness.wait_for_port(port, 0.5), port


# (id, the user's lines as a function of the session's stores and the run, the names that
# scripts/run must then generate, the local stores it must start)
NAMED = [
    ("listen-address", lambda stores, run: [f"API_TEST_PORT={harness.LOOPBACK}:{run.api_port}"],
     ["REDIS_URI", "MONGO_URI"], ["redis", "mongo"]),
    ("redis", lambda stores, run: [f"REDIS_URI={stores.redis_uri}"],
     ["MONGO_URI", "API_TEST_PORT"], ["mongo"]),
    ("mongo", lambda stores, run: [f"export MONGO_URI={stores.mongo_uri}"],
     ["REDIS_URI", "API_TEST_PORT"], ["redis"]),
    ("both-stores", lambda stores, run: [f"REDIS_URI={stores.redis_uri}",
                                         f"MONGO_URI = {stores.mongo_uri}"],
     ["API_TEST_PORT"], []),
]


@pytest.mark.parametrize("lines, generated, started",
                         [pytest.param(*c[1:], id=c[0]) for c in NAMED])
def test_a_name_the_user_sets_wins_and_is_not_generated(stores, local_run, lines, generated,
                                                        started):
    user = lines(stores, local_run)
    local_run.dotenv.write_text("\n".join(user) + "\n")
    # With both stores named scripts/run makes no secret: the service needs one of the user's.
    local_run.start(**({} if started else {"EMAIL_VERIFY_SECRET": harness.SECRET}))
    local_run.wait_serving()
    text = local_run.dotenv.read_text()
    assert user_lines_of(text) == user, text
    names = [line.split("=", 1)[0] for line in text.splitlines() if line not in user]
    assert names == [BEGIN, *generated, names[-1]] and names[-1].startswith("# End"), text
    assert harness.wait_for_port(local_run.redis_port, 0.5) == ("redis" in started)
    assert harness.wait_for_port(local_run.mongo_port, 0.5) == ("mongo" in started)
    # Connected to whichever store each name points at.
    for line in ("MongoDB is ready", "Redis is ready"):
        assert local_run.process.wait_for_line(line, 10, "stdout"), local_run.process.describe()


@pytest.mark.parametrize("store, log, reason", [
    ("redis", "redis.log", "Address already in use"),
    ("mongo", "mongo.log", "address already in use"),
])
def test_a_store_that_cannot_take_its_port_stops_the_script_with_its_reason(local_run, store,
                                                                          log, reason):
    taken = harness.Listener()
    try:
        if store == "redis":
            local_run.redis_port = taken.port
        else:
            local_run.mongo_port = taken.port
        local_run.dotenv.write_text(f"CORS_ALLOWED_ORIGINS={ORIGIN}\n")
        process = local_run.start()
        status = process.wait_exit(60)
        assert status == 1, process.describe()
        stderr = "\n".join(process.lines("stderr"))
        assert reason in stderr, process.describe()
        assert str(local_run.root / ".local" / "run" / log) in stderr, process.describe()
        assert "connection reset" not in stderr.lower()
        assert process.wait_for_line(harness.logger_line("Listening on .*"), 0, "stderr") is None
        assert local_run.dotenv.read_text() == f"CORS_ALLOWED_ORIGINS={ORIGIN}\n"
        # The store that did start is stopped again.
        other = local_run.mongo_port if store == "redis" else local_run.redis_port
        assert not harness.wait_for_port(other, 0.5)
    finally:
        taken.close()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_local_sentinels_serve_and_stop_with_the_script(local_run, tls):
    replica_port = harness.free_port()
    sentinel_ports = [harness.free_port() for _ in range(3)]
    local_run.start(LOCAL_REDIS_SENTINEL="1", LOCAL_REDIS_REPLICA_PORT=str(replica_port),
                    LOCAL_SENTINEL_PORTS=",".join(map(str, sentinel_ports)),
                    **({"LOCAL_REDIS_TLS": "1"} if tls else {}))
    local_run.wait_serving()
    assert local_run.process.wait_for_line("Redis is ready", 10, "stdout")
    hosts = ",".join(f"{harness.LOOPBACK}:{port}" for port in sentinel_ports)
    tls_dir = local_run.root / ".local" / "run" / "tls"
    client_tls = {}
    if tls:
        url = (f"REDIS_URI=rediss-sentinel://{hosts}/0?ssl_ca_certs={tls_dir}/ca.crt"
               f"&ssl_certfile={tls_dir}/redis.crt&ssl_keyfile={tls_dir}/redis.key#mymaster")
        assert local_run.process.wait_for_line(f"scripts/run: {url}", 0, "stdout")
        client_tls = {"ssl": True, "ssl_ca_certs": str(tls_dir / "ca.crt"),
                      "ssl_certfile": str(tls_dir / "redis.crt"),
                      "ssl_keyfile": str(tls_dir / "redis.key")}
    else:
        url = f"REDIS_URI=redis-sentinel://{hosts}/0#mymaster"
    assert url in local_run.dotenv.read_text()
    import redis

    for port in sentinel_ports:
        if tls:  # TLS only: the port refuses a plain client
            with pytest.raises(redis.exceptions.ConnectionError):
                redis.Redis(host=harness.LOOPBACK, port=port, socket_timeout=2).ping()
        named = redis.Redis(host=harness.LOOPBACK, port=port, **client_tls
                            ).sentinel_get_master_addr_by_name("mymaster")
        assert int(named[1]) == local_run.redis_port
    replica = redis.Redis(host=harness.LOOPBACK, port=replica_port, **client_tls)
    assert replica.info("replication")["master_port"] == local_run.redis_port
    assert local_run.terminate() == 0
    for port in (local_run.redis_port, replica_port, *sentinel_ports, local_run.api_port):
        assert not harness.wait_for_port(port, 0.5), port
