"""Encrypts and decrypts a credential with a key file made in a temporary directory."""

import stat
import tempfile
from pathlib import Path

from tarvok.auth.storage.crypto import Crypto

with tempfile.TemporaryDirectory() as tmp:
    key_path = Path(tmp) / "credentials.key"
    crypto = Crypto(key_path)
    secret = "sk-demo-令牌-0123456789"
    blob = crypto.encrypt(secret)
    info = key_path.stat()
    print(f"key file     : {key_path.name}, {info.st_size} bytes, mode {stat.filemode(info.st_mode)} "
          f"({oct(stat.S_IMODE(info.st_mode))})")
    print(f"plaintext    : {secret!r} ({len(secret.encode())} UTF-8 bytes)")
    print(f"blob         : {len(blob)} bytes = 12 nonce + {len(blob) - 28} ciphertext + 16 tag")
    print(f"blob (hex)   : {blob.hex()[:48]}...")
    again = Crypto(key_path)  # a second instance reads the same key file
    print(f"decrypted    : {again.decrypt(blob)!r}")
