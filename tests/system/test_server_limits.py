"""What one client may hold of the server: read buffers, time limits, the connection cap and the
slots per client, against the release binary and real stores."""

from __future__ import annotations

import json
import re
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
import verification as v
from harness import LOOPBACK, base_env

REGISTER = "/account/register"
REGISTER_HEADERS = {"Content-Type": "application/json", "Origin": harness.ALLOWED_ORIGINS[0]}
WAIT_MIN, WAIT_MAX = 19, 30  # seconds: bounds for answers that come after the 20-second wait
MEMORY_GROWTH_LIMIT = 32 * 1024 * 1024
CHUNKED = (
    b"POST /account/register HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
)
ENDLESS = 64 * 1024 * 1024  # bytes a hostile client offers before the server stops it


def resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def connect(port: int, timeout: float = 10) -> socket.socket:
    return socket.create_connection((LOOPBACK, port), timeout=timeout)


def offer(sock: socket.socket, head: bytes, filler: bytes, total: int) -> int:
    """Sends head, then filler again and again up to total bytes or until the server stops
    taking them; the number of bytes it took."""
    sent = 0
    try:
        sock.sendall(head)
        while sent < total:
            sock.sendall(filler)
            sent += len(filler)
    except OSError:
        pass
    return sent


def read_until_closed(sock: socket.socket, timeout: float = 10) -> bytes:
    """Everything the server sends until it closes the connection, however it closes it."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def status_of(answer: bytes) -> int | None:
    if not answer.startswith(b"HTTP/1."):
        return None
    return int(answer.split(b" ", 2)[1])


# --- read buffer and size limits ------------------------------------------------------------


def endless_chunk_extension(port):
    sock = connect(port)
    offer(sock, CHUNKED + b"1;", b"a" * 65536, ENDLESS)
    return sock, (None, 413)


def endless_trailer(port):
    sock = connect(port)
    offer(sock, CHUNKED + b"1\r\nx\r\n0\r\nX-Trailer: ", b"a" * 65536, ENDLESS)
    return sock, (None, 413)


def oversized_header(port):
    sock = connect(port)
    offer(sock, b"GET / HTTP/1.1\r\nHost: test\r\nX-Big: ", b"a" * 65536, ENDLESS)
    return sock, (None, 431)


def oversized_body(port):
    sock = connect(port)
    size = 8 * 1024 * 1024
    head = f"POST {REGISTER} HTTP/1.1\r\nHost: test\r\nContent-Length: {size}\r\n\r\n".encode()
    offer(sock, head, b"{" * 65536, size)
    return sock, (None, 413)


def oversized_link_token(port):
    # A signed token of about 660 KiB: refused as malformed before it is decoded.
    account = v.new_account()
    claims = {"email": account.email, "iat": account.iat, "pad": "x" * (371 * 1024)}
    body = json.dumps({"jwt": v.wrap(v.token(claims, account.uuid)), "uuid": account.uuid})
    head = (
        f"POST {v.LINK_PATH} HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
        f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode()
    sock = connect(port)
    sock.sendall(head + body.encode())
    return sock, (400,)


LIMIT_CASES = [
    pytest.param(endless_chunk_extension, id="endless-chunk-extension"),
    pytest.param(endless_trailer, id="endless-trailer"),
    pytest.param(oversized_header, id="oversized-header"),
    pytest.param(oversized_body, id="oversized-body"),
    pytest.param(oversized_link_token, id="oversized-link-token"),
]


@pytest.fixture(scope="module")
def limits_service(stores):
    service = harness.Service("", base_env(stores))
    service.wait_ready()
    yield service
    service.stop()


def refusal(make, port):
    """The status the server answered (None: it closed without one) and the allowed ones."""
    sock, allowed = make(port)
    with sock:
        return status_of(read_until_closed(sock)), allowed


@pytest.mark.parametrize("make", LIMIT_CASES)
def test_a_hostile_request_is_refused_or_closed(limits_service, make):
    status, allowed = refusal(make, limits_service.port)
    assert status in allowed


def test_the_hostile_requests_leave_memory_bounded(limits_service):
    before = resident_bytes(limits_service.pid)
    for case in LIMIT_CASES:
        (make,) = case.values
        # Several at once, as a hostile client would send them; each connection ends.
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda _: refusal(make, limits_service.port), range(8)))
    grown = resident_bytes(limits_service.pid) - before
    if not harness.sanitized(limits_service.pid):  # its allocator holds freed memory in quarantine
        assert grown < MEMORY_GROWTH_LIMIT, grown
    assert harness.request(limits_service.port, "GET", "/nowhere").status == 404


# --- time limits ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def short_limits(stores):
    service = harness.Service(
        "",
        base_env(
            stores,
            HTTP_HEADER_TIMEOUT="1s",
            HTTP_BODY_TIMEOUT="1s",
            HTTP_IDLE_TIMEOUT="1s",
            HTTP_WRITE_TIMEOUT="1s",
        ),
    )
    service.wait_ready()
    yield service
    service.stop()


@pytest.mark.parametrize(
    "head, trickle",
    [
        (b"GET /nowhere HTTP/1.1\r\n", b"X-Slow: 1\r\n"),
        (b"POST /account/register HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n", b"{"),
    ],
    ids=["header", "body"],
)
def test_a_trickled_request_gets_408_and_a_close(short_limits, head, trickle):
    sock = connect(short_limits.port)
    began = time.monotonic()
    sock.sendall(head)
    stop = threading.Event()

    def dribble():
        try:
            while not stop.wait(0.3):
                sock.sendall(trickle)
        except OSError:
            pass

    dribbler = threading.Thread(target=dribble)
    dribbler.start()
    try:
        answer = read_until_closed(sock)
    finally:
        stop.set()
        dribbler.join()
        sock.close()
    elapsed = time.monotonic() - began
    assert status_of(answer) == 408, answer
    assert b"\r\nConnection: close\r\n" in answer
    assert 0.9 <= elapsed < 5, elapsed


def test_an_idle_connection_is_closed(short_limits):
    sock = connect(short_limits.port)
    sock.sendall(b"GET /nowhere HTTP/1.1\r\nHost: test\r\n\r\n")
    began = time.monotonic()
    answer = read_until_closed(sock)
    elapsed = time.monotonic() - began
    sock.close()
    assert status_of(answer) == 404
    assert 0.9 <= elapsed < 5, elapsed


@pytest.fixture(scope="module")
def header_limit(stores):
    service = harness.Service(
        "", base_env(stores, HTTP_HEADER_TIMEOUT="1s", HTTP_IDLE_TIMEOUT="10s")
    )
    service.wait_ready()
    yield service
    service.stop()


def test_a_connection_that_sends_nothing_is_closed_after_the_header_limit(header_limit):
    sock = connect(header_limit.port)
    began = time.monotonic()
    answer = read_until_closed(sock)
    elapsed = time.monotonic() - began
    sock.close()
    assert answer == b""
    assert 0.9 <= elapsed < 5, elapsed


def test_the_first_header_limit_counts_from_the_accept(header_limit):
    sock = connect(header_limit.port)
    began = time.monotonic()
    time.sleep(0.9)
    sock.sendall(b"GET /nowhere HTTP/1.1\r\n")
    answer = read_until_closed(sock)
    elapsed = time.monotonic() - began
    sock.close()
    assert status_of(answer) == 408, answer
    # Counted from the first byte, the limit would pass 1.9 s after the accept.
    assert 0.9 <= elapsed < 1.8, elapsed


def test_a_kept_alive_connection_has_the_idle_limit_after_its_answer(header_limit):
    client = harness.Client(header_limit.port)
    try:
        assert client.request("GET", "/nowhere").status == 404
        time.sleep(2.5)
        assert client.request("GET", "/nowhere").status == 404
    finally:
        client.close()


def test_the_registration_wait_is_handling_time_not_writing_time(short_limits):
    began = time.monotonic()
    resp = harness.request(
        short_limits.port,
        "POST",
        REGISTER,
        REGISTER_HEADERS,
        harness.valid_registration(),
        timeout=60,
    )
    elapsed = time.monotonic() - began
    assert resp.status == 200, resp.body
    assert WAIT_MIN <= elapsed < WAIT_MAX, elapsed


# --- connection cap -------------------------------------------------------------------------


def test_at_the_cap_a_passcode_request_waits_for_a_free_connection(stores, start_service):
    service = start_service("", base_env(stores, HTTP_MAX_CONNECTIONS="50"))
    service.wait_ready()
    account = v.pending(stores)
    v.write_record(stores, account.email, v.record_text(account.email, 7))
    body = json.dumps(
        {"otp": v.hotp(account.uuid, account.email, 7), "email": account.email,
         "uuid": account.uuid}
    ).encode()

    first = [connect(service.port) for _ in range(50)]
    time.sleep(0.5)  # all fifty accepted; the clients below wait in the listen backlog
    waiting = connect(service.port)
    waiting.sendall(
        f"POST {v.OTP_PATH} HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
        f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    )
    behind = [connect(service.port) for _ in range(50)]
    try:
        waiting.settimeout(1)
        with pytest.raises(socket.timeout):
            waiting.recv(1)
        first.pop().close()
        answer = read_until_closed(waiting)
        assert status_of(answer) == 200, answer
        assert answer.endswith(v.SUCCESS), answer
        assert len(v.users(stores, account.email)) == 1
    finally:
        for sock in first + behind + [waiting]:
            sock.close()
    assert harness.request(service.port, "GET", "/nowhere").status == 404


# --- connection slots per client -----------------------------------------------------------

REFUSED_PER_CLIENT = re.compile(
    r'^account_http_connections_refused_total\{reason="per_client"\} (\S+)$', re.MULTILINE
)


def refused_per_client(management_port: int) -> float:
    resp = harness.request(management_port, "GET", "/metrics", timeout=10)
    assert resp.status == 200
    match = REFUSED_PER_CLIENT.search(resp.body.decode())
    assert match, resp.body
    return float(match.group(1))


def closed_at_once(sock: socket.socket) -> bool:
    began = time.monotonic()
    answer = read_until_closed(sock, timeout=5)
    return answer == b"" and time.monotonic() - began < 2


@pytest.mark.parametrize(
    "settings, capped",
    [
        ({"HTTP_MAX_CONNECTIONS_PER_CLIENT": "3"}, True),
        ({"HTTP_MAX_CONNECTIONS_PER_CLIENT": "3", "TRUSTED_PROXIES": "10.0.0.0/8, 127.0.0.1/32"},
         False),
        ({"HTTP_MAX_CONNECTIONS_PER_CLIENT": "0"}, False),
    ],
    ids=["capped", "trusted-proxy", "no-cap"],
)
def test_a_client_at_its_cap_has_its_next_connection_closed_at_once(
    stores, start_service, settings, capped
):
    management = harness.free_port()
    service = start_service(
        "", base_env(stores, MANAGEMENT_ADDR=f"{LOOPBACK}:{management}", **settings)
    )
    service.wait_ready()
    clients = [harness.Client(service.port, timeout=10) for _ in range(3)]
    try:
        for client in clients:
            assert client.request("GET", "/nowhere").status == 404
        with connect(service.port) as fourth:
            if capped:
                assert closed_at_once(fourth)
            else:
                fourth.sendall(b"GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                assert status_of(read_until_closed(fourth)) == 404
        for client in clients:
            assert client.request("GET", "/nowhere").status == 404
        assert refused_per_client(management) == (1 if capped else 0)
    finally:
        for client in clients:
            client.close()
    if capped:
        # The slots of connections that ended are free again.
        deadline = time.monotonic() + 5
        while True:
            with connect(service.port) as again:
                again.sendall(b"GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                if status_of(read_until_closed(again)) == 404:
                    break
            assert time.monotonic() < deadline
            time.sleep(0.1)


@pytest.mark.parametrize(
    "name, value, reason",
    [
        ("HTTP_HEADER_TIMEOUT", "ten", 'invalid duration "ten"'),
        ("HTTP_IDLE_TIMEOUT", "5 s", 'unknown unit " s" in duration "5 s"'),
        ("SHUTDOWN_TIMEOUT", "1x", 'unknown unit "x" in duration "1x"'),
        ("HTTP_MAX_CONNECTIONS", "-1", '"-1" is not a positive decimal integer'),
        ("ACCT_IO_THREADS", "0", '"0" is not a positive decimal integer'),
        (
            "HTTP_MAX_CONNECTIONS_PER_CLIENT",
            "-1",
            '"-1" is not a non-negative decimal integer',
        ),
        ("TRUSTED_PROXIES", "10.0.0.0/33", '"10.0.0.0/33" is not an IP address or CIDR range'),
        ("TRUSTED_PROXIES", "10.0.0.0/8,", 'empty entry in "10.0.0.0/8,"'),
        ("PASSCODE_MAX_FAILURES", "-1", '"-1" is not a non-negative decimal integer'),
        ("PASSCODE_MAX_FAILURES", "ten", '"ten" is not a non-negative decimal integer'),
        ("PASSCODE_FAILURE_WINDOW", "0", '"0" is not a duration of at least a millisecond'),
        ("PASSCODE_FAILURE_WINDOW", "1d", 'unknown unit "d" in duration "1d"'),
    ],
)
def test_an_invalid_setting_ends_start_up(stores, start_service, name, value, reason):
    service = start_service("", base_env(stores, **{name: value}))
    assert service.wait_exit(20) == 1, service.describe()
    assert harness.logger_line(f"{name}: {re.escape(reason)}").match(service.stderr_lines()[-1])
