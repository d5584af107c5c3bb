"""Registration records for the load sections: request bodies that pass every validation rule,
and the stored pre-user of a first registration."""

from __future__ import annotations

import datetime
import json
import re
import uuid
from pathlib import Path

import bcrypt

from processes import line_kinds

PASSWORD = "Passw0rd!"


def unique(prefix: str) -> str:
    return f"{prefix}{uuid.uuid4().hex[:16]}"


def new_registration(prefix: str) -> dict:
    """A registration every rule accepts; user names take 8 to 20 characters."""
    return {
        "username": unique(prefix[:4]),
        "uuid": str(uuid.uuid4()),
        "email": f"{unique(prefix)}@example.com",
        "password": PASSWORD,
        "confirm_password": PASSWORD,
        "phone_number": "0123456789",
    }


def body(registration: dict) -> str:
    return json.dumps(registration, separators=(",", ":"))


def preusers(registrations: list[dict]) -> list[dict]:
    """The stored pre-users of these registrations, as their first registration left them."""
    # A cheap hash: these pre-users are only looked up and updated, never activated.
    hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=4, prefix=b"2a")).decode()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return [
        {
            "username": r["username"],
            "uuid": r["uuid"],
            "email": r["email"],
            "hash_password": hashed,
            "phone_number": r["phone_number"],
            "created_date": now,
            "update_date": now,
            "verify_sent_count": 1,
        }
        for r in registrations
    ]


def insert_in_batches(collection, documents: list[dict], batch: int = 1000) -> None:
    for start in range(0, len(documents), batch):
        collection.insert_many([dict(d) for d in documents[start:start + batch]], ordered=False)


def answer_kinds(answers: list[dict]) -> dict[str, int]:
    """How many answers had each status (or each connection error, by its text with the
    addresses and ports left out)."""
    kinds: dict[str, int] = {}
    for a in answers:
        error = re.sub(r"[0-9.:\[\]]+->[0-9.:\[\]]+", "", a.get("error", ""))[:60]
        key = error or f"{a['status']} {a.get('body_start', '')}".strip()
        kinds[key] = kinds.get(key, 0) + 1
    return kinds


def empty_200s(answers: list[dict]) -> list[dict]:
    return [a for a in answers
            if a["status"] == 200 and a["body_bytes"] == 0 and not a.get("error")]


def service_lines(service_log: Path) -> dict:
    """What the service's operator lines tell of a registration run: the most frequent kinds,
    and the registrations whose pre-user lookup failed (most often: missed its deadline), which
    the service reports as "counter 0"."""
    lines = service_log.read_text(errors="replace").splitlines()
    figures = {"service_lines": line_kinds(service_log),
               "counter_0_lines": sum(1 for line in lines if line == "counter 0")}
    print(f"   pre-user lookups that failed (\"counter 0\"): {figures['counter_0_lines']}")
    print(f"   most frequent service lines: {figures['service_lines']}")
    return figures
