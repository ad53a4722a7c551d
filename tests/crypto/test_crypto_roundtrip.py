from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from tarvok.auth.storage.crypto import Crypto


def test_peer_decrypts_what_we_encrypt(tmp_path):
    crypto = Crypto(tmp_path / "key")
    blob = crypto.encrypt("密码 secret")
    key = (tmp_path / "key").read_bytes()
    assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == "密码 secret".encode()
