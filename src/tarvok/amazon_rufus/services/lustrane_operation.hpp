// The operations of AnswerReportFormatter as the host sees them: how each one
// is declared (parameters, annotation texts, defaults, docstring), and the
// class made of them, whose operations test their arguments on every call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace lustrane {

namespace nb = nanobind;

enum class Kind { Required, Defaulted, KeywordOnly };

struct Param {
    const char* name;
    const char* annotation;
    Kind kind = Kind::Required;
    long default_value = 0;  // the only defaults are integers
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

struct OpSpec {
    const char* name;
    std::vector<Param> params;
    const char* result;
    const char* doc;  // nullptr: no docstring
    Impl impl;
};

// Makes the class `class_name` of `module` (named `module_name`), with
// docstring `doc` and one operation per spec in this order. The class and its
// operations, and the module they read, are kept for the process's lifetime;
// call_op dispatches to them from any operation of this class.
nb::object make_formatter_class(nb::handle module, const std::vector<OpSpec>& specs, const char* module_name,
                                const char* class_name, const char* doc);

}  // namespace lustrane
