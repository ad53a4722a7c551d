// AES-256-GCM encryption of stored credential strings, with the key kept in a
// file created on first use with owner-only permissions.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tarvok_native/host.hpp>
#include <tarvok_native/ids.hpp>
#include <tarvok_native/module.hpp>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using tarvok_native::checked;
using tarvok_native::index_value;
using tarvok_native::int_value;
using tarvok_native::require_bytes;
using tarvok_native::require_str;
using tarvok_native::truthy;

namespace {

constexpr Py_ssize_t kNonceSize = 12;

const char* const kCryptoDoc =
    "AES-256-GCM 加密器，管理密钥的生成、加载和加解密操作。\n"
    "\n"
    "密钥文件在首次使用时自动创建（256 位），存储权限为 600（仅所有者可读写）。";

struct Crypto {
    nb::object key_path;
    nb::object key;
};

// The module that bound the class. The class holds it strongly (as every
// module-bound heap type does), so it lives as long as any instance, whatever
// happens to sys.modules, and a later import cannot rebind it.
nb::object defining_module() {
    nb::handle type = nb::type<Crypto>();
    if (!type.is_valid()) throw nb::import_error("the Crypto class is no longer bound");
    PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (!module) throw nb::python_error();
    return nb::borrow(module);
}

// The module's bound names (os, stat, Path, AESGCM) are looked up when used,
// so a test may replace them. `name` is a constant string (TARVOK_ID).
nb::object mod(PyObject* name) {
    return defining_module().attr(name);
}

// Raises `kind(errno, strerror, filename)`, which the host maps to the
// errno's own subclass as it does for a failing system call.
[[noreturn]] void raise_os_error(PyObject* kind, nb::handle err, nb::handle strerror, nb::handle filename) {
    nb::object exc = nb::handle(kind)(err, strerror, filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

int flag(nb::handle os, PyObject* name) {
    return int_value(os.attr(name));
}

// A host call whose result must be bytes before its buffer is read.
void require_bytes_result(nb::handle result, const char* call) {
    if (PyBytes_Check(result.ptr())) return;
    std::string msg =
        std::string(call) + " returned " + tarvok_native::host_type_name(result) + ", not bytes";
    throw nb::type_error(msg.c_str());
}

// The collector sees what an instance holds, so a cycle through a key path
// or key object is freed like any other.
int crypto_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Crypto* c = nb::inst_ptr<Crypto>(self);
    Py_VISIT(c->key_path.ptr());
    Py_VISIT(c->key.ptr());
    return 0;
}

// None rather than NULL, so an instance reached again during the collection
// still holds objects.
int crypto_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    Crypto* c = nb::inst_ptr<Crypto>(self);
    c->key_path = nb::none();
    c->key = nb::none();
    return 0;
}

PyType_Slot crypto_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(crypto_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(crypto_clear)},
    {0, nullptr},
};

// Reads the whole of an open file descriptor.
nb::bytes read_all(nb::handle os, int fd) {
    nb::object read = os.attr(TARVOK_ID("read"));
    nb::object chunks = checked(PyList_New(0));
    for (;;) {
        nb::object chunk = read(fd, 65536);
        require_bytes_result(chunk, "os.read()");
        if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
        if (PyList_Append(chunks.ptr(), chunk.ptr()) != 0) throw nb::python_error();
    }
    return nb::borrow<nb::bytes>(nb::bytes("").attr(TARVOK_ID("join"))(chunks));
}

// Runs `body(fd)` and closes fd on every path.
template <typename Body>
auto with_fd(nb::handle os, int fd, Body body) {
    try {
        auto result = body(fd);
        os.attr(TARVOK_ID("close"))(fd);
        return result;
    } catch (...) {
        // The error in flight wins; a failing close must not hide it.
        tarvok_native::call_quietly(os, TARVOK_ID("close"), nb::int_(fd));
        throw;
    }
}

