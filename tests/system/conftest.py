"""Fixtures of the system tests.

Each pytest-xdist worker starts its own Redis and MongoDB-compatible server (session scope) on
free loopback ports. The service always uses the database "Pelmora-shop", so tests never rely
on empty collections: they use unique addresses and user names (harness.unique_email).
"""

from __future__ import annotations

import pytest

import harness


@pytest.fixture(scope="session")
def stores():
    running = harness.Stores()
    yield running
    running.stop()


@pytest.fixture
def start_service():
    """Starts services for one test; every one of them is killed when the test ends."""
    started: list[harness.Service] = []

    def start(
        dotenv: str | bytes | None, env: dict[str, str], args: tuple[str, ...] = ()
    ) -> harness.Service:
        service = harness.Service(dotenv, env, args)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture(scope="module")
def running_service(stores):
    """One service per test module, configured with ALLOWED_ORIGINS, ready to serve."""
    service = harness.Service("", harness.base_env(stores))
    try:
        service.wait_ready()
        yield service
    finally:
        service.stop()
