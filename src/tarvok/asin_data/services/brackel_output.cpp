// The run's output stage: its directory and file names, the JSON document on
// disk, the uploaded URL in the workbook artifacts, and the compact response.
#include <type_traits>

#include "brackel.hpp"

namespace brackel {

using namespace nb::literals;

namespace {

const char* const kWorkbookName = "internal-category-top-asin-data.xlsx";
const char* const kDocumentName = "internal-category-top-asin-data.json";
const char* const kUnsafeRunId = "run_id 只能包含字母、数字、.、_、-，且不能是 . 或 ..";

// A run id is one directory name; the longest a caller may give, and the
// longest default, stays well inside a file name's 255 bytes.
const Py_ssize_t kMaxRunIdBytes = 200;
const char* const kDefaultRunIdPrefix = "asin-data-category-top-";
const Py_ssize_t kStampLength = 15;  // "%Y%m%d-%H%M%S"
const Py_ssize_t kMaxSlugLength =
    kMaxRunIdBytes - static_cast<Py_ssize_t>(std::char_traits<char>::length(kDefaultRunIdPrefix)) - 1 -
    kStampLength;

nb::object default_run_id(nb::handle m, nb::handle category) {
    require_exact_str(category, "category");
    nb::object lowered = category.attr(TARVOK_ID("lower"))();
    nb::object slug = mod(m, TARVOK_ID("_RUN_ID_SLUG_PATTERN"))
                          .attr(TARVOK_ID("sub"))("-", lowered)
                          .attr(TARVOK_ID("strip"))("-");
    if (!PyUnicode_Check(slug.ptr())) raise_type_error("run id slug", "str", slug);
    // The slug is ASCII, so its length is its size in bytes; a cut may end
    // on a "-", which goes as the ends do.
    if (PyUnicode_GET_LENGTH(slug.ptr()) > kMaxSlugLength)
        slug = checked(PyUnicode_Substring(slug.ptr(), 0, kMaxSlugLength)).attr(TARVOK_ID("rstrip"))("-");
    if (PyUnicode_GET_LENGTH(slug.ptr()) == 0) slug = nb::str("category");
    nb::object stamp =
        mod(m, TARVOK_ID("datetime")).attr(TARVOK_ID("now"))().attr(TARVOK_ID("strftime"))("%Y%m%d-%H%M%S");
    return nb::str(kDefaultRunIdPrefix) + slug + nb::str("-") + stamp;
}

// A caller's run id becomes a directory under output_dir, so it must be one
// plain name: no separator, no "." or "..", nothing absolute, and short
// enough for a file name. Only ASCII passes the pattern, so its length in
// characters is its size in bytes.
void validate_run_id(nb::handle m, nb::handle run_id) {
    require_exact_str(run_id, "run_id");
    if (PyUnicode_GET_LENGTH(run_id.ptr()) > kMaxRunIdBytes) raise_value_error(kUnsafeRunId);
    bool plain = !mod(m, TARVOK_ID("_RUN_ID_PATTERN")).attr(TARVOK_ID("fullmatch"))(run_id).is_none();
    if (!plain || equal_text(run_id, TARVOK_ID(".")) || equal_text(run_id, TARVOK_ID("..")))
        raise_value_error(kUnsafeRunId);
}

nb::object run_directory(nb::handle m, nb::handle output_dir, nb::handle run_id) {
    return mod(m, TARVOK_ID("Path"))(output_dir).attr(TARVOK_ID("__truediv__"))(run_id);
}

nb::object run_file(nb::handle m, nb::handle output_dir, nb::handle run_id, const char* name) {
    require_exact_str(output_dir, "output_dir");
    require_exact_str(run_id, "run_id");
    return run_directory(m, output_dir, run_id).attr(TARVOK_ID("__truediv__"))(name);
}

nb::object workbook_path(nb::handle m, nb::handle output_dir, nb::handle run_id) {
    return run_file(m, output_dir, run_id, kWorkbookName);
}

nb::object document_path(nb::handle m, nb::handle output_dir, nb::handle run_id) {
    return run_file(m, output_dir, run_id, kDocumentName);
}

// getattr(obj, name, fallback): only a missing name gives the fallback; any
// other failure of the look-up is the caller's, as in Python.
nb::object attr_or(nb::handle obj, PyObject* name, nb::handle fallback) {
    if (PyObject* value = PyObject_GetAttr(obj.ptr(), name)) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_from_indicator();
    PyErr_Clear();
    return nb::borrow(fallback);
}

// os.write as a loop over the rest; a result outside 1..rest (a replaced
// os.write) is an error rather than a read outside the data or an endless loop.
void write_all(nb::handle os, int fd, nb::handle data) {
    Py_ssize_t total = PyBytes_GET_SIZE(data.ptr());
    Py_ssize_t done = 0;
    nb::object write = os.attr(TARVOK_ID("write"));
    while (done < total) {
        nb::object rest =
            checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()) + done, total - done));
        Py_ssize_t written = index_value(write(fd, rest));
        if (written <= 0 || written > total - done) {
            PyErr_Format(PyExc_OSError, "os.write() reported %zd of %zd bytes written", written,
                         total - done);
            raise_from_indicator();
        }
        done += written;
    }
}

