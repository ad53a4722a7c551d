// What the files of the report built from free-text answers share.
#pragma once

#include <nanobind/nanobind.h>

#include "lustrane_ops.hpp"

namespace lustrane {

namespace nb = nanobind;

// The inferrers' marker patterns (for _collect_marker_groups).
PyObject* bullet_markers();
PyObject* image_markers();
PyObject* aplus_markers();
PyObject* review_markers();

// The decimal text of a number, as the host's str() writes it.
inline nb::str decimal(Py_ssize_t n) {
    return str_of(nb::int_(n));
}

}  // namespace lustrane
