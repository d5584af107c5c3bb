"""Clients generated from api/openapi.yaml as a front-end developer would generate them, run
against the live service: a TypeScript client (openapi-typescript and openapi-fetch, compiled
by tsc --strict with the program in clients/) and a Python client (openapi-python-client). Both
generators must finish without a warning, and both clients register, verify by link and by
passcode, and get every refusal of every route that the walk-through provokes as the model that
the document names for it."""

from __future__ import annotations

import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import uuid as uuidlib
from dataclasses import dataclass
from pathlib import Path

import pytest

import harness
import verification as v

DOCUMENT = harness.REPO / "api" / "openapi.yaml"
NODE_TOOLS = harness.REPO / "tools" / "api" / "node_modules"
PROGRAM = Path(__file__).with_name("clients")
BIN = Path(sys.executable).parent
PYTHON_PACKAGE = "account_registration_service_client"
# The schema of each refusal's "type" where the two names differ.
SCHEMA_OF_TYPE = {"OTP": "OTPNotMatch"}


def node_tool(name: str) -> str:
    return str(NODE_TOOLS / ".bin" / name)


@dataclass
class Outcome:
    status: int
    type: str | None
    errors: list[str]
    message: str | None


@pytest.fixture(scope="module")
def typescript_program(tmp_path_factory) -> Path:
    """The program of clients/ compiled with the types generated from the document."""
    work = tmp_path_factory.mktemp("typescript-client")
    for source in ("account_client.mts", "tsconfig.json"):
        shutil.copy(PROGRAM / source, work / source)
    (work / "node_modules").symlink_to(NODE_TOOLS)
    generated = subprocess.run(
        [node_tool("openapi-typescript"), str(DOCUMENT), "-o", "api.ts"],
        cwd=work, capture_output=True, text=True, timeout=120,
    )
    output = generated.stdout + generated.stderr
    print(output)
    assert generated.returncode == 0, output
    # A banner and one line for the document written, nothing else (no warning).
    written = r"✨ openapi-typescript \S+\n🚀 \S+ → api\.ts \[[0-9.]+m?s\]\n"
    assert re.fullmatch(written, output), output
    compiled = subprocess.run([node_tool("tsc"), "-p", "."], cwd=work, capture_output=True,
                              text=True, timeout=120)
    assert (compiled.returncode, compiled.stdout + compiled.stderr) == (0, ""), compiled.stdout
    return work / "out" / "account_client.mjs"


@pytest.fixture(scope="module")
def python_client(tmp_path_factory):
    """The package that openapi-python-client generates from the document, imported."""
    work = tmp_path_factory.mktemp("python-client")
    output_dir = work / "generated"
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    generated = subprocess.run(
        [str(BIN / "openapi-python-client"), "generate", "--path", str(DOCUMENT),
         "--output-path", str(output_dir)],
        cwd=work, env=env, capture_output=True, text=True, timeout=120,
    )
    output = generated.stdout + generated.stderr
    print(output)
    assert generated.returncode == 0, output
    # Only the line that names the output: a warning, an omitted response or a skipped
    # formatter would add lines.
    assert output == f"Generating {output_dir}\n", output
    sys.path.insert(0, str(output_dir))
    try:
        yield importlib.import_module(PYTHON_PACKAGE)
    finally:
        sys.path.remove(str(output_dir))


class TypeScriptClient:
    """One run of the compiled program per call."""

    def __init__(self, program: Path, base_url: str) -> None:
        self.program = program
        self.base_url = base_url

    def call(self, command: str, body: dict) -> Outcome:
        ran = subprocess.run(["node", str(self.program), self.base_url, command, json.dumps(body)],
                             capture_output=True, text=True, timeout=60)
        assert ran.returncode == 0, ran.stdout + ran.stderr
        return Outcome(**json.loads(ran.stdout))


class PythonClient:
    """The generated package's functions, on a client that raises on an undocumented status."""

    def __init__(self, package, base_url: str) -> None:
        import httpx

        self.package = package
        self.models = importlib.import_module(f"{PYTHON_PACKAGE}.models")
        self.client = package.Client(base_url=base_url, raise_on_unexpected_status=True,
                                     timeout=httpx.Timeout(60))
        operations = {
            "register": ("registration.register", "CreateUser"),
            "verify-link": ("verification.verify_account_jwt", "LinkVerify"),
            "verify-passcode": ("verification.verify_account_otp", "OTPVerify"),
            "check-link": ("development.test_link_token", "LinkVerify"),
        }
        self.operations = {
            command: (importlib.import_module(f"{PYTHON_PACKAGE}.api.{module}"),
                      getattr(self.models, request))
            for command, (module, request) in operations.items()
        }

    def call(self, command: str, body: dict) -> Outcome:
        operation, request = self.operations[command]
        answer = operation.sync_detailed(client=self.client, body=request.from_dict(body))
        parsed = answer.parsed
        if parsed is None:
            return Outcome(answer.status_code, None, [], None)
        kind = parsed.type_.value
        model = getattr(self.models, SCHEMA_OF_TYPE.get(kind, kind))
        assert type(parsed) is model, (kind, type(parsed))
        errors = [item.value for item in getattr(parsed, "errors", [])]
        return Outcome(answer.status_code, kind, errors, getattr(parsed.message, "value",
                                                                 parsed.message))


@pytest.fixture(params=["typescript", "python"])
def client(request, running_service):
    base_url = f"http://{harness.LOOPBACK}:{running_service.port}"
    if request.param == "typescript":
        return TypeScriptClient(request.getfixturevalue("typescript_program"), base_url)
    return PythonClient(request.getfixturevalue("python_client"), base_url)


