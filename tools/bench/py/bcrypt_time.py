"""The time of one bcrypt hash at cost 10 with the library the service hashes with
(libxcrypt), on one CPU."""

from __future__ import annotations

import ctypes
import os
import statistics
import time

COST = 10


def seconds_per_hash(cpu: int, hashes: int = 10) -> float:
    crypt = ctypes.CDLL("libcrypt.so.1")
    crypt.crypt_gensalt.restype = ctypes.c_char_p
    crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p,
                                    ctypes.c_int]
    crypt.crypt.restype = ctypes.c_char_p
    crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        times = []
        for _ in range(hashes):
            setting = crypt.crypt_gensalt(b"$2a$", COST, None, 0)
            started = time.perf_counter()
            hashed = crypt.crypt(b"Passw0rd!", setting)
            times.append(time.perf_counter() - started)
            if not hashed or not hashed.startswith(b"$2a$10$"):
                raise RuntimeError(f"libxcrypt gave {hashed!r} for {setting!r}")
        return statistics.median(times)
    finally:
        os.sched_setaffinity(0, previous)
