"""Building blocks of the system tests: real stores on loopback, the service binary in its own
working directory, and a raw HTTP client.

Everything listens and connects on 127.0.0.1 only.
"""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from launchers import LOOPBACK, REPO, came_up, ferretdb, free_port, redis_server


# The origins the tests configure through CORS_ALLOWED_ORIGINS.
ALLOWED_ORIGINS = ("https://shop.test", "http://localhost:4200")
SECRET = "system-test-secret"

# The process logger's prefix: local date and time, then one blank.
LOGGER_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def logger_line(text_pattern: str) -> re.Pattern:
    """A full-line pattern for a process-logger line whose text matches text_pattern."""
    return re.compile("^" + LOGGER_PREFIX + text_pattern + "$")


def binary_path() -> Path:
    return Path(os.environ.get("ACCT_BINARY", REPO / "build" / "account-service"))


def unique(prefix: str = "t") -> str:
    """A name no other test (or earlier run against the same store) uses."""
    return f"{prefix}{uuid.uuid4().hex[:16]}"


def unique_email(prefix: str = "user") -> str:
    return f"{unique(prefix)}@example.com"


def registration_body(password: str = "Passw0rd!", **overrides) -> dict:
    """A registration that passes validation, for a new user name and address unless the
    overrides name others."""
    body = {
        "username": unique("u"),
        "uuid": str(uuid.uuid4()),
        "email": unique_email(),
        "password": password,
        "confirm_password": password,
        "phone_number": "0123456789",
    }
    body.update(overrides)
    return body


def valid_registration() -> bytes:
    """The encoded body of a registration that passes validation."""
    return json.dumps(registration_body()).encode()


def wait_for_port(port: int, timeout: float, alive=lambda: True) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Listener:
    """A loopback socket that listens but never accepts: records whether anyone connected.

    Serves as "a port in use" and as a target that must never be contacted.
    """

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def was_contacted(self) -> bool:
        self.sock.setblocking(False)
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self) -> None:
        self.sock.close()


class _Process:
    """A child process whose stdout and stderr are collected line by line in threads."""

    def __init__(self, argv: list[str], cwd: Path, env: dict[str, str]) -> None:
        self.argv = argv
        self._lines: dict[str, list[str]] = {"stdout": [], "stderr": []}
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            argv,
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, "stderr"), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, name: str) -> None:
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", errors="replace")
            if line.endswith("\n"):
                line = line[:-1]
            with self._cond:
                self._lines[name].append(line)
                self._cond.notify_all()
        pipe.close()

    def lines(self, stream: str) -> list[str]:
        with self._cond:
            return list(self._lines[stream])

    def wait_for_line(self, text: str | re.Pattern, timeout: float, stream: str) -> str | None:
        """The first line of stream containing text (or matching the pattern), waiting for it."""

        def find():
            for line in self._lines[stream]:
                if isinstance(text, re.Pattern):
                    if text.search(line):
                        return line
                elif text in line:
                    return line
            return None

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = find()
                if found is not None:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reading()):
                    return find()
                self._cond.wait(min(remaining, 0.1))

    def _reading(self) -> bool:
        return any(reader.is_alive() for reader in self._readers)

    def wait_exit(self, timeout: float) -> int | None:
        """The exit status, or None when the process still runs after timeout seconds."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for reader in self._readers:
            reader.join(5)
        return status

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self._readers:
            reader.join(5)

    def describe(self) -> str:
        return (
            f"{' '.join(self.argv)} (status {self.proc.poll()})\n"
            "--- stdout\n" + "\n".join(self.lines("stdout")) + "\n"
            "--- stderr\n" + "\n".join(self.lines("stderr"))
        )


def clean_env(extra: dict[str, str]) -> dict[str, str]:
    """The environment of a child: PATH and HOME of this process, and extra."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
    # The MongoDB driver warns on standard error when a counter file of an earlier process with
    # the same id is still there (test processes that die by a signal leave theirs behind);
    # the test command switches those counters off for everything it runs.
    if "MONGOC_DISABLE_SHM" in os.environ:
        env["MONGOC_DISABLE_SHM"] = os.environ["MONGOC_DISABLE_SHM"]
    env.update(extra)
    return env


# The unique indexes that operators create on the service's collections (the service creates
# none); with them a race between instances on one address is refused by the store.
UNIQUE_INDEXES = (("preusers", "email"), ("users", "email"))


