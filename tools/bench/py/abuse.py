"""Abusive clients against the service's defences, each attack for a bounded time with other
customers beside it on other loopback addresses:

1. abandoned registrations: 64 connections from one client, each sending a repeat registration
   of one pending address and closing at once, for 10 s, then 20 s of observation;
2. registrations of new addresses from one client on 64 senders for 10 s, once with the
   recommended client limit and once without any, which leaves the hashing queue alone;
3. silent connections: one client opening connections that never send a byte, as many as it
   can for 15 s.

The attacker is 127.0.0.1 and the other customers come from 127.0.0.2 and further loopback
addresses, so that the service tells them apart as it would tell apart clients on a network.
What the service did is read from its metrics on the management listener and set beside what
the load generators saw."""

from __future__ import annotations

import json
import math
import statistics
import subprocess
import threading
import time
import uuid
from pathlib import Path

from context import Run
from passcode import wrong_passcode_check
from processes import pinned
from registration import PASSWORD, body, new_registration, preusers, unique
from servers import Server, service_series, start_service

ATTACKER = "127.0.0.1"
FRESH_CLIENT = "127.0.0.2"
# Other customers, one address each, so that no client limit lumps them together.
PASSCODE_CUSTOMERS = [f"127.0.0.{i}" for i in range(2, 102)]
REGISTERING_CUSTOMERS = [f"127.0.1.{i}" for i in range(1, 21)]
CONNECTIONS = 64
FLOOD_SECONDS = 10
OBSERVE_SECONDS = 20
IDLE_SECONDS = 15
# The default header limit is 10 s, so every silent connection is closed well within this.
IDLE_LINGER_SECONDS = 15
PROBE_INTERVAL_S = 0.1
CUSTOMER_REGISTRATION_INTERVAL_S = 0.5
SAMPLE_INTERVAL_S = 0.25
# The README's recommended value.
RECOMMENDED_REGISTER_LIMIT = "10/1m"
# A request that has no answer within this is taken as accepted (an accepted registration waits
# 20 s, every refusal comes at once): the flooding client keeps its connection for the answer
# and goes on with a new one.
FLOOD_PATIENCE = "100ms"

REGISTER_ROUTE = 'route="/account/register"'
OPEN = "account_http_connections_open"
PER_CLIENT_REFUSALS = 'account_http_connections_refused_total{reason="per_client"}'
HASHES = "account_bcrypt_duration_seconds_count"


def labels_of(series: str) -> dict[str, str]:
    """The labels of a series as the exposition writes it: `name{a="x",b="y"}`."""
    inside = series.partition("{")[2].rstrip("}")
    pairs = (pair.partition("=") for pair in inside.split(",") if pair)
    return {key: value.strip('"') for key, _, value in pairs}


def labelled(samples: dict[str, float], name: str, labels: tuple[str, ...],
             where: str) -> dict[str, float]:
    """The samples of one metric summed by the values of the given labels (joined by a space),
    among the series that hold `where`."""
    found: dict[str, float] = {}
    for series, value in samples.items():
        if not series.startswith(name + "{") or where not in series:
            continue
        key = " ".join(labels_of(series).get(label, "") for label in labels)
        found[key] = found.get(key, 0.0) + value
    return found


def listen_overflows() -> int:
    """The kernel's count of handshakes that found a listen queue full (TcpExt ListenOverflows),
    for the whole machine; the client retries a dropped one."""
    lines = [line.split() for line in open("/proc/net/netstat") if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])


