"""The service's performance goals, checked against the figures of a run and printed as
"met" or "MISSED", so that a re-run after a change shows at once where it stands."""

from __future__ import annotations

_results: list[tuple[str, bool]] = []


def check(text: str, met: bool) -> bool:
    _results.append((text, met))
    print(f"   goal {'met' if met else 'MISSED'}: {text}")
    return met


def summary() -> list[tuple[str, bool]]:
    return list(_results)
