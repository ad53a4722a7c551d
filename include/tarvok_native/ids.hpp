// Constant strings. TARVOK_ID("text") is the interned str of a literal, made
// the first time that line runs and kept for the rest of the process, as
// the host's own identifiers are: nothing per call decodes or hashes the
// text again, and no table keyed by addresses is needed to find it.
//
// Each use site owns one static slot (a lambda's local). Strings are
// immutable and belong to no module, so a second import of a module shares
// them safely; they are never released, so nothing touches them while the
// interpreter shuts down. The GIL serialises the first use; sub-interpreters
// are refused at import (module.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace tarvok_native {
namespace detail {

// A new interned str of a UTF-8 literal; on failure the host's error is raised.
[[gnu::cold, gnu::noinline]] inline PyObject* make_id(const char* utf8) {
    PyObject* s = PyUnicode_InternFromString(utf8);
    if (!s) throw nanobind::python_error();
    return s;
}

}  // namespace detail
}  // namespace tarvok_native

#define TARVOK_ID(text)                                                              \
    ([]() -> PyObject* {                                                             \
        static PyObject* tarvok_id_ = nullptr;                                       \
        if (__builtin_expect(tarvok_id_ == nullptr, 0))                              \
            tarvok_id_ = ::tarvok_native::detail::make_id("" text);                  \
        return tarvok_id_;                                                           \
    }())