class Observation(threading.Thread):
    """The service's metrics over one attack: read before it, every 250 ms during it (timed from
    its start) and after it, and the machine's listen queue overflows meanwhile."""

    def __init__(self, service: Server) -> None:
        super().__init__(daemon=True)
        self.service = service
        self.before = service_series(service)
        self.after: dict[str, float] = {}
        self.overflows = listen_overflows()
        self.samples: list[tuple[float, dict[str, float]]] = []
        self._done = threading.Event()
        self.start_at = time.monotonic()
        self.start()

    def run(self) -> None:
        while not self._done.is_set():
            taken = time.monotonic()
            self.samples.append((taken - self.start_at, service_series(self.service)))
            self._done.wait(max(0.0, SAMPLE_INTERVAL_S - (time.monotonic() - taken)))

    def finish(self) -> None:
        self._done.set()
        self.join()
        self.after = service_series(self.service)
        self.overflows = listen_overflows() - self.overflows

    def grown(self, name: str, *labels: str, where: str = "") -> dict[str, int]:
        """How much a counter grew, by the values of the given labels; only those that did."""
        after = labelled(self.after, name, labels, where)
        before = labelled(self.before, name, labels, where)
        return {k: int(v - before.get(k, 0.0)) for k, v in after.items()
                if v - before.get(k, 0.0)}

    def increase(self, series: str) -> int:
        return int(self.after.get(series, 0.0) - self.before.get(series, 0.0))

    def series(self, name: str) -> list[tuple[float, float]]:
        return [(t, values.get(name, 0.0)) for t, values in self.samples]

    def largest_each_second(self, name: str) -> list[int]:
        """The largest sample of a gauge within each whole second, up to the last sample."""
        out: list[int] = []
        for t, value in self.series(name):
            second = int(t)
            out.extend([0] * (second + 1 - len(out)))
            out[second] = max(out[second], int(value))
        return out


class Tool:
    """One load generator run in the background on the client CPUs; result() waits for its JSON.
    `started` is when it was started, in seconds from the observation's start."""

    def __init__(self, run: Run, work: Path, seen: Observation, name: str,
                 args: list[str]) -> None:
        self.out = work / f"{name}.json"
        self.err = work / f"{name}.stderr"
        self.started = time.monotonic() - seen.start_at
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(
                pinned(run.settings.client_cpus, [str(run.tool("loadgen")), *args]),
                stdout=out, stderr=err)

    def result(self) -> dict:
        if self.process.wait() != 0:
            raise RuntimeError(f"{self.process.args} failed:\n{self.err.read_text()}")
        return json.loads(self.out.read_text())


def probe(run: Run, work: Path, seen: Observation, name: str, sources: list[str],
          seconds: float, interval: float, method: str = "GET", path: str = "/nowhere",
          bodies: Path | None = None) -> Tool:
    """Other customers: one request every interval, each on a fresh connection."""
    args = ["probe", "-addr", seen.service.addr, "-sources", ",".join(sources),
            "-interval", f"{interval}s", "-duration", f"{seconds}s", "-method", method,
            "-path", path]
    if bodies is not None:
        args += ["-bodies", str(bodies), "-header", "Content-Type: application/json"]
    return Tool(run, work, seen, name, args)


def time_figures(times: list[float]) -> dict:
    """The median, p99 (nearest rank) and largest of times in milliseconds."""
    times = sorted(times)
    return {"median_ms": statistics.median(times),
            "p99_ms": times[math.ceil(0.99 * len(times)) - 1], "max_ms": times[-1]}


def latency(tool: Tool, probes: list[dict], since: float = float("-inf"),
            until: float = float("inf")) -> dict:
    """The probes due within [since, until) (seconds from the observation's start): their times
    in milliseconds, in all and by the kind of their answers."""
    chosen = [p for p in probes if since <= tool.started + p["sent_s"] < until]
    if not chosen:
        return {"count": 0, "kinds": {}}
    by_kind: dict[str, list[float]] = {}
    for p in chosen:
        by_kind.setdefault(p["kind"], []).append(p["s"] * 1000)
    return {"count": len(chosen), **time_figures([p["s"] * 1000 for p in chosen]),
            "kinds": {kind: {"count": len(times), **time_figures(times)}
                      for kind, times in sorted(by_kind.items())}}