bool is_surrogate(Py_UCS4 c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// UTF-8 cannot encode a surrogate code point, and a lone surrogate escape in
// the remote data decodes to one. In the encoder's text it can only stand
// inside a string, where its JSON escape (backslash, "u", four hex digits)
// reads back as the same character; everything else is left as it is.
nb::object escape_surrogates(nb::handle text) {
    return tarvok_native::visit(text.ptr(), [&](const auto* u, Py_ssize_t length) -> nb::object {
        if constexpr (sizeof(*u) == 1) {
            return nb::borrow(text);  // no surrogate fits in one byte
        } else {
            Py_ssize_t surrogates = 0;
            Py_UCS4 max_kept = 0x7F;  // the escapes are ASCII
            for (Py_ssize_t i = 0; i < length; ++i) {
                if (is_surrogate(u[i]))
                    ++surrogates;
                else if (u[i] > max_kept)
                    max_kept = u[i];
            }
            if (surrogates == 0) return nb::borrow(text);
            nb::object out = checked(PyUnicode_New(length + 5 * surrogates, max_kept));
            tarvok_native::visit(out.ptr(), [&](auto* to, Py_ssize_t) {
                using Unit = std::remove_reference_t<decltype(*to)>;
                const char* hex = "0123456789abcdef";
                Py_ssize_t j = 0;
                for (Py_ssize_t i = 0; i < length; ++i) {
                    Py_UCS4 c = u[i];
                    if (!is_surrogate(c)) {
                        to[j++] = static_cast<Unit>(c);
                        continue;
                    }
                    for (char e :
                         {'\\', 'u', hex[c >> 12], hex[(c >> 8) & 0xF], hex[(c >> 4) & 0xF], hex[c & 0xF]})
                        to[j++] = static_cast<Unit>(e);
                }
            });
            return out;
        }
    });
}

// The document goes to a new file beside the target and is renamed over it,
// so a reader sees the old document or the whole new one, never a torn file.
void write_document(nb::handle m, nb::handle document, nb::handle path_in) {
    nb::object path = mod(m, TARVOK_ID("Path"))(path_in);
    nb::object parent = path.attr(TARVOK_ID("parent"));
    parent.attr(TARVOK_ID("mkdir"))("parents"_a = true, "exist_ok"_a = true);
    nb::object text = mod(m, TARVOK_ID("json"))
                          .attr(TARVOK_ID("dumps"))(document, "ensure_ascii"_a = false, "indent"_a = 2);
    if (!PyUnicode_Check(text.ptr())) raise_type_error("json.dumps()", "str", text);
    nb::object data = checked(PyUnicode_AsUTF8String(escape_surrogates(text).ptr()));

    nb::object os = mod(m, TARVOK_ID("os"));
    nb::object token = os.attr(TARVOK_ID("urandom"))(8).attr(TARVOK_ID("hex"))();
    nb::object tmp = parent.attr(TARVOK_ID("__truediv__"))(
        nb::handle(TARVOK_ID(".{}.{}.tmp")).attr(TARVOK_ID("format"))(path.attr(TARVOK_ID("name")), token));
    // os.open already makes the descriptor non-inheritable; O_BINARY exists
    // only where the C library would otherwise translate line ends.
    int flags = int_value(os.attr(TARVOK_ID("O_WRONLY"))) | int_value(os.attr(TARVOK_ID("O_CREAT"))) |
                int_value(os.attr(TARVOK_ID("O_EXCL"))) |
                int_value(attr_or(os, TARVOK_ID("O_BINARY"), nb::int_(0)));
    int fd = int_value(os.attr(TARVOK_ID("open"))(tmp, flags, 0666));
    try {
        try {
            write_all(os, fd, data);
            os.attr(TARVOK_ID("fsync"))(fd);
        } catch (...) {
            tarvok_native::call_quietly(os, TARVOK_ID("close"), nb::int_(fd));
            throw;
        }
        os.attr(TARVOK_ID("close"))(fd);
        os.attr(TARVOK_ID("replace"))(tmp, path);
    } catch (...) {
        tarvok_native::call_quietly(os, TARVOK_ID("unlink"), tmp);
        throw;
    }
}

void attach_file_url(nb::handle m, nb::handle response, nb::handle file_info) {
    nb::object items = dict_get(response, TARVOK_ID("items"));
    if (items.is_none()) return;
    nb::object file_key = mod(m, TARVOK_ID("BRACKEL_FILE_KEY"));
    for (nb::handle item : items) {
        if (!is_dict(item)) continue;
        nb::object artifacts = dict_get(item, TARVOK_ID("artifacts"));
        if (artifacts.is_none()) continue;
        for (nb::handle artifact : artifacts) {
            if (!is_dict(artifact) || !equal(dict_get(artifact, TARVOK_ID("file_key")), file_key)) continue;
            artifact["uri"] = dict_get(file_info, TARVOK_ID("file_url"));
            artifact["upload"] = dict_get(file_info, TARVOK_ID("upload"));
        }
    }
}

nb::object compact_response(nb::handle m, nb::handle response) {
    nb::object json = mod(m, TARVOK_ID("json"));
    nb::object copy =
        json.attr(TARVOK_ID("loads"))(json.attr(TARVOK_ID("dumps"))(response, "ensure_ascii"_a = false));
    require_exact_dict(copy, "compact copy");
    nb::object items = dict_get(copy, TARVOK_ID("items"));
    if (items.is_none()) return copy;
    nb::str rows("rows");
    for (nb::handle item : items) {
        if (!is_dict(item)) continue;
        nb::object datasets = dict_get(item, TARVOK_ID("datasets"));
        if (datasets.is_none()) continue;
        for (nb::handle dataset : datasets)
            if (is_dict(dataset) && PyDict_DelItem(dataset.ptr(), rows.ptr()) != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_from_indicator();
                PyErr_Clear();
            }
    }
    return copy;
}

// Far more than runs of one category start in one second; past it, a file
// system that answers every name with "exists" fails the run instead of
// holding it for ever.
const int kMaxRunDirectoryTries = 10000;

}  // namespace

