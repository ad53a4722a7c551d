// Declarations shared by the formatter's translation units.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace lustrane {

namespace nb = nanobind;

// Calls operation `name` of the formatter `self`, so that a subclass that
// replaces an operation changes every caller.
template <typename... Args>
nb::object call_op(nb::handle self, const char *name, Args &&...args) {
    return self.attr(name)(std::forward<Args>(args)...);
}

}  // namespace lustrane