def latency_text(figures: dict) -> str:
    if not figures["count"]:
        return "none sent"
    kinds = figures["kinds"]
    text = (f"{figures['median_ms']:,.1f} / {figures['p99_ms']:,.1f} / "
            f"{figures['max_ms']:,.1f} ms")
    if len(kinds) == 1:
        [(kind, k)] = kinds.items()
        return f"{text} ({kind} {k['count']})"
    return text + "; " + "; ".join(
        f"{kind} {k['count']}: {k['median_ms']:,.1f} / {k['p99_ms']:,.1f} / "
        f"{k['max_ms']:,.1f} ms" for kind, k in kinds.items())


def kinds_text(kinds: dict[str, dict]) -> str:
    return "; ".join(f"{kind} {k['count']:,} (p50 {k['p50_ms']:,.1f} ms, max {k['max_ms']:,.0f} "
                     f"ms)" for kind, k in sorted(kinds.items()))


def agreement(pairs: list[tuple[str, int, str, int]]) -> list[str]:
    """What the load generators saw beside what the service reports, as "a = b" or "a != b"."""
    return [f"{left} {a:,} {'=' if a == b else '!='} {right} {b:,}" for left, a, right, b in pairs]


def answered_with(kinds: dict[str, dict], *statuses: str) -> int:
    return sum(k["count"] for kind, k in kinds.items() if kind.split()[0] in statuses)


def table(title: str, rows: list[tuple[str, object]]) -> None:
    print(f"   {title}")
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"     {label:<{width}}  {value}")


def abandoned_registrations(run: Run) -> dict:
    s = run.settings
    stores = run.stores
    stores.fresh_database()
    work = run.directory("abuse-abandoned")
    pending = new_registration("drop")
    with stores.client() as client:
        client["Pelmora-shop"]["preusers"].insert_many(preusers([pending]))
    body_file = work / "body"
    body_file.write_text(body(dict(pending, uuid=str(uuid.uuid4()))))
    service = start_service(s.binary, stores, work, run.children, s.server_cpus,
                            management=True)

    seen = Observation(service)
    fresh = probe(run, work, seen, "fresh-client", [FRESH_CLIENT],
                  FLOOD_SECONDS + OBSERVE_SECONDS, PROBE_INTERVAL_S)
    attack = Tool(run, work, seen, "dropped", [
        "dropped", "-addr", service.addr, "-source", ATTACKER, "-body", str(body_file),
        "-connections", str(CONNECTIONS), "-duration", f"{FLOOD_SECONDS}s"])
    flood = attack.result()
    probes = fresh.result()["probes"]
    seen.finish()
    with stores.client() as client:
        [stored] = client["Pelmora-shop"]["preusers"].find({"email": pending["email"]})

    flood_end = attack.started + flood["seconds"]
    # The fresh client's probe may hold a connection of its own at a sample.
    idle_at = next((t for t, v in seen.series(OPEN) if t >= flood_end and v <= 1), None)
    requests = seen.grown("account_http_requests_total", "status", where=REGISTER_ROUTE)
    hashes = seen.increase(HASHES)
    figures = {
        "connections": CONNECTIONS,
        "flood_s": flood["seconds"],
        "sent": flood["sent"],
        "sent_per_s": flood["rate"],
        "sent_each_second": flood["per_second"],
        "send_failures": flood["errors"],
        "service_requests_by_status": requests,
        "service_requests": sum(requests.values()),
        "refused_per_client": seen.increase(PER_CLIENT_REFUSALS),
        "listen_overflows_machine": seen.overflows,
        "outcomes": seen.grown("account_registrations_total", "outcome"),
        "hashes": hashes,
        "preuser_writes": stored["verify_sent_count"] - 1,
        "open_connections_each_second": seen.largest_each_second(OPEN),
        "open_connections_max": int(max(v for _, v in seen.series(OPEN))),
        "waiting_max": int(max(v for _, v in seen.series("account_registrations_waiting"))),
        "idle_after_flood_s": None if idle_at is None else idle_at - flood_end,
        "fresh_client_during_flood": latency(fresh, probes, until=flood_end),
        "fresh_client_after_flood": latency(fresh, probes, since=flood_end),
    }
    figures["checks"] = agreement([
        ("sent", flood["sent"], "read + refused per client",
         figures["service_requests"] + figures["refused_per_client"]),
        ("read", figures["service_requests"], "outcomes", sum(figures["outcomes"].values())),
    ])
    table(f"1. abandoned registrations: {CONNECTIONS} connections from {ATTACKER}, each sending "
          f"a repeat registration of one pending address and closing at once, {FLOOD_SECONDS} s "
          f"and {OBSERVE_SECONDS} s of observation (times: median / p99 / max)", [
              ("sent", f"{flood['sent']:,} in {flood['seconds']:.1f} s = {flood['rate']:,.0f}/s "
                       f"(each second {flood['per_second']}); failures "
                       f"{flood['errors'] or 'none'}"),
              ("read by the service", f"{figures['service_requests']:,} by status {requests}; "
                                      f"connections refused per client "
                                      f"{figures['refused_per_client']:,}; listen queue "
                                      f"overflows (machine) {seen.overflows:,}"),
              ("outcomes", figures["outcomes"]),
              ("checks", "; ".join(figures["checks"])),
              ("hashes", f"{hashes}; the pre-user written {figures['preuser_writes']} times; "
                         f"waiting at most {figures['waiting_max']}"),
              ("open connections", f"max {figures['open_connections_max']:,}, each second "
                                   f"{figures['open_connections_each_second']}"),
              ("back to idle", "not within the observation" if idle_at is None else
               f"{idle_at - flood_end:.2f} s after the flood"),
              ("fresh client's 404 during", latency_text(figures["fresh_client_during_flood"])),
              ("  and after the flood", latency_text(figures["fresh_client_after_flood"])),
          ])
    run.children.stop(service.process)
    return figures


