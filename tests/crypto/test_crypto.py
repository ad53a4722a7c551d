import errno
import os
import stat
import subprocess
import sys
import textwrap

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import tarvok.auth.storage.crypto as crypto_mod
from tarvok.auth.storage.crypto import Crypto


@pytest.fixture
def key_path(tmp_path):
    return tmp_path / "credentials.key"


@pytest.fixture
def crypto(key_path):
    return Crypto(key_path)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class TestPeer:
    def test_peer_decrypts_what_we_encrypt(self, crypto, key_path):
        blob = crypto.encrypt("店铺 token=abc")
        key = key_path.read_bytes()
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == "店铺 token=abc".encode()

    def test_we_decrypt_what_the_peer_encrypts(self, crypto, key_path):
        nonce = os.urandom(12)
        blob = nonce + AESGCM(key_path.read_bytes()).encrypt(nonce, "密码".encode(), None)
        assert crypto.decrypt(blob) == "密码"

    def test_peer_blob_with_associated_data_is_refused(self, crypto, key_path):
        nonce = os.urandom(12)
        blob = nonce + AESGCM(key_path.read_bytes()).encrypt(nonce, b"secret", b"context")
        with pytest.raises(InvalidTag):
            crypto.decrypt(blob)

    def test_peer_blob_of_invalid_utf8_raises_decode_error(self, crypto, key_path):
        nonce = os.urandom(12)
        blob = nonce + AESGCM(key_path.read_bytes()).encrypt(nonce, b"\xff\xfe", None)
        with pytest.raises(UnicodeDecodeError):
            crypto.decrypt(blob)


class TestBlob:
    @pytest.mark.parametrize(
        "text, length",
        [("", 28), ("abc", 31), ("é" * 7, 14 + 28), ("汉字" * 3, 18 + 28), ("🙂", 4 + 28)],
    )
    def test_length_is_utf8_length_plus_28(self, crypto, text, length):
        blob = crypto.encrypt(text)
        assert len(blob) == length
        assert crypto.decrypt(blob) == text

    def test_every_call_draws_a_fresh_nonce(self, crypto):
        blobs = {crypto.encrypt("same") for _ in range(50)}
        assert len(blobs) == 50
        assert len({b[:12] for b in blobs}) == 50

    def test_any_altered_byte_is_refused(self, crypto):
        blob = crypto.encrypt("credential")
        for i in range(len(blob)):
            altered = bytearray(blob)
            altered[i] ^= 0x01
            with pytest.raises(InvalidTag):
                crypto.decrypt(bytes(altered))

    def test_another_keys_blob_is_refused(self, crypto, tmp_path):
        other = Crypto(tmp_path / "other.key")
        with pytest.raises(InvalidTag):
            crypto.decrypt(other.encrypt("credential"))

    @pytest.mark.parametrize("length", [27, 12, 8])
    def test_too_short_blob_fails_authentication(self, crypto, length):
        with pytest.raises(InvalidTag):
            crypto.decrypt(crypto.encrypt("abc")[:length])

    def test_blob_shorter_than_a_minimal_nonce_gives_the_primitives_value_error(self, crypto):
        with pytest.raises(ValueError):
            crypto.decrypt(b"\x00" * 5)

    def test_unencodable_text_raises_encode_error(self, crypto):
        with pytest.raises(UnicodeEncodeError):
            crypto.encrypt("\ud800")


