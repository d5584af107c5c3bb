"""The page that scripts/docs writes, opened in headless Chromium (Debian's package) from the
file system, in a network namespace of its own that has no interface up, and with every host
name resolving to nothing: it must show every operation of both documents and every refusal of
every answer, and ask for nothing but what the page itself holds. A screenshot of each
document's view is kept in build/api-docs/screenshots/ for a person to look at."""

from __future__ import annotations

import html.parser
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
PAGE = REPO / "build" / "api-docs" / "index.html"
SCREENSHOTS = PAGE.parent / "screenshots"
DOCUMENTS = {"client": REPO / "api" / "openapi.yaml",
             "management": REPO / "api" / "management.yaml"}
# Schemes of what the page may load: itself, and what its scripts make inside it.
LOCAL_SCHEMES = ("file:", "data:", "blob:")
# Time for Redoc to render the largest document in a slow, loaded browser.
RENDER_BUDGET_MS = 20000


@pytest.fixture(scope="module")
def page() -> Path:
    written = subprocess.run([str(REPO / "scripts" / "docs")], capture_output=True, text=True,
                             timeout=300)
    assert written.returncode == 0, written.stdout + written.stderr
    assert "warning" not in (written.stdout + written.stderr).lower(), written.stderr
    return PAGE


def chromium(profile: Path, *arguments: str) -> subprocess.CompletedProcess:
    """Headless Chromium with no network: a new network namespace, and no name resolves."""
    browser = shutil.which("chromium")
    assert browser, "Debian's chromium package is missing (scripts/test docs installs it)"
    options = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--host-resolver-rules=MAP * ~NOTFOUND",
               f"--virtual-time-budget={RENDER_BUDGET_MS}"]
    if os.geteuid() == 0:
        options.append("--no-sandbox")
    ran = subprocess.run(["unshare", "--net", "--", browser, *options, *arguments],
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    return ran


class RenderedText(html.parser.HTMLParser):
    """The text that a reader sees (no script or style), and the choices of each <select>."""

    def __init__(self) -> None:
        super().__init__()
        self.hidden = 0
        self.parts: list[str] = []
        self.selects: list[list[str]] = []

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.hidden += 1
        elif tag == "select":
            self.selects.append([])
        elif tag == "option" and self.selects:
            self.selects[-1].append(dict(attrs).get("value", ""))

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data)

    @property
    def text(self) -> str:
        return " ".join(" ".join(self.parts).split())


def page_requests(net_log: Path) -> list[str]:
    """The URLs that the page asked for; the browser's own requests name no origin."""
    log = json.loads(net_log.read_text())
    start = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    return [event["params"]["url"] for event in log["events"]
            if event["type"] == start and "url" in event.get("params", {})
            and event["params"].get("initiator") != "not an origin"]


def expected_content(document: dict) -> tuple[list[str], list[list[str]], list[str]]:
    """What the page must show: each operation's summary; for each answer whose refusals a
    discriminator names, the choice of them; for an answer of one refusal, its "type"."""
    summaries, choices, single = [], [], []
    for item in document["paths"].values():
        for operation in item.values():
            if not isinstance(operation, dict) or "responses" not in operation:
                continue
            summaries.append(operation["summary"])
            for answer in operation["responses"].values():
                answer = resolve(document, answer)
                schema = answer.get("content", {}).get("application/json", {}).get("schema")
                if schema is None:
                    continue
                if "discriminator" in schema:
                    choices.append(sorted(schema["discriminator"]["mapping"]))
                elif "$ref" in schema:
                    kind = resolve(document, schema)["properties"]["type"]["enum"]
                    single.extend(kind)
    return summaries, choices, single


def resolve(document: dict, node: dict) -> dict:
    """The object that a local "$ref" names, or the node itself."""
    while "$ref" in node:
        target = document
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        node = target
    return node


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_the_page_shows_everything_with_the_network_off(page, tmp_path, name):
    url = f"{page.as_uri()}?document={name}"
    net_log = tmp_path / "net.json"
    dumped = chromium(tmp_path / "profile", f"--log-net-log={net_log}", "--dump-dom", url)
    rendered = RenderedText()
    rendered.feed(dumped.stdout)

    document = yaml.safe_load(DOCUMENTS[name].read_text())
    summaries, choices, single = expected_content(document)
    assert summaries, name
    missing = [s for s in summaries if s not in rendered.text]
    assert not missing, f"operations not shown: {missing}"
    shown_choices = [sorted(options) for options in rendered.selects]
    missing = [c for c in choices if c not in shown_choices]
    assert not missing, f"refusals not offered: {missing}; the page offers {shown_choices}"
    missing = [kind for kind in single if f'Value: "{kind}"' not in rendered.text]
    assert not missing, f"refusals not shown: {missing}"

    fetched = [url for url in page_requests(net_log) if not url.startswith(LOCAL_SCHEMES)]
    assert fetched == [], f"the page asked for {fetched}"

    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    screenshot = SCREENSHOTS / f"{name}.png"
    chromium(tmp_path / "screenshot-profile", f"--screenshot={screenshot}",
             "--window-size=1400,4000", url)
    assert screenshot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
