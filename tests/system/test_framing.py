"""Request framing as strict as the common servers read it, against the release binary: a
repeated Host field, an HTTP/1.1 request without one and HTTP/1.1 codings other than one
"chunked" are refused before the body is read, and on HTTP/1.0 Transfer-Encoding frames
nothing."""

from __future__ import annotations

import socket
from dataclasses import dataclass

import pytest

from harness import LOOPBACK

NOT_FOUND = b"404 page not found\n"
MISSING_HOST = b"400 Bad Request: missing required Host header"
BAD_REQUEST = b"400 Bad Request"
UNSUPPORTED = b"Unsupported transfer encoding"


@pytest.fixture(scope="module")
def port(running_service):
    return running_service.port


@dataclass
class Answer:
    status_line: bytes
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        assert len(values) <= 1, f"{name} repeated: {values}"
        return values[0] if values else None


def exchange(port: int, raw: bytes) -> tuple[list[Answer], bytes]:
    """Sends the bytes and reads until the server closes the connection: the answers, each
    framed by its Content-Length, and any bytes left after them."""
    with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
        sock.sendall(raw)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    answers = []
    while b"\r\n\r\n" in data:
        head, data = data.split(b"\r\n\r\n", 1)
        status_line, *lines = head.split(b"\r\n")
        headers = [tuple(part.strip() for part in line.decode().split(":", 1)) for line in lines]
        answer = Answer(status_line, headers, b"")
        length = int(answer.header("Content-Length"))
        answer.body, data = data[:length], data[length:]
        answers.append(answer)
    return answers, data


def post(version: str, fields: str, body: bytes = b"") -> bytes:
    return f"POST /nowhere HTTP/{version}\r\n{fields}\r\n".encode() + body


@pytest.mark.parametrize(
    "raw, status_line, body",
    [
        (b"GET /nowhere HTTP/1.1\r\n\r\n", b"HTTP/1.1 " + MISSING_HOST, MISSING_HOST),
        (
            b"GET /nowhere HTTP/1.1\r\nUser-Agent: x\r\nConnection: keep-alive\r\n\r\n",
            b"HTTP/1.1 " + MISSING_HOST,
            MISSING_HOST,
        ),
        (post("1.1", "Host: a\r\nHost: a\r\n"), b"HTTP/1.1 400 Bad Request", BAD_REQUEST),
        (post("1.1", "Host: a\r\nHost: b\r\n"), b"HTTP/1.1 400 Bad Request", BAD_REQUEST),
        (post("1.0", "Host: a\r\nHost: a\r\n"), b"HTTP/1.1 400 Bad Request", BAD_REQUEST),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding: chunked, identity\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding: xchunked\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nTransfer-Encoding:\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nContent-Length: 2\r\nTransfer-Encoding: identity\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Transfer-Encoding: gzip\r\n"),
            b"HTTP/1.1 501 Not Implemented",
            UNSUPPORTED,
        ),
        (
            post("1.1", "Host: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n"),
            b"HTTP/1.1 400 Bad Request",
            BAD_REQUEST,
        ),
    ],
    ids=[
        "no-host",
        "no-host-among-other-fields",
        "two-hosts",
        "two-different-hosts",
        "two-hosts-http-1.0",
        "chunked-identity",
        "xchunked",
        "two-chunked-fields",
        "gzip-field-then-chunked-field",
        "gzip-chunked",
        "empty-coding",
        "length-then-identity",
        "coding-before-the-missing-host",
        "length-and-chunked",
    ],
)
def test_an_unsoundly_framed_request_is_refused_and_the_connection_closed(
    port, raw, status_line, body
):
    answers, rest = exchange(port, raw)
    assert len(answers) == 1, answers
    answer = answers[0]
    assert answer.status_line == status_line
    assert sorted(name for name, _ in answer.headers) == [
        "Connection",
        "Content-Length",
        "Content-Type",
        "Date",
    ]
    assert answer.header("Content-Type") == "text/plain; charset=utf-8"
    assert answer.header("Connection") == "close"
    assert answer.body == body
    assert rest == b""


@pytest.mark.parametrize(
    "raw",
    [
        post("1.0", "Transfer-Encoding: chunked\r\n"),
        post("1.0", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", b"abc"),
        post("1.0", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", b"abc"),
        post("1.0", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
        post("1.0", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n", b"abc"),
        post("1.0", "Host: a\r\nTransfer-Encoding: xchunked\r\n"),
    ],
    ids=[
        "chunked",
        "chunked-then-length",
        "length-then-chunked",
        "two-codings",
        "codings-and-length",
        "unknown-coding",
    ],
)
def test_on_http_1_0_transfer_encoding_frames_nothing(port, raw):
    # Kept alive, and followed by a second request: its answer shows where the first one's body
    # was taken to end.
    first = raw.replace(b"\r\n", b"\r\nConnection: keep-alive\r\n", 1)
    answers, rest = exchange(port, first + b"GET /nowhere HTTP/1.0\r\n\r\n")
    assert [a.status_line for a in answers] == [b"HTTP/1.0 404 Not Found"] * 2, answers
    assert [a.body for a in answers] == [NOT_FOUND] * 2
    assert [a.header("Connection") for a in answers] == ["keep-alive", None]
    assert rest == b""


@pytest.mark.parametrize(
    "raw",
    [
        b"GET /nowhere HTTP/1.0\r\n\r\n",
        b"GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        b"GET /nowhere HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n",
        post("1.1", "Host: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n", b"0\r\n\r\n"),
        post("1.1", "Host: a\r\nTransfer-Encoding: CHUNKED\r\nConnection: close\r\n", b"0\r\n\r\n"),
    ],
    ids=["http-1.0-without-host", "one-host", "empty-host", "chunked", "chunked-upper-case"],
)
def test_soundly_framed_requests_are_served(port, raw):
    answers, rest = exchange(port, raw)
    assert len(answers) == 1, answers
    assert answers[0].status_line.endswith(b" 404 Not Found")
    assert answers[0].body == NOT_FOUND
    assert rest == b""