class TestKeyFile:
    @pytest.mark.parametrize("umask", [0o000, 0o022, 0o077])
    def test_created_with_32_bytes_and_mode_0600(self, key_path, umask):
        old = os.umask(umask)
        try:
            Crypto(key_path)
        finally:
            os.umask(old)
        assert len(key_path.read_bytes()) == 32
        assert mode_of(key_path) == 0o600
        assert os.listdir(key_path.parent) == [key_path.name]  # no temporary file left

    def test_second_instance_reads_the_same_key(self, crypto, key_path):
        blob = crypto.encrypt("first")
        again = Crypto(str(key_path))
        assert again._key == crypto._key == key_path.read_bytes()
        assert again.decrypt(blob) == "first"

    def test_existing_file_is_used_as_it_stands(self, key_path):
        key_path.write_bytes(b"k" * 32)
        key_path.chmod(0o644)
        assert Crypto(key_path)._key == b"k" * 32
        assert mode_of(key_path) == 0o644

    def test_sixteen_byte_key_gives_aes_128(self, key_path):
        key = os.urandom(16)
        key_path.write_bytes(key)
        blob = Crypto(key_path).encrypt("short key")
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == b"short key"

    def test_ten_byte_key_fails_every_call_but_not_the_constructor(self, key_path):
        key_path.write_bytes(b"0123456789")
        crypto = Crypto(key_path)
        with pytest.raises(ValueError):
            crypto.encrypt("x")
        with pytest.raises(ValueError):
            crypto.decrypt(b"\x00" * 40)

    def test_missing_parent_directory_fails_and_leaves_nothing(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            Crypto(tmp_path / "missing" / "key")
        assert os.listdir(tmp_path) == []

    def test_directory_at_the_key_path_is_an_error(self, key_path):
        key_path.mkdir()
        with pytest.raises(IsADirectoryError):
            Crypto(key_path)

    @pytest.mark.parametrize("target_exists", [True, False])
    def test_symlink_at_the_key_path_is_never_followed(self, tmp_path, key_path, target_exists):
        target = tmp_path / "elsewhere"
        if target_exists:
            target.write_bytes(b"t" * 32)
        key_path.symlink_to(target)
        with pytest.raises(OSError):
            Crypto(key_path)
        assert target.exists() == target_exists
        if target_exists:
            assert target.read_bytes() == b"t" * 32
        assert sorted(os.listdir(tmp_path)) == sorted(["elsewhere"] * target_exists + [key_path.name])

    def test_a_key_published_meanwhile_wins(self, key_path, monkeypatch):
        # Another creator publishes its key between our existence test and our link.
        racer_key = os.urandom(32)

        class RacingAESGCM:
            def __new__(cls, key):
                return AESGCM(key)

            @staticmethod
            def generate_key(bit_length):
                key_path.write_bytes(racer_key)
                return AESGCM.generate_key(bit_length)

        monkeypatch.setattr(crypto_mod, "AESGCM", RacingAESGCM)
        assert Crypto(key_path)._key == racer_key
        assert key_path.read_bytes() == racer_key
        assert os.listdir(key_path.parent) == [key_path.name]

    def test_concurrent_processes_end_with_one_key(self, key_path, tmp_path):
        go = tmp_path / "go"
        script = textwrap.dedent(
            f"""
            import os, sys, time
            from tarvok.auth.storage.crypto import Crypto
            while not os.path.exists({str(go)!r}):
                time.sleep(0.001)
            c = Crypto({str(key_path)!r})
            sys.stdout.write(c.encrypt("proc-" + sys.argv[1]).hex())
            """
        )
        procs = [
            subprocess.Popen([sys.executable, "-c", script, str(i)], stdout=subprocess.PIPE, text=True)
            for i in range(6)
        ]
        go.touch()
        blobs = [bytes.fromhex(p.communicate(timeout=60)[0]) for p in procs]
        assert all(p.returncode == 0 for p in procs)
        final = Crypto(key_path)
        assert [final.decrypt(b) for b in blobs] == [f"proc-{i}" for i in range(6)]
        assert sorted(os.listdir(tmp_path)) == sorted(["go", key_path.name])


class TestInterface:
    @pytest.mark.parametrize(
        "method, value",
        [("encrypt", b"bytes"), ("encrypt", None), ("encrypt", 1), ("decrypt", "text"), ("decrypt", None)],
    )
    def test_wrong_argument_types(self, crypto, method, value):
        with pytest.raises(TypeError):
            getattr(crypto, method)(value)

    def test_key_never_shown(self, crypto):
        key = crypto._key
        shown = [repr(crypto), str(crypto)]
        for call in (lambda: crypto.encrypt(b"x"), lambda: crypto.decrypt("x")):
            with pytest.raises(TypeError) as err:
                call()
            shown.append(str(err.value))
        for text in shown:
            assert key.hex() not in text and repr(key) not in text

    def test_module_binds_its_host_names(self):
        import pathlib

        assert crypto_mod.os is os and crypto_mod.stat is stat
        assert crypto_mod.Path is pathlib.Path and crypto_mod.AESGCM is AESGCM
        assert crypto_mod.Crypto.__doc__.startswith("AES-256-GCM 加密器，管理密钥的生成、加载和加解密操作。")

    def test_import_touches_no_file(self, tmp_path):
        code = "import tarvok.auth.storage.crypto, os; print(sorted(os.listdir('.')))"
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
        assert out.returncode == 0 and out.stdout.strip() == "[]"


class KeyFileOs:
    """The module's os with write, link or fsync wrapped, so a test can cut a
    write short or act between the key's write and its publication."""

    def __init__(self, monkeypatch, **overrides):
        self.writes: list[bytes] = []
        for name, fn in overrides.items():
            setattr(self, name, fn)
        monkeypatch.setattr(crypto_mod, "os", self)

    def __getattr__(self, name):
        return getattr(os, name)


class CountingAESGCM:
    """AESGCM that counts the keys it generates."""

    made = 0

    def __new__(cls, key):
        return AESGCM(key)

    @classmethod
    def generate_key(cls, bit_length):
        cls.made += 1
        return AESGCM.generate_key(bit_length)


class TestKeyFileErrors:
    def test_fifo_at_the_key_path_is_refused_at_once(self, tmp_path):
        # A reader of a FIFO waits for a writer; the constructor must not.
        key_path = tmp_path / "credentials.key"
        os.mkfifo(key_path)
        code = textwrap.dedent(
            f"""
            from tarvok.auth.storage.crypto import Crypto
            try:
                Crypto({str(key_path)!r})
            except OSError as exc:
                print(type(exc).__name__, exc.errno, exc.filename)
            """
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
        assert (out.returncode, out.stderr) == (0, "")
        # The error other non-regular files get; a directory gets IsADirectoryError the same way.
        assert out.stdout.split() == ["OSError", str(errno.EINVAL), str(key_path)]
        assert stat.S_ISFIFO(os.lstat(key_path).st_mode)
        assert os.listdir(tmp_path) == [key_path.name]

    @pytest.mark.parametrize("as_text", [False, True], ids=["Path", "str"])
    def test_missing_parent_directory_names_the_key_path(self, tmp_path, as_text):
        key_path = tmp_path / "missing" / "credentials.key"
        with pytest.raises(FileNotFoundError) as err:
            Crypto(str(key_path) if as_text else key_path)
        assert (err.value.errno, err.value.filename) == (errno.ENOENT, str(key_path))
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize("chunk", [1, 5, 31])
    def test_short_writes_are_followed_by_the_rest(self, key_path, monkeypatch, chunk):
        def short_write(fd, data):
            fake_os.writes.append(bytes(data))
            return os.write(fd, data[:chunk])

        fake_os = KeyFileOs(monkeypatch, write=short_write)
        crypto = Crypto(key_path)
        assert key_path.read_bytes() == crypto._key and len(crypto._key) == 32
        # Each call is handed what is still unwritten.
        assert fake_os.writes == [crypto._key[done:] for done in range(0, 32, chunk)]

    def refuse_link(self, key_path):
        def link(src, dst):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(src), None, os.fspath(dst))

        return {"link": link}

    def remove_the_temporary(self, key_path):
        # Something else deletes the hidden file after it is written: the
        # real link() then fails with ENOENT.
        def fsync(fd):
            os.fsync(fd)
            for name in os.listdir(key_path.parent):
                if name.endswith(".tmp"):
                    os.unlink(key_path.parent / name)

        return {"fsync": fsync}

    @pytest.mark.parametrize("fault, error", [
        (refuse_link, PermissionError),
        (remove_the_temporary, FileNotFoundError),
    ], ids=["link refused", "temporary removed"])
    def test_link_failure_other_than_exists_reaches_the_caller(self, key_path, monkeypatch, fault, error):
        # Running as root, a read-only directory refuses nothing and would
        # also keep the temporary from being removed, so the refusal comes
        # from the module's os.
        KeyFileOs(monkeypatch, **fault(self, key_path))
        monkeypatch.setattr(CountingAESGCM, "made", 0)
        monkeypatch.setattr(crypto_mod, "AESGCM", CountingAESGCM)
        with pytest.raises(error) as err:
            Crypto(key_path)
        assert err.value.filename2 == str(key_path)
        # Not taken for a key another creator published: no second key.
        assert CountingAESGCM.made == 1
        assert os.listdir(key_path.parent) == []
