"""The HTTP front end of a running service: routes, the router's own answers, the CORS layer and
connection handling."""

from __future__ import annotations

import json
import socket
import time

import pytest

import harness
from harness import ALLOWED_ORIGINS, LOOPBACK

ORIGIN = ALLOWED_ORIGINS[0]
ACCOUNT_ROUTES = [
    "/account/register",
    "/account/register/verifyAccountOTP",
    "/account/register/verifyAccountJWT",
]
NOT_FOUND_BODY = b"404 page not found\n"


@pytest.fixture(scope="module")
def port(running_service):
    return running_service.port


def send(port, method, target, headers=None, body=None):
    return harness.request(port, method, target, headers, body)


def assert_no_cors(resp: harness.Response):
    assert resp.cors_headers() == []


def assert_origin_echoed(resp: harness.Response, origin: str):
    assert resp.header("Vary") == "Origin"
    assert resp.header("Access-Control-Allow-Origin") == origin


def stdout_after(service: harness.Service, action) -> list[str]:
    """The result of action and the lines the service printed while it ran (and shortly after)."""
    before = len(service.stdout_lines())
    result = action()
    time.sleep(0.2)
    return result, service.stdout_lines()[before:]


@pytest.mark.parametrize("path", ACCOUNT_ROUTES)
@pytest.mark.parametrize("method", ["GET", "PUT", "HEAD", "DELETE", "PATCH"])
def test_account_routes_refuse_other_methods(port, path, method):
    resp = send(port, method, path)
    assert resp.status == 405
    assert resp.body == b""
    assert resp.header("Allow") is None
    assert_no_cors(resp)


@pytest.mark.parametrize(
    "path",
    [
        "/account/registerx",
        "/account/Register",
        "/account/register/",
        "/accountx/register",
        "/account",
        "/account/register/verifyAccountotp",
        "/nowhere",
        "/test/",
    ],
)
def test_paths_without_route_are_not_found(port, path):
    resp = send(port, "POST", path, {"Content-Type": "application/json"}, b"{}")
    assert resp.status == 404
    assert resp.body == NOT_FOUND_BODY
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.header("X-Content-Type-Options") == "nosniff"
    assert_no_cors(resp)


@pytest.mark.parametrize(
    "target, location",
    [
        ("//account//register?x=1", "/account/register?x=1"),
        ("/account/./register", "/account/register"),
        ("/account/x/../register?a=b&c=d", "/account/register?a=b&c=d"),
        ("/test/.", "/test"),
        ("/account/register/.", "/account/register"),
    ],
)
@pytest.mark.parametrize("method", ["POST", "GET"])
def test_unclean_paths_are_redirected_keeping_the_query(port, target, location, method):
    resp = send(port, method, target, body=b"{}" if method == "POST" else None)
    assert resp.status == 301
    assert resp.header("Location") == location
    assert resp.body == b""
    assert_no_cors(resp)


def test_percent_encoded_letters_match_their_plain_form(port):
    assert send(port, "GET", "/t%65st").status == 200
    assert send(port, "GET", "/account/%72egister").status == 405
    assert send(port, "GET", "/%61ccount/register/verifyAccount%4FTP").status == 405


@pytest.mark.parametrize("method", ["GET", "PUT", "HEAD", "DELETE", "PATCH"])
def test_test_route_answers_other_methods_with_the_empty_answer(running_service, method):
    resp, printed = stdout_after(
        running_service, lambda: send(running_service.port, method, "/test")
    )
    assert resp.status == 200
    assert resp.body == b""
    assert resp.header("Content-Type") is None
    assert printed == []


@pytest.mark.parametrize("path", ["/account/register", "/test", "/nowhere"])
def test_options_without_origin_is_answered_by_the_cors_layer(running_service, path):
    headers = {"Access-Control-Request-Method": "POST"}
    resp, printed = stdout_after(
        running_service, lambda: send(running_service.port, "OPTIONS", path, headers)
    )
    assert resp.status == 200
    assert resp.body == b""
    assert_no_cors(resp)
    assert printed == []


# (request method, request headers or None, status, expected Allow-Headers, Allow-Methods)
PREFLIGHTS = [
    pytest.param("POST", "content-type", 200, "Content-Type", None, id="post-content-type"),
    pytest.param("PUT", "content-type", 200, "Content-Type", "PUT", id="put"),
    pytest.param("OPTIONS", None, 200, None, "OPTIONS", id="options"),
    pytest.param("GET", None, 200, None, None, id="get-no-headers"),
    pytest.param("HEAD", "", 200, None, None, id="head-empty-headers"),
    pytest.param(
        "POST",
        " x-requested-with , Content-Type,accept,ORIGIN ",
        200,
        "X-Requested-With,Content-Type",
        None,
        id="always-accepted-skipped",
    ),
    pytest.param("POST", "content-type,Content-Type", 200, "Content-Type,Content-Type", None,
                 id="repeats-kept"),
    pytest.param("POST", " , accept-language", 200, None, None, id="only-always-accepted"),
    pytest.param("post", "content-type", 405, None, None, id="lower-case-method"),
    pytest.param("DELETE", None, 405, None, None, id="method-not-allowed"),
    pytest.param("", None, 405, None, None, id="empty-method"),
    pytest.param("POST", "X-Other", 403, None, None, id="header-not-allowed"),
    pytest.param("POST", "content-type, x-other", 403, None, None, id="one-header-not-allowed"),
    pytest.param(None, "content-type", 400, None, None, id="no-request-method"),
]


