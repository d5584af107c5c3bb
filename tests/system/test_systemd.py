"""The service under systemd: the notifications of a Type=notify unit, sent to the socket that
NOTIFY_SOCKET names, and the unit file in deploy/, which systemd-analyze checks and rates."""

from __future__ import annotations

import re
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

import harness
from harness import LOOPBACK, base_env, logger_line

UNIT = harness.REPO / "deploy" / "account-service.service"
# The exposure that `systemd-analyze security` may give the unit at most ("OK" goes to 3.9).
EXPOSURE_LIMIT = 2.0


class NotifySocket:
    """A datagram socket standing in for the service manager's."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="acct-notify-"))
        self.path = str(self.dir / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout: float) -> dict[str, str]:
        """The assignments of the next message."""
        self.sock.settimeout(timeout)
        message = self.sock.recv(4096).decode()
        return dict(line.split("=", 1) for line in message.split("\n") if line)

    def receive_until(self, name: str, timeout: float) -> tuple[dict[str, str], list[dict]]:
        """The first message that assigns name, and the messages before it."""
        before = []
        while True:
            message = self.receive(timeout)
            if name in message:
                return message, before
            before.append(message)

    def close(self) -> None:
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def manager():
    notify = NotifySocket()
    yield notify
    notify.close()


def test_ready_once_listening_and_stopping_when_the_drain_begins(stores, start_service, manager):
    service = start_service("", base_env(stores, NOTIFY_SOCKET=manager.path))

    ready, before = manager.receive_until("READY", 20)
    assert ready == {"READY": "1", "STATUS": "Serving"}
    assert [m.get("STATUS") for m in before] == ["Waiting for MongoDB", "Waiting for Redis"]
    # Ready means the listener accepts and both stores answered their start-up pings.
    with socket.create_connection((LOOPBACK, service.port), timeout=2):
        pass
    service.wait_ready()
    assert service.wait_for_line("MongoDB is ready") and service.wait_for_line("Redis is ready")

    service.send_signal(signal.SIGTERM)
    stopping = manager.receive(10)
    assert stopping == {
        "STOPPING": "1",
        "STATUS": "Draining: waiting for 0 requests to be answered",
    }
    assert service.wait_exit(10) == 0, service.describe()
    assert logger_line("Stopped").match(service.stderr_lines()[-1]), service.describe()


def test_without_notify_socket_the_service_serves_and_stops_as_before(stores, start_service):
    service = start_service("", base_env(stores))
    service.wait_ready()
    assert harness.request(service.port, "GET", "/nowhere").status == 404
    service.send_signal(signal.SIGTERM)
    assert service.wait_exit(10) == 0, service.describe()


def unit_root(tmp_path: Path) -> Path:
    """A root directory in which the unit, its binary and systemd's own units are installed."""
    root = tmp_path / "root"
    (root / "usr/local/bin").mkdir(parents=True)
    (root / "etc/systemd/system").mkdir(parents=True)
    shutil.copy(harness.binary_path(), root / "usr/local/bin/account-service")
    shutil.copy(UNIT, root / "etc/systemd/system")
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)
    return root


def test_the_unit_passes_systemd_analyze_verify(tmp_path):
    verified = subprocess.run(
        ["systemd-analyze", "verify", f"--root={unit_root(tmp_path)}", UNIT.name],
        capture_output=True, text=True, timeout=60,
    )
    # Unknown settings and bad values are only warned about: no output at all is required.
    assert (verified.returncode, verified.stdout + verified.stderr) == (0, "")


def test_the_unit_is_rated_at_most_2_0_by_systemd_analyze_security():
    rated = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", str(UNIT)],
        capture_output=True, text=True, timeout=60,
    )
    assert rated.returncode == 0, rated.stdout + rated.stderr
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d) (\w+)", rated.stdout)
    assert level, rated.stdout
    assert float(level.group(1)) <= EXPOSURE_LIMIT, rated.stdout


def test_the_stop_timeout_exceeds_the_drain_limit():
    settings = dict(
        line.split("=", 1) for line in UNIT.read_text().splitlines() if re.match(r"^\w+=", line)
    )
    assert settings["Type"] == "notify"
    assert settings["KillSignal"] == "SIGTERM"
    # SHUTDOWN_TIMEOUT's default; a .env that raises it must raise TimeoutStopSec too.
    assert int(settings["TimeoutStopSec"].removesuffix("s")) > 30