// The existing key file's bytes, or None when no entry exists at the path.
// A symlink is refused (O_NOFOLLOW) and only a regular file counts as a key.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
// cleared once the entry is known to be a regular file.
nb::object read_existing_key(nb::handle os, nb::handle path) {
    int flags = flag(os, TARVOK_ID("O_RDONLY")) | flag(os, TARVOK_ID("O_NOFOLLOW")) |
                flag(os, TARVOK_ID("O_CLOEXEC")) | flag(os, TARVOK_ID("O_NONBLOCK"));
    int fd;
    try {
        fd = int_value(os.attr(TARVOK_ID("open"))(path, flags));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return nb::none();
        throw;
    }
    return with_fd(os, fd, [&](int fd) -> nb::object {
        nb::object st = os.attr(TARVOK_ID("fstat"))(fd);
        nb::object stat = mod(TARVOK_ID("stat"));
        nb::object mode = st.attr(TARVOK_ID("st_mode"));
        if (!truthy(stat.attr(TARVOK_ID("S_ISREG"))(mode))) {
            bool is_dir = truthy(stat.attr(TARVOK_ID("S_ISDIR"))(mode));
            raise_os_error(PyExc_OSError, nb::int_(is_dir ? EISDIR : EINVAL),
                           nb::str(is_dir ? "Is a directory" : "Not a regular file"),
                           nb::str(os.attr(TARVOK_ID("fspath"))(path)));
        }
        os.attr(TARVOK_ID("set_blocking"))(fd, true);
        return read_all(os, fd);
    });
}

// Creates the private temporary file beside the key path. A missing
// directory is reported under the key path the caller gave, not under the
// temporary's name.
int create_temporary(nb::handle os, nb::handle path, nb::handle tmp) {
    int flags = flag(os, TARVOK_ID("O_WRONLY")) | flag(os, TARVOK_ID("O_CREAT")) |
                flag(os, TARVOK_ID("O_EXCL")) | flag(os, TARVOK_ID("O_NOFOLLOW")) |
                flag(os, TARVOK_ID("O_CLOEXEC"));
    try {
        return int_value(os.attr(TARVOK_ID("open"))(tmp, flags, 0600));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        nb::object err = e.value().attr(TARVOK_ID("errno")), strerror = e.value().attr(TARVOK_ID("strerror"));
        raise_os_error(PyExc_FileNotFoundError, err, strerror, nb::str(os.attr(TARVOK_ID("fspath"))(path)));
    }
}

// Writes all of `key`: after a short write the rest follows.
void write_all(nb::handle os, int fd, nb::handle key) {
    Py_ssize_t total = PyBytes_GET_SIZE(key.ptr());
    Py_ssize_t done = 0;
    while (done < total) {
        nb::object rest =
            checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(key.ptr()) + done, total - done));
        Py_ssize_t written = index_value(os.attr(TARVOK_ID("write"))(fd, rest));
        // A count outside the request would skip or re-read bytes; none at
        // all would never end.
        if (written < 1 || written > total - done) {
            PyErr_Format(PyExc_OSError,
                         "os.write() returned invalid length %zd (should have been between 1 and %zd)",
                         written, total - done);
            throw nb::python_error();
        }
        done += written;
    }
}

