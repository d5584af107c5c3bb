"""The HTTP servers a benchmark measures, each pinned to the server CPUs and listening on a
free loopback port: the service, nginx configured to give the service's 404 and preflight
answers, and the Go net/http baseline."""

from __future__ import annotations

import http.client
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from harness import ALLOWED_ORIGINS, base_env, clean_env
from launchers import LOOPBACK, REPO, free_port
from processes import Children, children_of, pinned, wait_port
from stores import Stores

NGINX_CONF = """\
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  # Like the other servers, keep a connection for any number of requests.
  keepalive_requests 100000000;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server_tokens off;
  map $http_origin $allowed_origin {{
    default "";
{origins}
  }}
  server {{
    listen {host}:{port};
    default_type "text/plain; charset=utf-8";
    error_page 418 = @preflight;
    location / {{
      set $preflight "";
      if ($request_method = OPTIONS) {{ set $preflight "$allowed_origin"; }}
      if ($http_access_control_request_method = "") {{ set $preflight ""; }}
      if ($preflight != "") {{ return 418; }}
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\\n";
    }}
    # The service's preflight answer carries no content type.
    location @preflight {{
      default_type "";
      add_header Access-Control-Allow-Headers "Content-Type" always;
      add_header Vary "Origin" always;
      add_header Access-Control-Allow-Origin $preflight always;
      return 200;
    }}
  }}
}}
"""


@dataclass
class Server:
    name: str
    port: int
    process: subprocess.Popen
    log: Path
    # The processes whose CPU time is the server's: nginx's master and its workers.
    pids: list[int] = field(default_factory=list)
    # The service's management listener, where it was asked for.
    management_port: int | None = None

    @property
    def addr(self) -> str:
        return f"{LOOPBACK}:{self.port}"


def start_service(binary: Path, stores: Stores, work: Path, children: Children, cpus: str,
                  name: str = "service", management: bool = False,
                  settings: dict[str, str] | None = None,
                  mongo_uri: str | None = None) -> Server:
    """The service on the server CPUs, configured as the system tests configure theirs;
    settings are further environment variables of it, and mongo_uri replaces the stores'
    connection string."""
    directory = work / name
    directory.mkdir()
    (directory / ".env").write_text("")
    port = free_port()
    env = clean_env(base_env(stores, API_TEST_PORT=f"{LOOPBACK}:{port}",
                             MONGO_URI=mongo_uri or stores.mongo_uri, **(settings or {})))
    management_port = None
    if management:
        management_port = free_port()
        env["MANAGEMENT_ADDR"] = f"{LOOPBACK}:{management_port}"
    log = directory / "stdout"
    process = children.start(pinned(cpus, [str(binary)]), log, cwd=directory, env=env)
    wait_port(port, process, log)
    if management_port is not None:
        wait_port(management_port, process, log)
    return Server(name, port, process, log, [process.pid], management_port)


def start_otlp_sink(work: Path, children: Children, cpus: str) -> Server:
    """A collector that takes the traced service's exports and keeps nothing (otlp_sink.py)."""
    directory = work / "otlp-sink"
    directory.mkdir()
    port = free_port()
    log = directory / "log"
    script = Path(__file__).with_name("otlp_sink.py")
    # The sink takes the loopback address from the system tests' launchers.
    env = {**os.environ, "PYTHONPATH": str(REPO / "tests" / "system")}
    process = children.start(pinned(cpus, [sys.executable, str(script), str(port)]), log,
                             cwd=directory, env=env)
    wait_port(port, process, log)
    return Server("otlp sink", port, process, log, [process.pid])


def service_series(server: Server) -> dict[str, float]:
    """Every metric sample of the service from its management listener, by its series as the
    exposition writes it: the name alone, or the name and its labels
    (`account_registrations_total{outcome="stored"}`)."""
    conn = http.client.HTTPConnection(LOOPBACK, server.management_port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    samples = {}
    for line in text.splitlines():
        series, _, value = line.rpartition(" ")
        if line.startswith("#") or not series:
            continue
        samples[series] = float(value)
    return samples


def service_metrics(server: Server) -> dict[str, float]:
    """The service's unlabelled metric samples from its management listener, by name."""
    return {name: value for name, value in service_series(server).items() if "{" not in name}


def start_nginx(work: Path, children: Children, cpus: str, workers: int) -> Server:
    directory = work / "nginx"
    directory.mkdir()
    # Workers started by root run as an unprivileged user and must reach their directory.
    os.chmod(work, 0o755)
    os.chmod(directory, 0o755)
    port = free_port()
    origins = "\n".join(f'    "{o}" "{o}";' for o in ALLOWED_ORIGINS)
    conf = directory / "nginx.conf"
    conf.write_text(NGINX_CONF.format(workers=workers, dir=directory, origins=origins,
                                      host=LOOPBACK, port=port))
    log = directory / "stdout"
    argv = ["nginx", "-p", str(directory), "-c", str(conf), "-g", "daemon off;"]
    process = children.start(pinned(cpus, argv), log)
    wait_port(port, process, log)
    # The master listens before it forks its workers, whose CPU time counts too.
    deadline = time.monotonic() + 10
    while len(children_of(process.pid)) < workers:
        if time.monotonic() > deadline:
            raise RuntimeError(f"nginx started {children_of(process.pid)}, not {workers} workers")
        time.sleep(0.05)
    return Server("nginx", port, process, log, [process.pid, *children_of(process.pid)])


def start_go_baseline(binary: Path, work: Path, children: Children, cpus: str,
                      procs: int) -> Server:
    port = free_port()
    log = work / "go-baseline.log"
    env = dict(os.environ, GOMAXPROCS=str(procs))
    argv = [str(binary), "-listen", f"{LOOPBACK}:{port}", "-origins", ",".join(ALLOWED_ORIGINS)]
    process = children.start(pinned(cpus, argv), log, env=env)
    wait_port(port, process, log)
    return Server("go net/http", port, process, log, [process.pid])
