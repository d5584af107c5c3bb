"""The front end against nginx and Go net/http: the 404 answer and the CORS preflight at full
load with wrk in alternating rounds, then CPU time per request at a paced load, where the
service also runs traced (every request sampled, the spans exported to a collector that keeps
nothing) beside its untraced self."""

from __future__ import annotations

import http.client
import json
import statistics
import subprocess

import goals
import wrk
from context import Run
from launchers import LOOPBACK
from processes import cpu_seconds, pinned, status_value
from servers import (
    Server,
    service_series,
    start_go_baseline,
    start_nginx,
    start_otlp_sink,
    start_service,
)

PATHS = {
    "404": {"script": "not_found.lua", "method": "GET", "path": "/nowhere", "headers": []},
    "CORS preflight": {
        "script": "preflight.lua",
        "method": "OPTIONS",
        "path": "/account/register",
        "headers": ["Origin: http://localhost:4200", "Access-Control-Request-Method: POST",
                    "Access-Control-Request-Headers: content-type"],
    },
}
# Headers that differ between servers without meaning anything: the clock and the name.
IGNORED_HEADERS = {"date", "server", "connection"}


def answer(server: Server, spec: dict) -> tuple[int, dict[str, str], bytes]:
    conn = http.client.HTTPConnection(LOOPBACK, server.port, timeout=10)
    conn.request(spec["method"], spec["path"],
                 headers=dict(h.split(": ", 1) for h in spec["headers"]))
    response = conn.getresponse()
    headers = {k.lower(): v for k, v in response.getheaders() if k.lower() not in IGNORED_HEADERS}
    body = response.read()
    conn.close()
    return response.status, headers, body


def check_answers(servers: list[Server]) -> None:
    """Every server must give the service's answer, so that all of them do the same work."""
    for path, spec in PATHS.items():
        expected = answer(servers[0], spec)
        expected_status = 404 if path == "404" else 200
        if expected[0] != expected_status:
            raise RuntimeError(f"{servers[0].name} answered {path} with {expected}")
        for server in servers[1:]:
            got = answer(server, spec)
            if got != expected:
                raise RuntimeError(f"{server.name} answers {path} with {got}, "
                                   f"the service with {expected}")
        print(f"   {path}: every server answers {expected[0]}, headers {sorted(expected[1])}")


def paced_cpu(run: Run, server: Server, spec: dict) -> dict:
    s = run.settings
    argv = [str(run.tool("loadgen")), "paced", "-addr", server.addr, "-method", spec["method"],
            "-path", spec["path"], "-rate", str(s.paced_rate), "-connections",
            str(s.connections), "-duration", f"{s.paced_seconds}s"]
    for header in spec["headers"]:
        argv += ["-header", header]
    before = cpu_seconds(server.pids)
    output = subprocess.run(pinned(s.client_cpus, argv), check=True, capture_output=True,
                            text=True).stdout
    used = cpu_seconds(server.pids) - before
    result = json.loads(output)
    result["cpu_us_per_request"] = used * 1e6 / max(result["requests"], 1)
    return result


def run_section(run: Run) -> dict:
    s = run.settings
    stores = run.stores
    stores.fresh_database()
    work = run.directory("frontend")
    cpus = s.server_cpus
    servers = [
        start_service(s.binary, stores, work, run.children, cpus),
        start_nginx(work, run.children, cpus, s.server_cpu_count),
        start_go_baseline(run.tool("http-baseline"), work, run.children, cpus, s.server_cpu_count),
    ]
    service = servers[0]
    sink = start_otlp_sink(work, run.children, s.store_cpus)
    # The default sampler samples every request that brings no "traceparent", as these do.
    traced = start_service(s.binary, stores, work, run.children, cpus, name="service traced",
                           management=True,
                           settings={"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://{sink.addr}"})
    check_answers(servers)
    threads_before = status_value(service.process.pid, "Threads")

    for server in servers:
        for spec in PATHS.values():
            wrk.run(spec["script"], server.port, work, s.client_cpus, s.wrk_threads,
                    s.connections, 2)

    saturated = {(srv.name, p): [] for srv in servers for p in PATHS}
    for round_index in range(s.rounds):
        order = servers[round_index % 3:] + servers[:round_index % 3]
        for server in order:
            for path, spec in PATHS.items():
                result = wrk.run(spec["script"], server.port, work, s.client_cpus,
                                 s.wrk_threads, s.connections, s.round_seconds)
                errors = wrk.socket_errors(result)
                expected_non2xx = result["requests"] if path == "404" else 0
                if errors or result["non2xx3xx"] != expected_non2xx:
                    print(f"   {server.name} {path}: {errors} socket errors, "
                          f"{int(result['non2xx3xx'])} non-2xx answers")
                saturated[(server.name, path)].append(result)
                print(f"   round {round_index + 1} {server.name:12s} {path:15s} "
                      f"{result['rps']:9.0f} req/s p50 {result['p50']:6.0f} us "
                      f"p99 {result['p99']:7.0f} us", flush=True)

    paced_servers = servers + [traced]
    paced = {(srv.name, p): [] for srv in paced_servers for p in PATHS}
    for round_index in range(s.paced_rounds):
        shift = round_index % len(paced_servers)
        order = paced_servers[shift:] + paced_servers[:shift]
        for server in order:
            for path, spec in PATHS.items():
                result = paced_cpu(run, server, spec)
                paced[(server.name, path)].append(result)
                if result["errors"]:
                    print(f"   {server.name} {path}: {result['errors']} requests failed "
                          "(connection closed or reset)")
                print(f"   paced {round_index + 1} {server.name:12s} {path:15s} "
                      f"{result['rate']:8.0f} req/s {result['cpu_us_per_request']:6.1f} "
                      f"CPU us/request p99 {result['p99_us']:7.0f} us", flush=True)
    threads_after = status_value(service.process.pid, "Threads")
    series = service_series(traced)
    spans = {outcome: series.get(f'account_trace_spans_total{{outcome="{outcome}"}}', 0)
             for outcome in ("sent", "dropped", "failed")}

    figures = {"threads": [threads_before, threads_after], "paths": {}}
    for path in PATHS:
        rows = {}
        for server in servers:
            runs = saturated[(server.name, path)]
            rows[server.name] = {
                "rps": statistics.median(r["rps"] for r in runs),
                "p50_us": statistics.median(r["p50"] for r in runs),
                "p99_us": statistics.median(r["p99"] for r in runs),
                "cpu_us": statistics.median(
                    r["cpu_us_per_request"] for r in paced[(server.name, path)]),
                "paced_rate": statistics.median(r["rate"] for r in paced[(server.name, path)]),
            }
        # The machine's speed drifts between rounds by more than the goal's margin, so the
        # service's CPU is judged against nginx's of the same round, the two runs a few seconds
        # apart: the median of those ratios.
        rows["service"]["cpu_vs_nginx"] = statistics.median(
            mine["cpu_us_per_request"] / theirs["cpu_us_per_request"]
            for mine, theirs in zip(paced[("service", path)], paced[("nginx", path)]))
        # Tracing's cost, against the untraced service of the same round.
        rows["service"]["traced_cpu_us"] = statistics.median(
            r["cpu_us_per_request"] for r in paced[("service traced", path)])
        rows["service"]["traced_vs_untraced"] = statistics.median(
            mine["cpu_us_per_request"] / theirs["cpu_us_per_request"]
            for mine, theirs in zip(paced[("service traced", path)], paced[("service", path)]))
        figures["paths"][path] = rows
    figures["spans"] = spans
    for server in servers + [traced, sink]:
        run.children.stop(server.process)
    print_table(figures, s)
    return figures


