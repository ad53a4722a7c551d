"""Per-call cost of Crypto.encrypt + decrypt against the same calls made on AESGCM from Python.

Run with the project's environment: .venv/bin/python bench/crypto_bench.py
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from tarvok.auth.storage.crypto import Crypto

ROUNDS, BATCH = 31, 2000
TEXT = "凭证-" + "x" * 97  # 100 characters


def median_per_call(fn):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(BATCH):
            fn()
        samples.append((time.perf_counter() - start) / BATCH)
    return statistics.median(samples)


def import_time(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(7)]
    return statistics.median(runs)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        crypto = Crypto(Path(tmp) / "key")
        key = crypto._key

        def ours():
            crypto.decrypt(crypto.encrypt(TEXT))

        def direct():
            nonce = os.urandom(12)
            blob = nonce + AESGCM(key).encrypt(nonce, TEXT.encode("utf-8"), None)
            AESGCM(key).decrypt(blob[:12], blob[12:], None).decode("utf-8")

        direct_t = median_per_call(direct)
        ours_t = median_per_call(ours)
    print(f"{'measure':<40}{'value':>14}")
    print(f"{'Crypto encrypt+decrypt (median/call)':<40}{ours_t * 1e6:>11.2f} us")
    print(f"{'AESGCM from Python (median/call)':<40}{direct_t * 1e6:>11.2f} us")
    print(f"{'ratio (goal <= 1.15)':<40}{ours_t / direct_t:>14.3f}")
    print(f"{'import tarvok.auth.storage.crypto':<40}{import_time('tarvok.auth.storage.crypto') * 1e3:>11.2f} ms")


if __name__ == "__main__":
    main()