class Stores:
    """A Redis server and a MongoDB-compatible server, each on a free loopback port.

    unique_indexes: create UNIQUE_INDEXES, as a production deployment has them.
    """

    def __init__(self, unique_indexes: bool = True) -> None:
        self._procs: list[_Process] = []
        # A free port can be taken by another worker between the check and the server's own
        # bind, so a failed start is retried on new ports.
        for attempt in range(3):
            self.dir = Path(tempfile.mkdtemp(prefix="acct-stores-"))
            self.redis_port = free_port()
            self.mongo_port = free_port()
            try:
                self._start_redis()
                self._start_mongo()
                if unique_indexes:
                    self.create_unique_indexes()
                return
            except RuntimeError:
                self.stop()
                if attempt == 2:
                    raise
            except BaseException:
                self.stop()
                raise

    @property
    def redis_uri(self) -> str:
        return f"redis://{LOOPBACK}:{self.redis_port}/0"

    @property
    def mongo_uri(self) -> str:
        return f"mongodb://{LOOPBACK}:{self.mongo_port}/"

    def _start_redis(self) -> None:
        redis_dir = self.dir / "redis"
        redis_dir.mkdir()
        self._launch(redis_server(redis_dir, ["--port", str(self.redis_port)]), self.redis_port,
                     "redis-server")

    def _start_mongo(self) -> None:
        mongo_dir = self.dir / "mongo"
        mongo_dir.mkdir()
        mongod = shutil.which("mongod")
        if mongod:
            argv = [
                mongod, "--dbpath", str(mongo_dir), "--bind_ip", LOOPBACK,
                "--port", str(self.mongo_port), "--quiet",
            ]
        else:
            argv = ferretdb(mongo_dir, self.mongo_port,
                            ["--handler=sqlite", f"--sqlite-url=file:{mongo_dir}/"])
        self._launch(argv, self.mongo_port, "MongoDB-compatible server")

    def _launch(self, argv: list[str], port: int, what: str) -> None:
        """Starts a store and waits until it, and not a process that took the port first,
        listens there; a store that cannot bind ends, and the start is tried on new ports."""
        proc = _Process(argv, self.dir, clean_env({}))
        self._procs.append(proc)
        if not came_up(proc.proc, port):
            raise RuntimeError(f"{what} did not start:\n{proc.describe()}")

    def create_unique_indexes(self) -> None:
        import pymongo.errors

        try:
            with self.mongo_client() as client:
                for collection, key in UNIQUE_INDEXES:
                    client["Pelmora-shop"][collection].create_index(key, unique=True)
        except pymongo.errors.ServerSelectionTimeoutError as error:
            raise RuntimeError(f"MongoDB-compatible server does not answer: {error}") from error

    def mongo_client(self):
        import pymongo

        return pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000)

    def redis_client(self, db: int = 0):
        import redis

        return redis.Redis(host=LOOPBACK, port=self.redis_port, db=db)

    def stop_redis(self) -> None:
        """Kills the Redis server alone: its port refuses connections from then on."""
        self._procs[0].stop()

    def stop_mongo(self) -> None:
        """Kills the MongoDB-compatible server alone: its port refuses connections from then on."""
        self._procs[1].stop()

    def pause_mongo(self) -> None:
        """Freezes the MongoDB-compatible server: its connections stay open, nothing answers."""
        self._procs[1].proc.send_signal(signal.SIGSTOP)

    def resume_mongo(self) -> None:
        self._procs[1].proc.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        for proc in reversed(self._procs):
            proc.stop()
        self._procs.clear()
        shutil.rmtree(self.dir, ignore_errors=True)


@dataclass(frozen=True)
class Pair:
    """A certificate and its private key, PEM files."""

    cert: Path
    key: Path