def refusal(status: int, kind: str, error: str, message: str) -> Outcome:
    return Outcome(status, kind, [error], message)


VERIFIED = Outcome(200, "SuccessVerify", [], "Success verify account")
EMPTY = Outcome(200, None, [], None)
ALREADY = refusal(400, "AccountAlreadyVerify", "Account already verify", "Account already verify")
MALFORMED = refusal(400, "TokenMalformed", "Token is malformed", "Token is invalid")


def test_clients_register_verify_both_ways_and_parse_each_refusal(stores, client):
    link, passcode = (harness.registration_body(username=harness.unique("c")[:20])
                      for _ in range(2))

    invalid = dict(link, username="short", password="password", confirm_password="password")
    assert client.call("register", invalid) == Outcome(
        400, "InvalidInput", ["User", "Password"], "Error in input data please check again")

    # Each registration is answered 20 seconds later: both at once.
    registered: dict[str, Outcome] = {}
    threads = [threading.Thread(target=lambda name=name, body=body: registered.update(
        {name: client.call("register", body)})) for name, body in (("link", link),
                                                                    ("passcode", passcode))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert registered == {"link": EMPTY, "passcode": EMPTY}

    mails = {name: v.issue(stores, "--email", body["email"], "--uuid", body["uuid"],
                           "--username", body["username"])
             for name, body in (("link", link), ("passcode", passcode))}
    again = client.call("register", dict(link, uuid=str(uuidlib.uuid4())))
    assert (again.status, again.type, again.errors) == (
        400, "RateLimit", ["Rate limit send verify mail"])
    assert re.fullmatch(r"wait [0-9]+ to send verify mail again", again.message), again

    token = mails["link"].jwt
    steps = [
        ("verify-link", {"jwt": token, "uuid": "not-a-uuid"},
         refusal(400, "UUIDNotValid", "UUID not valid", "UUID not valid")),
        ("verify-link", {"jwt": "not.a.token", "uuid": link["uuid"]}, MALFORMED),
        ("verify-link", {"jwt": token, "uuid": passcode["uuid"]},
         refusal(400, "UUIDInvalid", "UUID is invalid", "UUID is invalid")),
        ("check-link", {"jwt": "not.a.token", "uuid": link["uuid"]}, MALFORMED),
        ("check-link", {"jwt": token, "uuid": link["uuid"]}, EMPTY),
        ("verify-link", {"jwt": token, "uuid": link["uuid"]}, VERIFIED),
        ("verify-link", {"jwt": token, "uuid": link["uuid"]}, ALREADY),
        ("verify-passcode", {"otp": mails["passcode"].otp, "email": harness.unique_email(),
                             "uuid": passcode["uuid"]},
         refusal(400, "EmailNotValid", "Email not valid", "Email not valid")),
        ("verify-passcode", {"otp": wrong(mails["passcode"].otp), "email": passcode["email"],
                             "uuid": passcode["uuid"]},
         refusal(400, "OTP", "OTP is not match", "OTP is not match")),
        ("verify-passcode", {"otp": mails["passcode"].otp, "email": passcode["email"],
                             "uuid": passcode["uuid"]}, VERIFIED),
        ("verify-passcode", {"otp": mails["passcode"].otp, "email": passcode["email"],
                             "uuid": passcode["uuid"]}, ALREADY),
        ("register", dict(passcode, uuid=str(uuidlib.uuid4()), email=harness.unique_email()),
         refusal(400, "AccountExisted", "Account existed",
                 "Email or username already had register")),
    ]
    for command, body, expected in steps:
        assert client.call(command, body) == expected, (command, body)


def wrong(passcode: str) -> str:
    """Another six-digit passcode."""
    return f"{(int(passcode) + 1) % 1_000_000:06d}"


def test_clients_parse_the_exhausted_passcode_record(stores, client):
    """The passcode route's 429 is a union of its own: the record's fifth comparison used up."""
    email, uuid = harness.unique_email("attempts"), str(uuidlib.uuid4())
    v.write_record(stores, email, v.record_text(email, 1))
    body = {"otp": wrong(v.hotp(uuid, email, 1)), "email": email, "uuid": uuid}
    for _ in range(5):
        assert client.call("verify-passcode", body).type == "OTP"
    assert client.call("verify-passcode", body) == refusal(
        429, "OTPAttemptsExceeded", "OTP attempts exceeded",
        "Too many wrong passcodes, ask for a new one")


def test_typescript_program_compiles_only_with_a_case_for_every_refusal(typescript_program):
    """One case taken out of each route's switch: tsc names each of the four as unhandled."""
    work = typescript_program.parent.parent
    source = (work / "account_client.mts").read_text()
    dropped = {"register": "RateLimit", "verifyLink": "TokenExpired",
               "verifyPasscode": "OTPAttemptsExceeded", "checkLink": "UUIDInvalid"}
    for function, kind in dropped.items():
        start = source.index(f"async function {function}(")
        case = source.index(f'    case "{kind}":\n', start)
        source = source[:case] + source[source.index("\n", case) + 1:]
    broken = work / "broken"
    broken.mkdir()
    (broken / "account_client.mts").write_text(source)
    for name in ("tsconfig.json", "api.ts"):
        shutil.copy(work / name, broken / name)
    (broken / "node_modules").symlink_to(NODE_TOOLS)
    compiled = subprocess.run([node_tool("tsc"), "-p", "."], cwd=broken, capture_output=True,
                              text=True, timeout=120)
    assert compiled.returncode != 0
    unhandled = re.findall(r"error TS2345: Argument of type '\{[^']*type: \"(\w+)\"; \}' is not "
                           r"assignable to parameter of type 'never'", compiled.stdout)
    assert sorted(unhandled) == sorted(dropped.values()), compiled.stdout
