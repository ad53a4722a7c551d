// The host's `re` as the inference sources use it on pattern texts made at
// call time (markers, labels), and the schema table's keys.
#include "lustrane.hpp"
#include "lustrane_inference.hpp"

namespace lustrane {

namespace {

// The formatter module's own `re` binding, so replacing it is seen.
nb::object host_re() {
    return module_attr("re");
}

// Flags as a plain integer: the host's re.compile then skips its enum
// handling, which is most of the cost of a cached compile.
nb::object flags_of(bool ignore_case) {
    if (!ignore_case) return nb::int_(0);
    return checked(PyNumber_Long(host_re().attr("IGNORECASE").ptr()));
}

}  // namespace

nb::object compile(nb::handle pattern, bool ignore_case) {
    return host_re().attr("compile")(pattern, flags_of(ignore_case));
}

nb::object re_escape(nb::handle text) {
    return host_re().attr("escape")(text);
}

Py_ssize_t match_lastindex(nb::handle match) {
    nb::object last = nb::borrow(match).attr("lastindex");
    if (last.is_none()) return 0;
    return clamped_index(last);
}

nb::object section_key(Py_ssize_t question, Py_ssize_t subsection) {
    return nb::make_tuple(nb::int_(question), nb::int_(subsection));
}

}  // namespace lustrane