class Certificates:
    """A private CA of the test's own, made with openssl in `directory`, and certificates that it
    signs for servers and clients alike: `loopback` names 127.0.0.1 and localhost."""

    def __init__(self, directory: Path) -> None:
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca = self.dir / "ca.crt"
        self._ca_key = self.dir / "ca.key"
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=account tests CA",
                 "-keyout", str(self._ca_key), "-out", str(self.ca))
        self.loopback = self.issue("loopback", ["IP:127.0.0.1", "DNS:localhost"])

    def issue(self, name: str, alt_names: list[str]) -> Pair:
        """A certificate of the CA for the subject alternative names."""
        pair = Pair(self.dir / f"{name}.crt", self.dir / f"{name}.key")
        request = self.dir / f"{name}.csr"
        extensions = self.dir / f"{name}.ext"
        extensions.write_text(f"subjectAltName={','.join(alt_names)}\n"
                              "extendedKeyUsage=serverAuth,clientAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", f"/CN={name}", "-keyout", str(pair.key), "-out", str(request))
        _openssl("x509", "-req", "-in", str(request), "-CA", str(self.ca), "-CAkey",
                 str(self._ca_key), "-CAcreateserial", "-days", "2", "-out", str(pair.cert),
                 "-extfile", str(extensions))
        return pair

    def server_args(self, pair: Pair) -> list[str]:
        """redis-server's TLS arguments: TLS only, client certificates of the CA required, and
        TLS to the other servers of a set."""
        return ["--port", "0", "--tls-cert-file", str(pair.cert), "--tls-key-file", str(pair.key),
                "--tls-ca-cert-file", str(self.ca), "--tls-auth-clients", "yes",
                "--tls-replication", "yes"]

    def url_options(self, pair: Pair) -> str:
        """The Redis URL's options that trust the CA and present the certificate."""
        return f"ssl_ca_certs={self.ca}&ssl_certfile={pair.cert}&ssl_keyfile={pair.key}"

    def client_kwargs(self, pair: Pair) -> dict:
        """redis-py's arguments of the same."""
        return {"ssl": True, "ssl_ca_certs": str(self.ca), "ssl_certfile": str(pair.cert),
                "ssl_keyfile": str(pair.key)}


def _openssl(*args: str) -> None:
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{done.stderr}")


