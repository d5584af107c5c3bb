"""The container image as an operator runs it: loaded from build/account-service-image.tar and
run with a read-only root file system, every capability dropped and no gain of privileges, on
the host's network against a Redis and a MongoDB-compatible server on loopback."""

from __future__ import annotations

import json
import os
import re
import subprocess
import tarfile
import threading
import time
import uuid
from pathlib import Path

import pytest

import harness
import verification as v
from harness import LOOPBACK

# scripts/image's archive, or another one (an image built from deploy/Dockerfile and saved).
ARCHIVE = Path(os.environ.get("ACCT_IMAGE_ARCHIVE",
                              harness.REPO / "build" / "account-service-image.tar"))
ENTRYPOINT = "/usr/local/bin/account-service"
REGISTER_HEADERS = {"Content-Type": "application/json", "Origin": harness.ALLOWED_ORIGINS[0]}
WAIT_MIN, WAIT_MAX = 19, 30  # seconds: bounds for the answer of a registration after its wait


def podman(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout)


def project_version() -> str:
    cmake = (harness.REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(account_service VERSION (\S+) ", cmake, re.M).group(1)


@pytest.fixture(scope="module")
def image() -> str:
    """The image's name, as `podman load` takes it from the archive into an empty place."""
    assert ARCHIVE.exists(), f"{ARCHIVE} is missing: scripts/image builds it"
    with tarfile.open(ARCHIVE) as archive:
        index = json.load(archive.extractfile("index.json"))
    name = index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"]
    podman("rmi", "--force", name)
    loaded = podman("load", "--input", str(ARCHIVE))
    assert loaded.returncode == 0, loaded.stderr
    found = re.search(r"Loaded image(?:\(s\))?: (\S+)", loaded.stdout)
    assert found, loaded.stdout
    return found.group(1)


class Container:
    """The image run by an attached `podman run`, whose output and exit status are the
    service's own."""

    def __init__(self, image: str, stores: harness.Stores) -> None:
        self.name = f"account-service-test-{uuid.uuid4().hex[:12]}"
        self.api_port = harness.free_port()
        self.management_port = harness.free_port()
        settings = {
            "EMAIL_VERIFY_SECRET": harness.SECRET,
            "REDIS_URI": stores.redis_uri,
            "MONGO_URI": stores.mongo_uri,
            "API_TEST_PORT": f"{LOOPBACK}:{self.api_port}",
            "MANAGEMENT_ADDR": f"{LOOPBACK}:{self.management_port}",
            "CORS_ALLOWED_ORIGINS": ",".join(harness.ALLOWED_ORIGINS),
        }
        argv = ["podman", "run", "--name", self.name, "--network=host", "--read-only",
                "--cap-drop=all", "--security-opt", "no-new-privileges"]
        for key, value in settings.items():
            argv += ["--env", f"{key}={value}"]
        # podman reads the project's own configuration and image store from CONTAINERS_*.
        podman_env = {k: value for k, value in os.environ.items() if k.startswith("CONTAINERS_")}
        self.process = harness._Process(argv + [image], harness.REPO,
                                        harness.clean_env(podman_env))

    def wait_ready(self, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = self.process.proc.poll()
            if status is not None:
                self.process.wait_exit(5)
                why = ("podman cannot run a container on this machine"
                       if status in (125, 126, 127) else "the service in the container ended")
                raise AssertionError(f"{why} (status {status}):\n{self.process.describe()}")
            try:
                if harness.request(self.management_port, "GET", "/health/ready",
                                   timeout=2).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("the container did not become ready:\n" + self.process.describe())

    def pid(self) -> int:
        inspected = podman("inspect", "--format", "{{.State.Pid}}", self.name)
        assert inspected.returncode == 0, inspected.stderr
        return int(inspected.stdout)

    def remove(self) -> None:
        podman("rm", "--force", "--time", "0", self.name)
        self.process.stop()


@pytest.fixture(scope="module")
def stores():
    running = harness.Stores()
    yield running
    running.stop()


@pytest.fixture(scope="module")
def container(image, stores):
    running = Container(image, stores)
    try:
        running.wait_ready()
        yield running
    finally:
        running.remove()


def test_the_image_declares_its_user_ports_settings_and_labels(image):
    inspected = podman("image", "inspect", image)
    assert inspected.returncode == 0, inspected.stderr
    [details] = json.loads(inspected.stdout)
    config = details["Config"]
    assert config["User"] == "65532:65532"
    assert config["Entrypoint"] == [ENTRYPOINT]
    assert not config.get("Cmd")
    assert config["WorkingDir"] == "/app"
    assert set(config["ExposedPorts"]) == {"8080/tcp", "9000/tcp"}
    assert {"API_TEST_PORT=:8080", "MANAGEMENT_ADDR=:9000"} <= set(config["Env"])
    labels = config["Labels"]
    assert labels["org.opencontainers.image.version"] == project_version()
    assert re.fullmatch(r"[0-9a-f]{40}", labels["org.opencontainers.image.revision"])
    assert labels["org.opencontainers.image.licenses"]
    assert labels["org.opencontainers.image.source"]


@pytest.mark.parametrize("program", ["/bin/sh", "/bin/bash", "/usr/bin/dpkg", "/usr/bin/apt-get"])
def test_the_image_holds_no_shell_and_no_package_manager(image, program):
    ran = podman("run", "--rm", "--network=none", "--entrypoint", program, image, "--version")
    assert ran.returncode != 0
    assert "no such file or directory" in ran.stderr.lower(), ran.stderr


def test_the_probes_answer_and_the_api_routes(container):
    live = harness.request(container.management_port, "GET", "/health/live")
    assert (live.status, json.loads(live.body)) == (200, {"status": "ok"})
    ready = harness.request(container.management_port, "GET", "/health/ready")
    assert (ready.status, json.loads(ready.body)) == (
        200, {"status": "ok", "mongodb": "ok", "redis": "ok"})
    assert harness.request(container.api_port, "GET", "/nowhere").status == 404


def test_the_service_runs_as_65532_without_capabilities_or_privilege_gain(container):
    status = dict(
        line.split(":", 1) for line in open(f"/proc/{container.pid()}/status").read().splitlines()
    )
    assert status["Uid"].split() == ["65532"] * 4
    assert status["Gid"].split() == ["65532"] * 4
    for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[capabilities], 16) == 0, (capabilities, status[capabilities])
    assert status["NoNewPrivs"].strip() == "1"


def test_a_registration_is_stored_and_sigterm_drains_it_to_exit_0(container, stores):
    body = harness.registration_body()
    answer: dict[str, object] = {}

    def register() -> None:
        began = time.monotonic()
        answer["response"] = harness.request(container.api_port, "POST", "/account/register",
                                             REGISTER_HEADERS, json.dumps(body), timeout=60)
        answer["elapsed"] = time.monotonic() - began

    registration = threading.Thread(target=register)
    registration.start()
    # The registration has stored its pre-user and waits its 20 seconds.
    assert container.process.wait_for_line("timerCreate", 10, "stdout"), \
        container.process.describe()
    assert v.preusers(stores, body["email"])

    stopped = podman("kill", "--signal", "TERM", container.name)
    assert stopped.returncode == 0, stopped.stderr
    assert container.process.wait_for_line(harness.logger_line("Shutting down"), 5, "stderr")
    status = container.process.wait_exit(WAIT_MAX)
    registration.join(WAIT_MAX)
    assert answer["response"].status == 200, answer
    assert WAIT_MIN <= answer["elapsed"] < WAIT_MAX, answer
    assert status == 0, container.process.describe()
    assert harness.logger_line("Stopped").match(container.process.lines("stderr")[-1]), \
        container.process.describe()