// The default id's stamp has whole seconds, and categories written only in
// Chinese all slug to "category": two runs started together would share a
// directory, and each would report the other's files as its own. os.mkdir
// either makes the name or fails, so of several runs, in threads or in
// processes, exactly one gets each name.
nb::object reserve_run_directory(nb::handle m, nb::handle output_dir, nb::handle run_id) {
    require_exact_str(run_id, "run_id");  // as the paths require; the suffix is formatted onto it
    mod(m, TARVOK_ID("Path"))(output_dir).attr(TARVOK_ID("mkdir"))("parents"_a = true, "exist_ok"_a = true);
    nb::object mkdir = mod(m, TARVOK_ID("os")).attr(TARVOK_ID("mkdir"));
    nb::object candidate = nb::borrow(run_id);
    for (int n = 2;; ++n) {
        try {
            mkdir(run_directory(m, output_dir, candidate));
            return candidate;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileExistsError) || n > kMaxRunDirectoryTries) throw;
        }
        candidate = checked(PyUnicode_FromFormat("%U-%d", run_id.ptr(), n));
    }
}

void drop_empty_run_directory(nb::handle m, nb::handle output_dir, nb::handle run_id) {
    try {
        nb::object directory = run_directory(m, output_dir, run_id);
        tarvok_native::call_quietly(mod(m, TARVOK_ID("os")), TARVOK_ID("rmdir"), directory);
    } catch (nb::python_error&) {
    }
}

void register_output_functions(nb::module_& m) {
    nb::object re = m.attr("re");
    m.attr("_RUN_ID_SLUG_PATTERN") = re.attr("compile")("[^a-z0-9]+");
    m.attr("_RUN_ID_PATTERN") = re.attr("compile")("[A-Za-z0-9._-]+");
    m.def("_default_run_id", in_module(m, &default_run_id), "category"_a.none());
    m.def("_validate_run_id", in_module(m, &validate_run_id), "run_id"_a.none());
    m.def("_workbook_path", in_module(m, &workbook_path), nb::kw_only(), "output_dir"_a.none(),
          "run_id"_a.none());
    m.def("_document_path", in_module(m, &document_path), nb::kw_only(), "output_dir"_a.none(),
          "run_id"_a.none());
    m.def("_write_document", in_module(m, &write_document), "document"_a.none(), nb::kw_only(),
          "path"_a.none());
    m.def("_attach_file_url", in_module(m, &attach_file_url), "response"_a.none(), "file_info"_a.none());
    m.def("_compact_response", in_module(m, &compact_response), "response"_a.none());
}

}  // namespace brackel