class SentinelSet:
    """A Redis primary, its replica and sentinels watching them as MASTER (down after
    `down_after` seconds, a failover timeout of twice that), each a process on a free loopback
    port. The tests' 3 s keeps a node that is only starved of CPU on a loaded 2-CPU machine from
    being taken for dead, which was seen to make a second failover follow a test's own.

    Node 0 starts as the primary, node 1 as its replica; a node can be killed (SIGKILL) and
    started again on its port, with its first configuration (so a former primary comes back
    believing it is one, until the sentinels make it a replica).

    With `tls`, every port of the set speaks TLS only, with certificates of that CA (the
    sentinels' own is `sentinel_certificate` when given), and asks its clients for one; with
    `sentinel_user` (a name and a password), the sentinels' default user is off and that ACL user
    is the one the sentinels and their clients authenticate as.
    """

    MASTER = "mymaster"

    def __init__(self, sentinels: int = 3, down_after: float = 3,
                 tls: Certificates | None = None, sentinel_user: tuple[str, str] | None = None,
                 sentinel_certificate: Pair | None = None) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="acct-sentinels-"))
        self.tls = tls
        self.sentinel_user = sentinel_user
        self._sentinel_certificate = sentinel_certificate or (tls.loopback if tls else None)
        self._down_after_ms = int(down_after * 1000)
        self._nodes: list[_Process | None] = []
        self.node_ports: list[int] = []
        self._node_argv: list[list[str]] = []
        self._sentinels: list[_Process] = []
        self.sentinel_ports: list[int] = []
        try:
            self._start_node([])
            self._start_node(["--replicaof", LOOPBACK, str(self.node_ports[0])])
            self._wait(lambda: self.node_info(1, "replication").get("master_link_status") == "up",
                       10, "the replica did not link to its primary")
            for _ in range(sentinels):
                self._start_sentinel(quorum=2 if sentinels >= 2 else 1)
            for port in self.sentinel_ports:
                self._wait(lambda port=port: self._knows_everyone(port, sentinels - 1), 30,
                           "the sentinels did not find each other and the replica")
        except BaseException:
            self.stop()
            raise

    @property
    def url(self) -> str:
        return self.url_for()

    def url_for(self, sentinel_user: tuple[str, str] | None = None,
                ports: list[int] | None = None) -> str:
        """The URL that names the sentinels on the ports (all of them by default), with the
        set's TLS options and, unless another is given, its sentinel user."""
        hosts = ",".join(f"{LOOPBACK}:{port}" for port in (ports or self.sentinel_ports))
        options = []
        user = sentinel_user or self.sentinel_user
        if user:
            options.append(f"sentinel_username={user[0]}&sentinel_password={user[1]}")
        if self.tls:
            options.append(self.tls.url_options(self.tls.loopback))
        query = "?" + "&".join(options) if options else ""
        scheme = "rediss-sentinel" if self.tls else "redis-sentinel"
        return f"{scheme}://{hosts}{query}#{self.MASTER}"

    def _port_args(self, port: int, pair: Pair | None) -> list[str]:
        if not self.tls:
            return ["--port", str(port)]
        return [*self.tls.server_args(pair), "--tls-port", str(port)]

    def _start_node(self, extra: list[str]) -> None:
        index = len(self._nodes)
        node_dir = self.dir / f"node{index}"
        node_dir.mkdir()
        for attempt in range(3):
            port = free_port()
            argv = redis_server(
                node_dir, self._port_args(port, self.tls.loopback if self.tls else None), *extra)
            proc = _Process(argv, node_dir, clean_env({}))
            if came_up(proc.proc, port):
                self._nodes.append(proc)
                self.node_ports.append(port)
                self._node_argv.append(argv)
                return
            proc.stop()
        raise RuntimeError(f"redis-server did not start:\n{proc.describe()}")

    def _start_sentinel(self, quorum: int) -> None:
        index = len(self._sentinels)
        sentinel_dir = self.dir / f"sentinel{index}"
        sentinel_dir.mkdir()
        conf = sentinel_dir / "sentinel.conf"
        conf.write_text(
            f"sentinel monitor {self.MASTER} {LOOPBACK} {self.node_ports[0]} {quorum}\n"
            f"sentinel down-after-milliseconds {self.MASTER} {self._down_after_ms}\n"
            f"sentinel failover-timeout {self.MASTER} {2 * self._down_after_ms}\n"
            f"sentinel parallel-syncs {self.MASTER} 1\n"
        )
        if self.sentinel_user:
            name, password = self.sentinel_user
            with conf.open("a") as lines:
                lines.write("user default off\n"
                            f"user {name} on >{password} allcommands allchannels\n"
                            f"sentinel sentinel-user {name}\n"
                            f"sentinel sentinel-pass {password}\n")
        for attempt in range(3):
            port = free_port()
            argv = ["redis-server", str(conf), "--sentinel", "--bind", LOOPBACK,
                    *self._port_args(port, self._sentinel_certificate),
                    "--dir", str(sentinel_dir)]
            proc = _Process(argv, sentinel_dir, clean_env({}))
            if came_up(proc.proc, port):
                self._sentinels.append(proc)
                self.sentinel_ports.append(port)
                return
            proc.stop()
        raise RuntimeError(f"redis-sentinel did not start:\n{proc.describe()}")

    @staticmethod
    def _wait(condition, timeout: float, failure: str) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise RuntimeError(failure)
            time.sleep(0.05)

    def _knows_everyone(self, sentinel_port: int, others: int) -> bool:
        master = self.sentinel(sentinel_port).sentinel_master(self.MASTER)
        return master.get("num-slaves") == 1 and master.get("num-other-sentinels") == others

    def sentinel(self, port: int):
        """A redis-py client of the sentinel on the port."""
        import redis

        user = {"username": self.sentinel_user[0], "password": self.sentinel_user[1]} \
            if self.sentinel_user else {}
        return redis.Redis(host=LOOPBACK, port=port, socket_timeout=2, decode_responses=True,
                           **user, **self._client_tls())

    def _client_tls(self) -> dict:
        return self.tls.client_kwargs(self.tls.loopback) if self.tls else {}

    def node(self, index: int):
        """A redis-py client of the node."""
        import redis

        # Longer than the replication wait of replicated().
        return redis.Redis(host=LOOPBACK, port=self.node_ports[index], socket_timeout=10,
                           **self._client_tls())

    def node_info(self, index: int, section: str) -> dict:
        try:
            return self.node(index).info(section)
        except Exception:  # noqa: BLE001 - a node that does not answer has no fields
            return {}

    def _named_by(self, sentinel_port: int) -> int | None:
        """The port that one sentinel names as the primary; None when it does not answer."""
        try:
            named = self.sentinel(sentinel_port).sentinel_get_master_addr_by_name(self.MASTER)
        except Exception:  # noqa: BLE001 - a sentinel that does not answer names none
            return None
        return int(named[1]) if named else None

    def named_primary(self) -> int | None:
        """The port that the first answering sentinel names as the primary."""
        return next((named for named in map(self._named_by, self.sentinel_ports)
                     if named is not None), None)

    def wait_named(self, port: int, timeout: float) -> bool:
        """Whether every answering sentinel names the port as the primary within the time. The
        sentinel that led a failover announces it first; the others take the new primary from
        its next hello, up to two seconds later."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if set(map(self._named_by, self.sentinel_ports)) - {None} == {port}:
                return True
            time.sleep(0.05)
        return False

    def primary_index(self) -> int:
        return self.node_ports.index(self.named_primary())

    def replicated(self, timeout_ms: int = 5000) -> bool:
        """Whether the replica has taken every write of the primary within the time."""
        return self.node(self.primary_index()).execute_command("WAIT", 1, timeout_ms) >= 1

    def kill_node(self, index: int) -> None:
        self._nodes[index].stop()

    def start_node_again(self, index: int) -> None:
        """Starts a killed node on its port, as it was first configured."""
        argv = self._node_argv[index]
        for attempt in range(20):
            proc = _Process(argv, self.dir / f"node{index}", clean_env({}))
            if came_up(proc.proc, self.node_ports[index]):
                self._nodes[index] = proc
                return
            proc.stop()
            time.sleep(0.1)
        raise RuntimeError(f"node {index} did not come back:\n{proc.describe()}")

    def stop(self) -> None:
        for proc in self._sentinels + [n for n in self._nodes if n is not None]:
            proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Service:
    """The service binary, run in a fresh working directory of its own.

    dotenv: the text of ".env" (None: no ".env" at all). env: the whole configuration the
    process sees besides PATH and HOME. args: the command's arguments (none: it serves).
    """

    def __init__(
        self, dotenv: str | bytes | None, env: dict[str, str], args: tuple[str, ...] = ()
    ) -> None:
        binary = binary_path()
        if not os.access(binary, os.X_OK):
            raise RuntimeError(
                f"service binary {binary} not found; build it (scripts/test does) "
                "or set ACCT_BINARY"
            )
        self.workdir = Path(tempfile.mkdtemp(prefix="acct-service-"))
        if dotenv is not None:
            data = dotenv.encode() if isinstance(dotenv, str) else dotenv
            (self.workdir / ".env").write_bytes(data)
        self.env = dict(env)
        self.args = list(args)
        self._process = _Process([str(binary), *self.args], self.workdir, clean_env(self.env))

    @property
    def port(self) -> int:
        """The port of a "127.0.0.1:<port>" listen address taken from API_TEST_PORT."""
        return int(self.env["API_TEST_PORT"].rsplit(":", 1)[1])

    def wait_ready(self, timeout: float = 20, port: int | None = None) -> None:
        """Waits for the "Listening on" line, for this process to listen on the port and for the
        start-up lines on stdout, which a separate reader collects and may still be behind.

        A free port can be taken by another test's server between the check and the service's
        own bind; the service then ends, and is started again on a new free port, once."""
        for attempt in range(2):
            listening = self.wait_for_line(logger_line("Listening on .*"), timeout, stream="stderr")
            listen_port = self.port if port is None else port
            if listening is not None and came_up(self._process.proc, listen_port, timeout):
                break
            taken = any("address already in use" in line.lower() for line in self.stderr_lines())
            if attempt == 0 and taken and port is None and self.env["API_TEST_PORT"].startswith(
                f"{LOOPBACK}:"
            ):
                self.env["API_TEST_PORT"] = f"{LOOPBACK}:{free_port()}"
                self._process.stop()
                self._process = _Process(
                    [str(binary_path()), *self.args], self.workdir, clean_env(self.env)
                )
                continue
            raise AssertionError("service did not come up:\n" + self.describe())
        if self.wait_for_line("Redis is ready", timeout) is None:
            raise AssertionError("service did not print its start-up lines:\n" + self.describe())

    def running(self) -> bool:
        return self._process.proc.poll() is None

    def stdout_lines(self) -> list[str]:
        return self._process.lines("stdout")

    def stderr_lines(self) -> list[str]:
        return self._process.lines("stderr")

    def wait_for_line(self, text: str | re.Pattern, timeout: float = 10, stream: str = "stdout"):
        return self._process.wait_for_line(text, timeout, stream)

    def wait_exit(self, timeout: float) -> int | None:
        return self._process.wait_exit(timeout)

    def describe(self) -> str:
        return self._process.describe()

    @property
    def pid(self) -> int:
        return self._process.proc.pid

    def send_signal(self, number: int) -> None:
        self._process.proc.send_signal(number)

    def stop(self) -> None:
        self._process.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


def base_env(stores: Stores, **overrides: str) -> dict[str, str]:
    """A complete configuration for a service on a free port, against the session's stores."""
    env = {
        "EMAIL_VERIFY_SECRET": SECRET,
        "REDIS_URI": stores.redis_uri,
        "MONGO_URI": stores.mongo_uri,
        "API_TEST_PORT": f"{LOOPBACK}:{free_port()}",
        "CORS_ALLOWED_ORIGINS": ",".join(ALLOWED_ORIGINS),
    }
    env.update(overrides)
    return env


