// Fixed patterns of the formatter matched on the text's own data. Each does
// exactly what the module's compiled pattern of the same name does (the
// host's \d is a Unicode decimal, `.` anything but "\n", and `$` the end or
// just before a final "\n"); callers use them only while the module's
// pattern is still its own.
#include "lustrane.hpp"

namespace lustrane {

namespace {

// `$` at position i of a text of length n.
template <typename Unit>
bool at_end(const Unit* u, Py_ssize_t i, Py_ssize_t n) {
    return i == n || (i == n - 1 && u[i] == '\n');
}

constexpr Py_UCS4 kEnumerationComma = 0x3001;  // 、

}  // namespace

Py_ssize_t match_numbered_section(PyObject* line) {
    return with_units(line, [](const auto* u, Py_ssize_t n) -> Py_ssize_t {
        if (n < 1 || u[0] < '1' || u[0] > '9') return 0;
        Py_ssize_t j = 1;
        while (j < n && j < 4 && Py_UNICODE_ISDECIMAL(u[j])) ++j;
        if (j >= n || u[j] != kEnumerationComma) return 0;
        // (.+)$: at least one character, and no "\n" but a final one.
        Py_ssize_t k = j + 1;
        while (k < n && u[k] != '\n') ++k;
        if (k == n) return n >= j + 2 ? j : 0;
        return (k == n - 1 && k >= j + 2) ? j : 0;
    });
}

bool match_numbered_heading(PyObject* line) {
    return with_units(line, [](const auto* u, Py_ssize_t n) {
        if (n < 1 || u[0] < '1' || u[0] > '9') return false;
        Py_ssize_t j = 1;
        while (j < n && Py_UNICODE_ISDECIMAL(u[j])) ++j;
        return j < n && u[j] == kEnumerationComma;
    });
}

}  // namespace lustrane