// Writes a new key beside the key path and publishes it with link(), which
// fails instead of replacing a key another creator published first. Returns
// true when this key was published.
bool publish_new_key(nb::handle os, nb::handle path, nb::handle key) {
    nb::object parent = path.attr(TARVOK_ID("parent"));
    nb::object token = os.attr(TARVOK_ID("urandom"))(8).attr(TARVOK_ID("hex"))();
    nb::object tmp = parent.attr(TARVOK_ID("__truediv__"))(
        nb::handle(TARVOK_ID(".{}.{}.tmp")).attr(TARVOK_ID("format"))(path.attr(TARVOK_ID("name")), token));
    int fd = create_temporary(os, path, tmp);
    bool published = false;
    try {
        with_fd(os, fd, [&](int fd) {
            // Requested at creation too; fchmod makes it exact whatever the umask.
            os.attr(TARVOK_ID("fchmod"))(fd, 0600);
            write_all(os, fd, key);
            os.attr(TARVOK_ID("fsync"))(fd);
            return 0;
        });
        try {
            os.attr(TARVOK_ID("link"))(tmp, path);
            published = true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    } catch (...) {
        tarvok_native::call_quietly(os, TARVOK_ID("unlink"), tmp);
        throw;
    }
    os.attr(TARVOK_ID("unlink"))(tmp);
    return published;
}

nb::object load_or_create_key(Crypto& self) {
    nb::object os = mod(TARVOK_ID("os"));
    // Owned: the calls below run Python code, which may rebind _key_path.
    nb::object path = self.key_path;
    // A key that appears between the read and the link is read on the next
    // turn; two turns always suffice unless the file keeps vanishing.
    for (int attempt = 0; attempt < 8; ++attempt) {
        nb::object existing = read_existing_key(os, path);
        if (!existing.is_none()) return existing;
        nb::object key = mod(TARVOK_ID("AESGCM")).attr(TARVOK_ID("generate_key"))("bit_length"_a = 256);
        require_bytes_result(key, "AESGCM.generate_key()");
        if (publish_new_key(os, path, key)) return key;
    }
    nb::object exc = nb::handle(PyExc_FileExistsError)(EEXIST, "key file keeps changing",
                                                       nb::str(os.attr(TARVOK_ID("fspath"))(path)));
    PyErr_SetObject(PyExc_FileExistsError, exc.ptr());
    throw nb::python_error();
}

// The blob: nonce, then ciphertext with its tag.
nb::bytes join_blob(nb::handle nonce, nb::handle sealed) {
    Py_ssize_t n1 = PyBytes_GET_SIZE(nonce.ptr()), n2 = PyBytes_GET_SIZE(sealed.ptr());
    PyObject* out = PyBytes_FromStringAndSize(nullptr, n1 + n2);
    if (!out) throw nb::python_error();
    std::memcpy(PyBytes_AS_STRING(out), PyBytes_AS_STRING(nonce.ptr()), n1);
    std::memcpy(PyBytes_AS_STRING(out) + n1, PyBytes_AS_STRING(sealed.ptr()), n2);
    return nb::steal<nb::bytes>(out);
}

nb::object encrypt(Crypto& self, nb::handle plaintext) {
    require_str(plaintext, "plaintext");
    nb::object nonce = mod(TARVOK_ID("os")).attr(TARVOK_ID("urandom"))(kNonceSize);
    nb::object cipher = mod(TARVOK_ID("AESGCM"))(self.key);
    nb::object data = checked(PyUnicode_AsUTF8String(plaintext.ptr()));
    nb::object sealed = cipher.attr(TARVOK_ID("encrypt"))(nonce, data, nb::none());
    require_bytes_result(nonce, "os.urandom()");
    require_bytes_result(sealed, "AESGCM.encrypt()");
    return join_blob(nonce, sealed);
}

nb::object decrypt(Crypto& self, nb::handle ciphertext) {
    require_bytes(ciphertext, "ciphertext");
    nb::object cipher = mod(TARVOK_ID("AESGCM"))(self.key);
    const char* raw = PyBytes_AS_STRING(ciphertext.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(ciphertext.ptr());
    Py_ssize_t cut = size < kNonceSize ? size : kNonceSize;
    nb::object nonce = checked(PyBytes_FromStringAndSize(raw, cut));
    nb::object rest = checked(PyBytes_FromStringAndSize(raw + cut, size - cut));
    nb::object plain = cipher.attr(TARVOK_ID("decrypt"))(nonce, rest, nb::none());
    require_bytes_result(plain, "AESGCM.decrypt()");
    PyObject* text =
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(plain.ptr()), PyBytes_GET_SIZE(plain.ptr()), "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

TARVOK_MODULE(crypto, "tarvok.auth.storage.crypto", m) {
    // The binding library keeps one class per C++ type for the process, and
    // the class names the module it was bound in; a second module would
    // have no class of its own.
    if (nb::type<Crypto>().is_valid())
        throw nb::import_error(
            "tarvok.auth.storage.crypto is already loaded in this process and its Crypto class cannot be "
            "bound twice; use the loaded module");
    m.attr("os") = nb::module_::import_("os");
    m.attr("stat") = nb::module_::import_("stat");
    m.attr("Path") = tarvok_native::host_attr("pathlib", "Path");
    m.attr("AESGCM") = tarvok_native::host_attr("cryptography.hazmat.primitives.ciphers.aead", "AESGCM");

    nb::class_<Crypto>(m, "Crypto", kCryptoDoc, nb::type_slots(crypto_slots))
        .def(
            "__init__",
            [](Crypto* self, nb::handle key_path) {
                Crypto ready{mod(TARVOK_ID("Path"))(key_path), nb::none()};
                ready.key = load_or_create_key(ready);
                new (self) Crypto(std::move(ready));
            },
            "key_path"_a, nb::sig("def __init__(self, key_path: Path) -> None"))
        .def("_load_or_create_key", &load_or_create_key, nb::sig("def _load_or_create_key(self) -> bytes"),
             "返回密钥：已有密钥文件的内容，或先存入文件的新密钥。")
        .def("encrypt", &encrypt, "plaintext"_a, nb::sig("def encrypt(self, plaintext: str) -> bytes"),
             "加密字符串，返回 nonce（12 字节）+ 密文 + 认证标签（16 字节）。")
        .def("decrypt", &decrypt, "ciphertext"_a, nb::sig("def decrypt(self, ciphertext: bytes) -> str"),
             "解密由 encrypt 产生的字节串，返回原文。")
        .def_rw("_key_path", &Crypto::key_path)
        .def_rw("_key", &Crypto::key);
}