def masked(uri: str) -> str:
    """The connection string with the password of its authority replaced, as the service's
    start-up lines show one."""
    scheme, found, rest = uri.partition("://")
    if not found:
        return uri
    authority_end = min((i for i in (rest.find(c) for c in "/?#") if i >= 0), default=len(rest))
    authority = rest[:authority_end]
    user_info, at, host = authority.rpartition("@")
    if not at or ":" not in user_info:
        return uri
    user = user_info.split(":", 1)[0]
    return f"{scheme}://{user}:xxxxx@{host}{rest[authority_end:]}"


@dataclass
class Response:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: bytes
    version: int = 11
    local_port: int = 0

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header(self, name: str) -> str | None:
        """The single value of a header; None when absent. Fails on a repeated header."""
        values = self.header_values(name)
        assert len(values) <= 1, f"header {name} repeated: {values}"
        return values[0] if values else None

    def cors_headers(self) -> list[tuple[str, str]]:
        return [
            (k, v)
            for k, v in self.headers
            if k.lower().startswith("access-control-") or k.lower() == "vary"
        ]


@dataclass
class Client:
    """One HTTP/1.1 connection to the service, kept alive between requests."""

    port: int
    timeout: float = 30
    conn: http.client.HTTPConnection = field(init=False)

    def __post_init__(self) -> None:
        self.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=self.timeout)
        self.conn.auto_open = 0
        self.conn.connect()

    def request(
        self,
        method: str,
        target: str,
        headers: list[tuple[str, str]] | dict[str, str] | None = None,
        body: bytes | str | None = None,
    ) -> Response:
        """Sends exactly the given headers (plus Host and, with a body, Content-Length)."""
        if isinstance(body, str):
            body = body.encode()
        items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        self.conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        if not any(k.lower() == "host" for k, _ in items):
            self.conn.putheader("Host", f"{LOOPBACK}:{self.port}")
        for name, value in items:
            self.conn.putheader(name, value)
        if body is not None and not any(k.lower() == "content-length" for k, _ in items):
            self.conn.putheader("Content-Length", str(len(body)))
        self.conn.endheaders(body)
        local_port = self.conn.sock.getsockname()[1]
        resp = self.conn.getresponse()
        data = resp.read()
        return Response(
            resp.status, resp.reason, resp.getheaders(), data, resp.version, local_port
        )

    def close(self) -> None:
        self.conn.close()


def request(port: int, method: str, target: str, headers=None, body=None, timeout=30) -> Response:
    """One request on a connection of its own."""
    client = Client(port, timeout)
    try:
        return client.request(method, target, headers, body)
    finally:
        client.close()


def at_once(*calls):
    """Runs the calls at the same moment, each in a thread of its own; returns their results."""
    barrier = threading.Barrier(len(calls))

    def run(call):
        barrier.wait()
        return call()

    with ThreadPoolExecutor(len(calls)) as pool:
        return [f.result() for f in [pool.submit(run, call) for call in calls]]


def sanitized(pid: int) -> bool:
    """Whether the process runs the sanitised binary (its allocator keeps freed memory)."""
    with open(f"/proc/{pid}/maps") as maps:
        return any("libasan" in line for line in maps)


def metric(management_port: int, name: str) -> float:
    """The value of an unlabelled sample of the service's /metrics."""
    text = request(management_port, "GET", "/metrics").body.decode()
    match = re.search(rf"^{name} (\S+)$", text, re.MULTILINE)
    assert match, text
    return float(match.group(1))