@pytest.mark.parametrize("origin", ALLOWED_ORIGINS)
@pytest.mark.parametrize("request_method, request_headers, status, allow_headers, allow_methods",
                         PREFLIGHTS)
def test_preflight_from_an_allowed_origin(
    running_service, origin, request_method, request_headers, status, allow_headers, allow_methods
):
    headers = [("Origin", origin)]
    if request_method is not None:
        headers.append(("Access-Control-Request-Method", request_method))
    if request_headers is not None:
        headers.append(("Access-Control-Request-Headers", request_headers))
    resp, printed = stdout_after(
        running_service,
        lambda: send(running_service.port, "OPTIONS", "/account/register", headers),
    )
    assert resp.status == status
    assert resp.body == b""
    assert printed == []
    if status != 200:
        assert_no_cors(resp)
        return
    assert_origin_echoed(resp, origin)
    assert resp.header("Access-Control-Allow-Headers") == allow_headers
    assert resp.header("Access-Control-Allow-Methods") == allow_methods
    for never in ["Credentials", "Max-Age", "Expose-Headers"]:
        assert resp.header("Access-Control-" + never) is None


def test_preflight_to_a_path_without_route_is_still_answered(port):
    headers = {"Origin": ORIGIN, "Access-Control-Request-Method": "POST"}
    resp = send(port, "OPTIONS", "/nowhere/at/all", headers)
    assert resp.status == 200
    assert resp.body == b""
    assert_origin_echoed(resp, ORIGIN)


@pytest.mark.parametrize(
    "origin",
    [
        "https://Shop.test",
        "https://shop.test:443",
        "https://shop.test/",
        "http://shop.test",
        "http://localhost:4201",
        "HTTP://localhost:4200",
        "",
    ],
)
def test_origins_that_differ_from_an_allowed_one_get_no_cors_headers(port, origin):
    preflight = send(
        port, "OPTIONS", "/account/register",
        {"Origin": origin, "Access-Control-Request-Method": "POST"},
    )
    assert (preflight.status, preflight.body) == (200, b"")
    assert_no_cors(preflight)
    routed = send(port, "GET", "/test", {"Origin": origin})
    assert (routed.status, routed.body) == (200, b"")
    assert_no_cors(routed)
    refused = send(port, "GET", "/account/register", {"Origin": origin})
    assert refused.status == 405
    assert_no_cors(refused)


@pytest.mark.parametrize(
    "method, target, status",
    [
        ("POST", "/account/registerx", 404),
        ("GET", "/account/register", 405),
        ("GET", "//test", 301),
        ("GET", "/test", 200),
    ],
)
def test_router_answers_from_an_allowed_origin_echo_the_origin(port, method, target, status):
    for origin in ALLOWED_ORIGINS:
        resp = send(port, method, target, {"Origin": origin})
        assert resp.status == status
        assert_origin_echoed(resp, origin)
        if status == 404:
            assert resp.body == NOT_FOUND_BODY


MALFORMED_TOKEN = {
    "errors": ["Token is malformed"],
    "message": "Token is invalid",
    "type": "TokenMalformed",
}


@pytest.mark.parametrize(
    "origin, vary",
    [
        (ALLOWED_ORIGINS[0], "Origin"),
        (ALLOWED_ORIGINS[1], "Origin"),
        ("https://elsewhere.test", None),
        (None, None),
    ],
)
def test_test_route_post_answers_a_malformed_token_in_json(running_service, origin, vary):
    headers = {"Content-Type": "application/json"}
    if origin is not None:
        headers["Origin"] = origin
    resp, printed = stdout_after(
        running_service, lambda: send(running_service.port, "POST", "/test", headers, b"{}")
    )
    assert resp.status == 400
    assert resp.header("Content-Type") == "application/json"
    assert resp.body.endswith(b"\n")
    assert json.loads(resp.body) == MALFORMED_TOKEN
    assert resp.body == json.dumps(MALFORMED_TOKEN, separators=(",", ":")).encode() + b"\n"
    assert resp.header("Access-Control-Allow-Origin") == "*"
    assert resp.header("Vary") == vary
    assert len(printed) == 2, printed
    assert printed[0].startswith("Internal log: Error decrypt token fail token is malformed: ")
    assert printed[1] == "hello"


def test_keep_alive_serves_requests_one_after_another_on_one_connection(port):
    client = harness.Client(port)
    try:
        first = client.request("GET", "/test", {"Origin": ORIGIN})
        second = client.request("POST", "/account/registerx", body=b"{}")
        third = client.request("GET", "/account/register")
        assert [first.status, second.status, third.status] == [200, 404, 405]
        assert second.body == NOT_FOUND_BODY
        assert first.local_port == second.local_port == third.local_port
    finally:
        client.close()


def test_an_idle_connection_does_not_hold_up_others(port):
    idle = socket.create_connection((LOOPBACK, port), timeout=10)
    partial = socket.create_connection((LOOPBACK, port), timeout=10)
    try:
        partial.sendall(b"GET /account/register HTTP/1.1\r\nHost: x\r\n")
        time.sleep(0.2)
        assert send(port, "GET", "/test").status == 200
        partial.sendall(b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = partial.recv(4096)
            assert chunk, answer
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 405 ")
    finally:
        idle.close()
        partial.close()


def test_http_1_0_client_is_served(port):
    with socket.create_connection((LOOPBACK, port), timeout=10) as conn:
        conn.sendall(b"GET /test HTTP/1.0\r\n\r\n")
        answer = b""
        while chunk := conn.recv(4096):
            answer += chunk
    status_line = answer.split(b"\r\n", 1)[0]
    assert status_line.split(b" ")[1] == b"200", answer