def print_table(figures: dict, s) -> None:
    print(f"\n   medians of {s.rounds} rounds of {s.round_seconds} s, wrk -t{s.wrk_threads} "
          f"-c{s.connections}; CPU per request: medians of {s.paced_rounds} paced runs of "
          f"{s.paced_seconds} s at {s.paced_rate:.0f} req/s, and the median of the service's "
          "ratios to nginx's in the same round")
    print(f"   {'path':15s} {'server':12s} {'req/s':>9s} {'p50 us':>8s} {'p99 us':>8s} "
          f"{'CPU us/req':>10s}")
    for path, rows in figures["paths"].items():
        for name, row in rows.items():
            print(f"   {path:15s} {name:12s} {row['rps']:9.0f} {row['p50_us']:8.0f} "
                  f"{row['p99_us']:8.0f} {row['cpu_us']:10.1f}")
        service = rows["service"]
        for name in ("nginx", "go net/http"):
            other = rows[name]
            print(f"   {path:15s} service/{name}: req/s {service['rps'] / other['rps']:.2f}x, "
                  f"p50 {service['p50_us'] / other['p50_us']:.2f}x, "
                  f"p99 {service['p99_us'] / other['p99_us']:.2f}x, "
                  f"CPU/request {service['cpu_us'] / other['cpu_us']:.2f}x")
        print(f"   {path:15s} service/nginx, CPU/request paired by round: "
              f"{service['cpu_vs_nginx']:.2f}x")
    print(f"   service threads before / after: {figures['threads'][0]} / "
          f"{figures['threads'][1]}")
    for path, rows in figures["paths"].items():
        service = rows["service"]
        print(f"   {path:15s} traced service: CPU/request {service['traced_cpu_us']:.1f} us, "
              f"{service['traced_vs_untraced']:.2f}x the untraced one's, paired by round")
    spans = figures["spans"]
    print(f"   traced service's spans: {spans['sent']:.0f} sent, {spans['dropped']:.0f} dropped, "
          f"{spans['failed']:.0f} failed")
    for path, rows in figures["paths"].items():
        service, nginx, go = rows["service"], rows["nginx"], rows["go net/http"]
        goals.check(f"{path}: req/s at least 1.0x nginx's "
                    f"({service['rps'] / nginx['rps']:.2f}x)", service["rps"] >= nginx["rps"])
        goals.check(f"{path}: p99 at most 2x nginx's "
                    f"({service['p99_us'] / nginx['p99_us']:.2f}x)",
                    service["p99_us"] <= 2 * nginx["p99_us"])
        goals.check(f"{path}: req/s at least 1.5x Go net/http's "
                    f"({service['rps'] / go['rps']:.2f}x)", service["rps"] >= 1.5 * go["rps"])
        goals.check(f"{path}: CPU per request at the paced load at most 1.1x nginx's, paired "
                    f"by round ({service['cpu_vs_nginx']:.2f}x)",
                    service["cpu_vs_nginx"] <= 1.1)
    not_found = figures["paths"]["404"]["service"]
    goals.check(f"404, traced: CPU per request at the paced load at most 1.5x the untraced "
                f"service's, paired by round ({not_found['traced_vs_untraced']:.2f}x)",
                not_found["traced_vs_untraced"] <= 1.5)