def passcode_bodies(run: Run, work: Path, count: int) -> Path:
    """Passcode checks with a wrong passcode, each of its own address with its own record."""
    uuid_text = str(uuid.uuid4())
    with run.stores.redis() as r:
        lines = [wrong_passcode_check(r, f"{unique('cust')}@example.com", uuid_text)
                 for _ in range(count)]
    path = work / "passcode-bodies"
    path.write_text("\n".join(lines) + "\n")
    return path


def flood_template() -> str:
    """A registration in which "{n}" makes the address and the user name new each time (user
    names take 8 to 20 characters)."""
    prefix = f"fl{uuid.uuid4().hex[:8]}"
    return body({"username": prefix + "{n}", "uuid": str(uuid.uuid4()),
                 "email": prefix + "{n}@example.com", "password": PASSWORD,
                 "confirm_password": PASSWORD, "phone_number": "0123456789"})


def new_addresses(run: Run, limit: str | None) -> dict:
    s = run.settings
    stores = run.stores
    stores.fresh_database()
    work = run.directory("abuse-new-addresses-" + ("limited" if limit else "unlimited"))
    passcodes = passcode_bodies(run, work, round(FLOOD_SECONDS / PROBE_INTERVAL_S))
    registrations = work / "registration-bodies"
    registrations.write_text("\n".join(
        body(new_registration("cust"))
        for _ in range(round(FLOOD_SECONDS / CUSTOMER_REGISTRATION_INTERVAL_S))) + "\n")
    settings = {"CLIENT_LIMIT_REGISTER": limit} if limit else {}
    service = start_service(s.binary, stores, work, run.children, s.server_cpus,
                            management=True, settings=settings)

    seen = Observation(service)
    checks = probe(run, work, seen, "passcodes", PASSCODE_CUSTOMERS, FLOOD_SECONDS,
                   PROBE_INTERVAL_S, "POST", "/account/register/verifyAccountOTP", passcodes)
    customers = probe(run, work, seen, "registrations", REGISTERING_CUSTOMERS, FLOOD_SECONDS,
                      CUSTOMER_REGISTRATION_INTERVAL_S, "POST", "/account/register",
                      registrations)
    attack = Tool(run, work, seen, "flood", [
        "flood", "-addr", service.addr, "-source", ATTACKER, "-template", flood_template(),
        "-connections", str(CONNECTIONS), "-duration", f"{FLOOD_SECONDS}s",
        "-patience", FLOOD_PATIENCE])
    flood = attack.result()
    checked = checks.result()["probes"]
    registered = customers.result()["probes"]
    seen.finish()
    with stores.client() as client:
        stored = client["Pelmora-shop"]["preusers"].count_documents({})

    requests = seen.grown("account_http_requests_total", "status", where=REGISTER_ROUTE)
    answered = sum(k["count"] for k in flood["kinds"].values())
    # The customers' registrations that reached the service, which counts them with the flood's.
    customer_requests = sum(1 for p in registered if p["kind"][0].isdigit())
    figures = {
        "client_limit_register": limit,
        "connections": CONNECTIONS,
        "flood_s": flood["seconds"],
        "sent": flood["sent"],
        "sent_per_s": flood["rate"],
        "sent_each_second": flood["per_second"],
        "kept_waiting": flood["parked"],
        "answers": {kind: k["count"] for kind, k in flood["kinds"].items()},
        "answer_times": flood["kinds"],
        "answered": answered,
        "dial_failures": flood["dial_failures"],
        "last_answer_s": flood["last_answer_s"],
        "service_requests_by_status": requests,
        "service_requests_of_the_flood": sum(requests.values()) - customer_requests,
        "refused_per_client": seen.increase(PER_CLIENT_REFUSALS),
        "listen_overflows_machine": seen.overflows,
        "client_limit": seen.grown("account_client_limit_total", "outcome",
                                   where=REGISTER_ROUTE),
        "outcomes": seen.grown("account_registrations_total", "outcome"),
        "store_failures": seen.grown("account_store_failures_total", "store", "operation"),
        "hashes": seen.increase(HASHES),
        "preusers_stored": stored,
        "open_connections_max": int(max(v for _, v in seen.series(OPEN))),
        "open_connections_each_second": seen.largest_each_second(OPEN),
        "customers_passcode": latency(checks, checked),
        "customers_registration": latency(customers, registered),
    }
    customer_kinds: dict[str, dict] = {}
    for p in registered:
        customer_kinds.setdefault(p["kind"], {"count": 0})["count"] += 1
    figures["checks"] = agreement([
        ("sent", flood["sent"], "read + refused per client",
         figures["service_requests_of_the_flood"] + figures["refused_per_client"]),
        ("429s", answered_with(flood["kinds"], "429") + answered_with(customer_kinds, "429"),
         "client limit refused", figures["client_limit"].get("refused", 0)),
        ("503s", answered_with(flood["kinds"], "503") + answered_with(customer_kinds, "503"),
         "busy", figures["outcomes"].get("busy", 0)),
        ("200s", answered_with(flood["kinds"], "200") + answered_with(customer_kinds, "200"),
         "stored", figures["outcomes"].get("stored", 0)),
    ])
    table(f"2. new addresses, "
          f"{'CLIENT_LIMIT_REGISTER=' + limit if limit else 'no client limit'}: "
          f"{CONNECTIONS} senders from {ATTACKER}, a new address each, {FLOOD_SECONDS} s; "
          f"passcode checks from {len(PASSCODE_CUSTOMERS)} and registrations from "
          f"{len(REGISTERING_CUSTOMERS)} other addresses meanwhile (times: median / p99 / "
          f"max)", [
              ("sent", f"{flood['sent']:,} = {flood['rate']:,.0f}/s (each second "
                       f"{flood['per_second']}); {flood['parked']:,} kept open for a late "
                       f"answer; dial failures {flood['dial_failures'] or 'none'}"),
              ("answers", f"{answered:,}: {kinds_text(flood['kinds'])}; the last "
                          f"{flood['last_answer_s']:.1f} s after the start"),
              ("read by the service", f"{figures['service_requests_of_the_flood']:,} of the "
                                      f"flood (with the customers', by status {requests}); "
                                      f"connections refused per client "
                                      f"{figures['refused_per_client']:,}; listen queue "
                                      f"overflows (machine) {seen.overflows:,}"),
              ("client limit", figures["client_limit"] or "none"),
              ("outcomes", figures["outcomes"]),
              ("checks (with the customers')", "; ".join(figures["checks"])),
              ("hashes, pre-users stored", f"{figures['hashes']:,}, {stored:,}"),
              ("store failures", figures["store_failures"] or "none"),
              ("open connections", f"max {figures['open_connections_max']:,}, each second "
                                   f"{figures['open_connections_each_second']}"),
              ("customers' passcode checks", latency_text(figures["customers_passcode"])),
              ("customers' registrations", latency_text(figures["customers_registration"])),
          ])
    run.children.stop(service.process)
    return figures


