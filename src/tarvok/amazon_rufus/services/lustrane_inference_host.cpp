// The host calls behind the inference helpers: result checks, the host's `re`
// and the formatter module's tables.
#include <string>
#include <utility>

#include "lustrane.hpp"
#include "lustrane_inference_detail.hpp"

namespace lustrane::infer {

namespace {

[[noreturn]] void bad_result(const char* op, const char* expected, nb::handle got) {
    std::string msg = std::string(op) + " must return " + expected + ", not " + Py_TYPE(got.ptr())->tp_name;
    throw nb::type_error(msg.c_str());
}

// The formatter module's own `re` binding, so replacing it is seen.
nb::object host_re() {
    return lustrane::module_attr("re");
}

// Flags as a plain integer: the host's re.compile then skips its enum
// handling, which is most of the cost of a cached compile.
nb::object flags_of(bool ignore_case) {
    if (!ignore_case) return nb::int_(0);
    PyObject* flag = PyNumber_Long(host_re().attr("IGNORECASE").ptr());
    throw_if_error(flag);
    return nb::steal(flag);
}

PyObject* name_match() {
    static PyObject* name = interned("match");
    return name;
}
PyObject* name_search() {
    static PyObject* name = interned("search");
    return name;
}
PyObject* name_sub() {
    static PyObject* name = interned("sub");
    return name;
}

nb::object call_method1(nb::handle obj, PyObject* name, nb::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    throw_if_error(r);
    return nb::steal(r);
}

}  // namespace

nb::list expect_list(nb::object result, const char* op) {
    if (!PyList_CheckExact(result.ptr())) bad_result(op, "list", result);
    return nb::steal<nb::list>(result.release());
}

nb::str expect_str(nb::object result, const char* op) {
    if (!PyUnicode_CheckExact(result.ptr())) bad_result(op, "str", result);
    return nb::steal<nb::str>(result.release());
}

nb::str expect_str_or_none(nb::object result, const char* op) {
    if (result.is_none()) return nb::str("");
    return expect_str(std::move(result), op);
}

nb::handle Pattern::compiled() const {
    if (compiled_ == nullptr) {
        nb::object c = host_re().attr("compile")(text(source_), flags_of(ignore_case_));
        // Another thread may have compiled it while the host ran; keep the first.
        if (compiled_ == nullptr) compiled_ = c.release().ptr();
    }
    return compiled_;
}

nb::object Pattern::match(nb::handle s) const {
    return pattern_match(compiled(), s);
}
nb::object Pattern::search(nb::handle s) const {
    return pattern_search(compiled(), s);
}
nb::object Pattern::sub(nb::handle repl, nb::handle s) const {
    return pattern_sub(compiled(), repl, s);
}

nb::object compile(nb::handle pattern, bool ignore_case) {
    return host_re().attr("compile")(pattern, flags_of(ignore_case));
}

nb::object re_escape(nb::handle s) {
    return host_re().attr("escape")(s);
}

nb::object pattern_match(nb::handle compiled, nb::handle s) {
    return call_method1(compiled, name_match(), s);
}

nb::object pattern_search(nb::handle compiled, nb::handle s) {
    return call_method1(compiled, name_search(), s);
}

nb::object pattern_sub(nb::handle compiled, nb::handle repl, nb::handle s) {
    PyObject* r = PyObject_CallMethodObjArgs(compiled.ptr(), name_sub(), repl.ptr(), s.ptr(), nullptr);
    throw_if_error(r);
    return nb::steal(r);
}

nb::object match_group(nb::handle match, Py_ssize_t n) {
    static PyObject* name = interned("group");
    nb::object idx = nb::int_(n);
    return call_method1(match, name, idx);
}

Py_ssize_t match_lastindex(nb::handle match) {
    nb::object last = nb::borrow(match).attr("lastindex");
    if (last.is_none()) return 0;
    return to_index(last);
}

nb::object module_table(const char* name) {
    return lustrane::module_attr(name);
}

nb::object section_key(Py_ssize_t question, Py_ssize_t subsection) {
    return nb::make_tuple(nb::int_(question), nb::int_(subsection));
}

}  // namespace lustrane::infer
