// The operations of AnswerReportFormatter as the host sees them: how each one
// is declared (parameters, annotation texts, defaults, docstring), the state
// one import of the module keeps, and the class made of the operations, whose
// operations test their arguments on every call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <tarvok_native/guard.hpp>
#include <utility>

#include "lustrane.hpp"

namespace lustrane {

namespace nb = nanobind;

enum class Kind { Required, Defaulted, KeywordOnly };

struct Param {
    const char* name;  // null: no parameter
    const char* annotation;
    Kind kind;
    long default_value;  // the only defaults are integers
};

using Impl = nb::object (*)(nb::handle self, const nb::handle* args);

template <typename F>
struct Arity;
template <typename... A>
struct Arity<nb::object (*)(nb::handle, A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

template <auto Fn, std::size_t... I>
nb::object call_with(nb::handle self, const nb::handle* args, std::index_sequence<I...>) {
    return Fn(self, args[I]...);
}

// Adapts `nb::object fn(self, a, b, ...)` to the table's uniform signature.
template <auto Fn>
nb::object adapt(nb::handle self, const nb::handle* args) {
    return call_with<Fn>(self, args, std::make_index_sequence<Arity<decltype(Fn)>::value>{});
}

constexpr int kMaxParams = 6;  // self included

struct OpSpec {
    const char* name;
    Param params[kMaxParams - 1];
    const char* result;
    const char* doc;  // nullptr: no docstring
    Impl impl;
};

// The class's operations, indexed by Op, in the order of the class body
// (lustrane.cpp, from lustrane_operations.def).
extern const OpSpec kOperations[kOpCount];

struct OpObject;

// What one import of the module keeps: the module, its class and operations.
// Every import makes its own, so a second import leaves the first one's
// operations reading their own module. It holds strong references and is
// never freed: instances and operations may outlive the module's entry in
// sys.modules, and replacing an operation on the class must not free the
// one call_op dispatches to.
struct ModuleState {
    PyObject* module = nullptr;
    PyTypeObject* cls = nullptr;
    PyTypeObject* op_type = nullptr;
    const char* class_name = nullptr;
    OpObject* ops[kOpCount] = {};
    // The module's `re` as imported, with its compile and escape: patterns
    // of plain literals are searched and re.escape() done natively only while
    // the module still holds them.
    tarvok_native::OwnAttr re, re_compile, re_escape;
    // Per fixed pattern, the one this import compiled with the host's own
    // `re` (unset until then): a native matcher stands in for the module's
    // pattern only while the module's attribute is that very object.
    nb::object own_patterns[kPatternCount];
};

// The state of the import whose operation runs on this thread.
ModuleState& current_state();

// Makes the class `class_name` of the state's module (named `module_name`),
// with docstring `doc` and the operations of kOperations. The class and its
// operations are kept in `state` for the process's lifetime; call_op
// dispatches to them from any operation of this class.
nb::object make_formatter_class(ModuleState* state, const char* module_name, const char* class_name,
                                const char* doc);

}  // namespace lustrane