def silent_connections(run: Run) -> dict:
    s = run.settings
    run.stores.fresh_database()
    work = run.directory("abuse-silent")
    service = start_service(s.binary, run.stores, work, run.children, s.server_cpus,
                            management=True)
    seen = Observation(service)
    fresh = probe(run, work, seen, "fresh-client", [FRESH_CLIENT], IDLE_SECONDS,
                  PROBE_INTERVAL_S)
    attack = Tool(run, work, seen, "idle", [
        "idle", "-addr", service.addr, "-source", ATTACKER, "-duration", f"{IDLE_SECONDS}s",
        "-linger", f"{IDLE_LINGER_SECONDS}s"])
    silent = attack.result()
    probes = fresh.result()["probes"]
    seen.finish()
    held = silent["held"]
    figures = {
        "seconds": silent["seconds"],
        "connected": silent["connected"],
        "dial_failures": silent["dial_failures"],
        "refused_at_once": silent["refused_at_once"],
        "held": held,
        "still_open": silent["still_open"],
        "service_refused_per_client": seen.increase(PER_CLIENT_REFUSALS),
        "listen_overflows_machine": seen.overflows,
        "open_connections_max": int(max(v for _, v in seen.series(OPEN))),
        "open_connections_each_second": seen.largest_each_second(OPEN),
        "fresh_client": latency(fresh, probes),
    }
    # A dial cut off at the end may still have reached the listen queue, and been refused.
    cut_off = silent["dial_failures"].get("dial: cut off at the end", 0)
    figures["checks"] = agreement([
        ("closed at once + dials cut off at the end", silent["refused_at_once"]["count"] + cut_off,
         "refused per client", figures["service_refused_per_client"]),
    ])
    table(f"3. silent connections: {ATTACKER} opening connections that never send a byte, as "
          f"many as it can for {IDLE_SECONDS} s (times: median / p99 / max)", [
              ("opened", f"{silent['connected']:,} in {silent['seconds']:.1f} s; dial failures "
                         f"{silent['dial_failures'] or 'none'}; listen queue overflows "
                         f"(machine) {seen.overflows:,}"),
              ("closed at once", "; ".join(figures["checks"])),
              ("held, then closed", f"{held['count']:,} after {held['min_s']:.2f} / "
                                    f"{held['median_s']:.2f} / {held['max_s']:.2f} s (min / "
                                    f"median / max), {held['closes']}; still open at the end "
                                    f"{silent['still_open']}"),
              ("open connections", f"max {figures['open_connections_max']:,}, each second "
                                   f"{figures['open_connections_each_second']}"),
              ("fresh client's 404", latency_text(figures["fresh_client"])),
          ])
    run.children.stop(service.process)
    return figures


def run_section(run: Run) -> dict:
    return {
        "abandoned_registrations": abandoned_registrations(run),
        "new_addresses_limited": new_addresses(run, RECOMMENDED_REGISTER_LIMIT),
        "new_addresses_unlimited": new_addresses(run, None),
        "silent_connections": silent_connections(run),
    }
