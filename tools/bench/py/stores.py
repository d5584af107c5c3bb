"""The stores of a load benchmark: a Redis server and FerretDB on a PostgreSQL backend, whose
lookups by "email" go through an index that the benchmark creates, all on loopback (PostgreSQL
on a Unix socket only) in a temporary directory. Further FerretDB instances on the same data
serve one benchmark each, one of them requiring credentials, for the connection strings that
production deployments write."""

from __future__ import annotations

import contextlib
import os
import pwd
import secrets
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pymongo
import redis

from launchers import LOOPBACK, ferretdb, free_port, redis_server
from processes import Children, children_of, cpu_seconds, pinned, wait_port

DATABASE = "Pelmora-shop"
COLLECTIONS = ("preusers", "users")
POSTGRES_BIN = Path("/usr/lib/postgresql/15/bin")
# PostgreSQL refuses to run as root; a root run hands the data directory to this account.
POSTGRES_USER = "postgres"
# The account of the FerretDB that requires credentials, and the replica set it answers as.
MONGO_USER = "bench"
REPLICA_SET = "rs0"


class Stores:
    def __init__(self, work: Path, children: Children, cpus: str) -> None:
        self.work, self.children, self.cpus = work, children, cpus
        self.redis_port = free_port()
        self.mongo_port = free_port()
        self.redis_uri = f"redis://{LOOPBACK}:{self.redis_port}/0"
        self.mongo_uri = f"mongodb://{LOOPBACK}:{self.mongo_port}/"
        self.redis_pid = 0
        self.ferretdb_pid = 0
        self.pg_dir = work / "postgres"
        self.mongo_password = secrets.token_hex(12)

    def start(self) -> None:
        self._start_redis()
        self._start_postgres()
        self._start_ferretdb()

    def _start_redis(self) -> None:
        directory = self.work / "redis"
        directory.mkdir()
        log = self.work / "redis.log"
        argv = redis_server(directory, ["--port", str(self.redis_port)], "--maxclients", "20000")
        process = self.children.start(pinned(self.cpus, argv), log)
        wait_port(self.redis_port, process, log)
        self.redis_pid = process.pid

    def _as_postgres(self, argv: list[str]) -> list[str]:
        if os.geteuid() != 0:
            return argv
        return ["runuser", "-u", POSTGRES_USER, "--", *argv]

    def _start_postgres(self) -> None:
        self.pg_dir.mkdir()
        if os.geteuid() == 0:
            account = pwd.getpwnam(POSTGRES_USER)
            os.chown(self.pg_dir, account.pw_uid, account.pw_gid)
            # The account reaches the directory through the run's temporary directory.
            os.chmod(self.work, 0o755)
        data = self.pg_dir / "data"
        subprocess.run(
            self._as_postgres([str(POSTGRES_BIN / "initdb"), "-D", str(data), "-U", "postgres",
                               "-A", "trust", "--no-sync"]),
            check=True, stdout=subprocess.DEVNULL)
        # No TCP listener at all: the socket in the run's directory is the only way in. The
        # durability settings are off because the data is thrown away after the run.
        options = (f"-c listen_addresses='' -c unix_socket_directories={self.pg_dir} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                   "-c shared_buffers=256MB -c max_connections=200")
        subprocess.run(
            pinned(self.cpus, self._as_postgres(
                [str(POSTGRES_BIN / "pg_ctl"), "-D", str(data), "-l",
                 str(self.pg_dir / "postgres.log"), "-w", "-o", options, "start"])),
            check=True, stdout=subprocess.DEVNULL)
        self.psql("-c", "CREATE DATABASE ferretdb")

    def stop_postgres(self) -> None:
        if (self.pg_dir / "data" / "postmaster.pid").exists():
            subprocess.run(
                self._as_postgres([str(POSTGRES_BIN / "pg_ctl"), "-D",
                                   str(self.pg_dir / "data"), "-m", "immediate", "stop"]),
                check=False, stdout=subprocess.DEVNULL)

    def psql(self, *args: str, database: str = "postgres") -> str:
        return subprocess.run(
            self._as_postgres([str(POSTGRES_BIN / "psql"), "-h", str(self.pg_dir), "-U",
                               "postgres", "-d", database, "-X", "-q", "-t", "-A",
                               "-v", "ON_ERROR_STOP=1", *args]),
            check=True, capture_output=True, text=True).stdout

    def _ferretdb(self, name: str, port: int, extra: list[str]):
        state = self.work / name
        state.mkdir()
        log = self.work / f"{name}.log"
        backend = ["--handler=postgresql",
                   f"--postgresql-url=postgres://postgres@/ferretdb?host={self.pg_dir}"]
        argv = ferretdb(state, port, backend, *extra)
        process = self.children.start(pinned(self.cpus, argv), log)
        wait_port(port, process, log)
        return process

    def _start_ferretdb(self) -> None:
        self.ferretdb_pid = self._ferretdb("ferretdb", self.mongo_port, []).pid

    @contextlib.contextmanager
    def fresh_mongo(self, credentials: bool) -> Iterator[str]:
        """Another FerretDB on the same data for as long as the block runs; yields its
        connection string, without options. It reads the collections' layout when it starts, so
        no collection is created or dropped while it runs, and it has prepared no query before
        the data was written. With credentials it refuses every command before a SCRAM
        authentication of MONGO_USER and answers as the one member of the replica set
        REPLICA_SET, and the string carries the user and password."""
        port = free_port()
        extra = []
        user_info = ""
        if credentials:
            extra = ["--test-enable-new-auth", "--setup-database=admin",
                     f"--setup-username={MONGO_USER}", f"--setup-password={self.mongo_password}",
                     f"--repl-set-name={REPLICA_SET}"]
            user_info = f"{MONGO_USER}:{self.mongo_password}@"
        process = self._ferretdb(f"ferretdb-{port}", port, extra)
        try:
            yield f"mongodb://{user_info}{LOOPBACK}:{port}/"
        finally:
            self.children.stop(process)

    def cpu_seconds(self) -> dict[str, float]:
        """CPU time used so far by each store: PostgreSQL counts its postmaster and the
        backends of the connections open at the moment."""
        postmaster = int((self.pg_dir / "data/postmaster.pid").read_text().split()[0])
        return {"redis": cpu_seconds([self.redis_pid]),
                "ferretdb": cpu_seconds([self.ferretdb_pid]),
                "postgresql": cpu_seconds([postmaster, *children_of(postmaster)])}

    def client(self) -> pymongo.MongoClient:
        return pymongo.MongoClient(self.mongo_uri, serverSelectionTimeoutMS=10000)

    def fresh_database(self) -> None:
        """An empty database with the unique indexes an operator creates and, beside each, the
        index that the backend's equality lookups on "email" can use."""
        with self.client() as client:
            client.drop_database(DATABASE)
            for name in COLLECTIONS:
                client[DATABASE][name].create_index("email", unique=True)
        for name in COLLECTIONS:
            self.create_lookup_index(name)
        self.flush_redis()

    def table_of(self, collection: str) -> str:
        # FerretDB keeps each collection in a table of its own, named in its metadata table.
        return self.psql(
            "-c", f"SELECT _jsonb->>'table' FROM \"{DATABASE}\"._ferretdb_database_metadata "
            f"WHERE _jsonb->>'_id' = '{collection}'", database="ferretdb").strip()

    def lookup_index(self, collection: str) -> str:
        return f"{collection}_email_lookup"

    def create_lookup_index(self, collection: str) -> None:
        # FerretDB turns {"email": value} into a JSONB containment test on the document's
        # "email" member; its own index on "email" is a B-tree, which containment cannot use,
        # so the lookup index is a GIN index on that member (the default operator class:
        # jsonb_path_ops reads hundreds of index pages for a containment test on a string).
        self.psql("-c", f"CREATE INDEX IF NOT EXISTS {self.lookup_index(collection)} ON "
                  f"\"{DATABASE}\".{self.table_of(collection)} USING gin "
                  "((_jsonb -> 'email'))", database="ferretdb")
        self.analyze(collection)

    def drop_lookup_index(self, collection: str) -> None:
        self.psql("-c", f"DROP INDEX IF EXISTS \"{DATABASE}\".{self.lookup_index(collection)}",
                  database="ferretdb")

    def analyze(self, collection: str) -> None:
        self.psql("-c", f"ANALYZE \"{DATABASE}\".{self.table_of(collection)}",
                  database="ferretdb")

    def flush_redis(self) -> None:
        with self.redis() as r:
            r.flushall()

    def redis(self) -> redis.Redis:
        return redis.Redis(host=LOOPBACK, port=self.redis_port)
