"""The OpenAPI documents in api/ against the live service: both are valid OpenAPI, and
Schemathesis's generated requests, valid and invalid, get only answers that the documents
describe (status, headers, body), invalid ones refused and no 5xx but the store failure."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import harness

API = harness.REPO / "api"
CLIENT_DOCUMENT = API / "openapi.yaml"
MANAGEMENT_DOCUMENT = API / "management.yaml"
CONFIG = Path(__file__).with_name("schemathesis.toml")
BIN = Path(sys.executable).parent
REDOCLY = harness.REPO / "tools" / "api" / "node_modules" / ".bin" / "redocly"
REGISTER = "POST /account/register"
# The longest run waits for three registrations one after another; the rest is generation.
RUN_LIMIT = 150


def test_both_documents_are_valid_openapi_3_1():
    validated = subprocess.run(
        [str(BIN / "openapi-spec-validator"), str(CLIENT_DOCUMENT), str(MANAGEMENT_DOCUMENT)],
        capture_output=True, text=True, timeout=60,
    )
    assert validated.returncode == 0, validated.stdout + validated.stderr
    assert validated.stdout.split("\n")[:2] == [
        f"{CLIENT_DOCUMENT}: OK", f"{MANAGEMENT_DOCUMENT}: OK"
    ], validated.stdout
    for document in (CLIENT_DOCUMENT, MANAGEMENT_DOCUMENT):
        assert document.read_text().startswith("openapi: 3.1."), document


def test_both_documents_lint_clean_under_the_recommended_rules():
    """Redocly's recommended rules (api/redocly.yaml names the one left off): no error, no
    warning, nothing but the lines of documents validated."""
    documents = [str(d.relative_to(harness.REPO)) for d in (CLIENT_DOCUMENT, MANAGEMENT_DOCUMENT)]
    linted = subprocess.run(
        [str(REDOCLY), "lint", "--config", str(API / "redocly.yaml"), *documents],
        cwd=harness.REPO, capture_output=True, text=True, timeout=120,
        env=dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true"),
    )
    output = linted.stdout + linted.stderr
    print(output)
    assert linted.returncode == 0, output
    lines = [line for line in output.splitlines() if line.strip()]
    expected = []
    for document in documents:
        path = re.escape(document)
        expected += [f"validating {path}\\.\\.\\.", rf"{path}: validated in \d+ms"]
    expected.append(re.escape("Woohoo! Your API descriptions are valid. 🎉"))
    assert len(lines) == len(expected) and all(
        re.fullmatch(pattern, line) for pattern, line in zip(expected, lines)
    ), output


# Each run covers a part of the operations and phases, so that the registrations' 20-second
# waits of different phases run side by side: (document, listener, options of "st run").
RUNS = [
    pytest.param(CLIENT_DOCUMENT, "client", ["--exclude-name", REGISTER], id="client-routes"),
    pytest.param(CLIENT_DOCUMENT, "client",
                 ["--include-name", REGISTER, "--phases", "examples,fuzzing"],
                 id="registration-examples-and-fuzzing"),
    pytest.param(CLIENT_DOCUMENT, "client", ["--include-name", REGISTER, "--phases", "coverage"],
                 id="registration-boundary-cases"),
    # The management listener answers 405 with "Allow", so every check applies there.
    pytest.param(MANAGEMENT_DOCUMENT, "management",
                 ["--workers", "4", "--generation-database", "none"], id="management"),
]


@pytest.mark.parametrize("document, listener, options", RUNS)
def test_generated_requests_get_only_documented_answers(
    stores, start_service, tmp_path, document, listener, options
):
    management_port = harness.free_port()
    # With request IDs on, every answer carries the header that the documents describe.
    service = start_service(
        "", harness.base_env(stores, MANAGEMENT_ADDR=f"{harness.LOOPBACK}:{management_port}",
                             REQUEST_ID_HEADER="X-Request-Id")
    )
    service.wait_ready()
    assert harness.wait_for_port(management_port, 10, service.running), service.describe()
    port = service.port if listener == "client" else management_port
    config = ["--config-file", str(CONFIG)] if listener == "client" else []

    ran = subprocess.run(
        [str(BIN / "st"), *config, "run", str(document),
         "--url", f"http://{harness.LOOPBACK}:{port}", "--no-color", *options],
        cwd=tmp_path, capture_output=True, text=True, timeout=RUN_LIMIT,
    )
    output = ran.stdout + ran.stderr
    print(output)
    assert ran.returncode == 0, output + "\n" + service.describe()
    generated = re.search(r"^\s*(\d+) generated, (\d+) passed\s*$", output, re.MULTILINE)
    assert generated and generated.group(1) == generated.group(2), output
    assert int(generated.group(1)) > 0, output
