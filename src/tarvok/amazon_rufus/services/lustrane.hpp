// Declarations shared by the formatter's translation units: calls between the
// operations of AnswerReportFormatter, the module handle and small text
// helpers that keep the host's own semantics.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tarvok_native/host.hpp>
#include <type_traits>
#include <utility>

namespace lustrane {

namespace nb = nanobind;

// The host's own semantics, shared by every extension module.
using tarvok_native::append;
using tarvok_native::checked;
using tarvok_native::dict_get;
using tarvok_native::equal;
using tarvok_native::extend;
using tarvok_native::length;
using tarvok_native::str_of;
using tarvok_native::to_list;
using tarvok_native::truthy;

// str.strip() / str.rstrip() called as methods, so a str subclass's own
// override runs; its result is checked to be a str before any str-only use.
nb::str strip(nb::handle text);
nb::str rstrip(nb::handle text);

namespace detail {

// One argument of an operation call: positional when `name` is null.
struct CallArg {
    const char* name;
    nb::object value;
};

// nb::arg("x") = value, whatever flags the argument carries.
template <typename T>
struct IsKeyword : std::false_type {};
template <uint32_t Flags, bool Locked>
struct IsKeyword<nb::arg_v_t<Flags, Locked>> : std::true_type {};

template <typename T>
CallArg make_call_arg(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (IsKeyword<D>::value) {
        return {value.name_, value.value};
    } else if constexpr (std::is_base_of_v<nb::handle, D>) {
        return {nullptr, nb::borrow(value)};
    } else {
        return {nullptr, nb::cast(std::forward<T>(value))};
    }
}

nb::object invoke_op(nb::handle self, const char* name, CallArg* args, std::size_t count);

}  // namespace detail

// Calls operation `name` of the formatter `self` with positional arguments
// and keywords given as nb::arg("x") = value. On an instance of exactly
// AnswerReportFormatter the operation's implementation runs directly (its
// arguments still go through the annotation test); on a derived class the
// call goes through the attribute, so an override changes every caller, and
// the override's result is tested against the operation's result annotation.
template <typename... Args>
nb::object call_op(nb::handle self, const char* name, Args&&... args) {
    std::array<detail::CallArg, sizeof...(Args)> packed{detail::make_call_arg(std::forward<Args>(args))...};
    return detail::invoke_op(self, name, packed.data(), packed.size());
}

// The module of the running operation; module-level names (tables, `re`,
// compiled patterns) are read from it at call time so that replacing them on
// the module is seen.
nb::handle module();
inline nb::object module_attr(const char* name) {
    return module().attr(name);
}

// strip(str(value)).
inline nb::str trimmed_text(nb::handle value) {
    return strip(str_of(value));
}
// "" for a false value, else strip(str(value)).
inline nb::str field_text(nb::handle value) {
    return truthy(value) ? trimmed_text(value) : nb::str("");
}
// The host's str.splitlines() without line ends.
nb::list splitlines(nb::handle text);
// " ".join(text.splitlines()): every line boundary the host knows becomes one
// space, so a text meant for one line cannot break it.
nb::str one_line(nb::handle text);
// Whether the instance's class or the instance itself replaces operation
// `name` of this module's class.
bool replaces_operation(nb::handle self, const char* name);
// The host's text.replace("\r\n", "\n").replace("\r", "\n").split("\n").
nb::list split_unified_lines(nb::handle text);
// True when strip(text) is "".
bool is_blank(nb::handle text);
// The first of `keys` whose value in the dict is truthy; None when none is.
nb::object first_truthy(nb::handle dict, std::initializer_list<const char*> keys);
// A Python int handed in by the argument test as a C++ integer.
Py_ssize_t as_index(nb::handle value);

}  // namespace lustrane
