// Internal helpers of the planner, shared by all its translation units: the
// host primitives of tarvok_native, plus the record reads and text helpers
// that only the planner needs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tarvok_native/call_scope.hpp>
#include <tarvok_native/guard.hpp>
#include <tarvok_native/host.hpp>
#include <tarvok_native/ids.hpp>
#include <vector>

#include "tolvane.hpp"

namespace tolvane {

using namespace nb::literals;

using tarvok_native::append;
using tarvok_native::checked;
using tarvok_native::dict_get;
using tarvok_native::equal;
using tarvok_native::equal_text;
using tarvok_native::length;
using tarvok_native::raise_type_error;
using tarvok_native::require_exact_dict;
using tarvok_native::require_exact_list;
using tarvok_native::require_exact_str;
using tarvok_native::same_text;
using tarvok_native::str_of;
using tarvok_native::strip;
using tarvok_native::to_list;
using tarvok_native::truthy;

// The host's `text.strip()`, its result as it is: a str subclass's own
// strip() may return anything, and the Python code passes that on.
inline nb::object stripped(nb::handle text) {
    return tarvok_native::stripped(text, true);
}

// The module attributes a native path stands in for: the host modules the
// module imported, the patterns it compiled and the functions it bound. The
// native path runs only while the module still holds that very object under
// its name, asked each time it is used (tarvok_native::OwnAttr): a
// replacement, a test's spy or a caller's override, is used as it is.
enum class Own {
    json,
    unicodedata,
    chart_reference_pattern,
    standard_uuid_pattern,
    department_number_pattern,
    department_label_pattern,
    department_analysis_pattern,
    normalize,
    deduplicate,
    bigrams,
    requested_fields,
    longest_unique_labels,
    field_names,
    execution_fields,
    extract_chart_uuids,
    build_chart_query_contract,
    ensure_ready_adapter,
    platform_scope,
    platform_component_lookup,
    next_action,
    build_tolvane,
    build_model_contract,
    resolve_department_filter,
    count
};

// The module attribute name of each (a constant string).
PyObject* own_name(Own which);

// What one import of the module owns: the module itself (held strongly, so
// a function that outlives a re-import still reads its own module) and what
// it made or imported under each Own name. Bound functions share it; the
// binding library's function records keep it alive.
class State : public std::enable_shared_from_this<State> {
  public:
    explicit State(nb::handle module);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    nb::handle module() const { return module_; }

    // Records what the module holds under each Own name, once its names are bound.
    void remember_own();

    // Whether the module still holds its own `which` (looked up now).
    bool holds(Own which) const { return own_[index(which)].in(module_); }
    // Whether json.dumps is the host's own: the module's json is the module
    // it imported, and that module's dumps the function it had then.
    bool host_json() const { return holds(Own::json) && json_dumps_.in(own_[index(Own::json)].get()); }
    // The same for unicodedata.normalize.
    bool host_unicodedata() const {
        return holds(Own::unicodedata) && unicodedata_normalize_.in(own_[index(Own::unicodedata)].get());
    }

  private:
    static size_t index(Own which) { return static_cast<size_t>(which); }

    nb::object module_;
    std::array<tarvok_native::OwnAttr, static_cast<size_t>(Own::count)> own_;
    tarvok_native::OwnAttr json_dumps_, unicodedata_normalize_;
};

// The state of the import whose function is running on this thread (made
// current by every bound function for the length of its call).
inline State& state() {
    return *tarvok_native::CallScope<State>::current();
}

// The state of the import being initialised; bound functions keep it alive.
inline std::shared_ptr<State> binding_state() {
    return state().shared_from_this();
}

// Wraps a module function so that each call runs with its own import's state.
template <typename R, typename... A>
auto bound(R (*fn)(A...)) {
    return [owner = binding_state(), fn](A... args) -> R {
        tarvok_native::CallScope<State> scope(owner.get());
        return fn(std::move(args)...);
    };
}

// One of the module's own attributes, looked up now.
inline nb::object mod_attr(PyObject* name) {
    return tarvok_native::module_attr(state().module(), name);
}

// The module attribute `which` as the module holds it now.
inline nb::object attr_now(Own which) {
    return mod_attr(own_name(which));
}

// A one-argument module function: while the module holds the function this
// import bound, a call goes straight to its C++ code (same result and
// errors); otherwise whatever the module holds now is called.
class ModuleFunction {
  public:
    using Native = nb::object (*)(nb::handle);
    ModuleFunction(Own which, Native native) : which_(which), native_(native) {}
    nb::object operator()(nb::handle arg) const {
        if (state().holds(which_)) return native_(arg);
        return checked(PyObject_CallOneArg(attr_now(which_).ptr(), arg.ptr()));
    }

  private:
    Own which_;
    Native native_;
};

// This import's own module functions, for such direct calls.
nb::object chart_uuids(nb::handle query);                             // _extract_chart_uuids
nb::object chart_query_contract(nb::handle query, nb::handle uuids);  // _build_chart_query_contract
nb::object ready_adapter(nb::handle adapter, nb::handle refresh_fn);  // _ensure_ready_adapter
nb::object plan_request(nb::handle adapter, nb::handle query, nb::handle requested_fields,
                        nb::handle authorized_platform_values, nb::handle rules, nb::handle top_n,
                        nb::handle refresh_fn);  // build_tolvane
nb::object model_contract(nb::handle internal, nb::handle query, nb::handle authorized_field_labels,
                          nb::handle dataset_names_zh,
                          nb::handle dataset_summaries_zh);  // build_model_contract
nb::object department_filter(nb::handle contract, nb::handle query, nb::handle enum_fn,
                             nb::handle auto_enum);  // _resolve_department_filter
nb::object platform_scope_of(nb::handle selection, nb::handle rules,
                             nb::handle authorized_platform_values);  // _platform_scope
nb::object component_lookup(nb::handle adapter, nb::handle dataset_alias,
                            nb::handle query);  // _platform_component_lookup

// Calls body(item) for each item of an iterable: an exact list by index, its
// length read again at each step and each item held while the body runs (the
// body may run Python code that changes the list); anything else through the
// host's iterator.
template <typename Body>
void for_each(nb::handle iterable, Body&& body) {
    PyObject* v = iterable.ptr();
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) body(nb::borrow(PyList_GET_ITEM(v, i)));
        return;
    }
    nb::object iterator = checked(PyObject_GetIter(v));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) body(nb::steal(raw));
    if (PyErr_Occurred()) throw nb::python_error();
}

// A record key read from many rows. It starts as the constant string and
// takes the rows' own key object once one is seen: rows decoded from one
// JSON document share their key objects, and a dict compares an identical
// key without reading its characters. Only exact strs are taken, so the
// look-up's outcome is the same either way. Lives for one call.
class RowKey {
  public:
    explicit RowKey(PyObject* key) : key_(nb::borrow(key)) {}
    nb::handle key() const { return key_; }

    // row[key] of an exact dict, borrowed; null when absent.
    PyObject* in(PyObject* row) {
        PyObject* value = PyDict_GetItemWithError(row, key_.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nullptr;
        }
        if (!adopted_) adopt(row);
        return value;
    }

  private:
    void adopt(PyObject* row) {
        adopted_ = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &pos, &k, &v)) {
            if (k == key_.ptr()) return;
            if (PyUnicode_CheckExact(k) && same_text(k, key_.ptr())) {
                key_ = nb::borrow(k);
                return;
            }
        }
    }

    nb::object key_;
    bool adopted_ = false;
};

// obj.name.
inline nb::object attr(nb::handle obj, nb::handle name) {
    return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// d[key] = value on a record this code made (or any mapping, by its rules).
inline void put(nb::handle d, nb::handle key, nb::handle value) {
    int r = PyDict_CheckExact(d.ptr()) ? PyDict_SetItem(d.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(d.ptr(), key.ptr(), value.ptr());
    if (r != 0) throw nb::python_error();
}
// A constant string (TARVOK_ID) as the value; without this overload a
// pointer would be taken as a truth value.
inline void put(nb::handle d, nb::handle key, PyObject* value) {
    put(d, key, nb::handle(value));
}
inline void put(nb::handle d, nb::handle key, bool value) {
    put(d, key, nb::handle(value ? Py_True : Py_False));
}
void put(nb::handle d, nb::handle key, const char* value) = delete;

// None or exactly a dict, else TypeError.
inline void require_exact_dict_or_none(nb::handle obj, const char* param) {
    if (!obj.is_none()) require_exact_dict(obj, param);
}

// rec[key] when present (std::nullopt when absent, unlike dict_get, which
// cannot tell an absent key from a stored None). Plain dicts are read
// directly; anything else through its own get(), so a record of the wrong
// kind fails as the host would.
std::optional<nb::object> lookup(nb::handle rec, nb::handle key);

// The host's rich comparison `a <op> b` (op: Py_LT, Py_GT, ...) by its truth.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// rec.get(key, dflt).
inline nb::object get_or(nb::handle rec, nb::handle key, nb::handle dflt) {
    auto v = lookup(rec, key);
    return v ? *v : nb::borrow(dflt);
}

// rec.get(key) or {} / rec.get(key) or [].
inline nb::object get_or_dict(nb::handle rec, nb::handle key) {
    nb::object v = dict_get(rec, key);
    return truthy(v) ? v : nb::object(nb::dict());
}
inline nb::object get_or_list(nb::handle rec, nb::handle key) {
    nb::object v = dict_get(rec, key);
    return truthy(v) ? v : nb::object(nb::list());
}

// rec[key]: a missing key raises the host's KeyError.
inline nb::object item(nb::handle rec, nb::handle key) {
    return checked(PyObject_GetItem(rec.ptr(), key.ptr()));
}

// rec[key] = value, by the host's rules.
inline void set_item(nb::handle rec, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(rec.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// `value in container`, by the host's rules.
inline bool contains(nb::handle container, nb::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The value itself when it is a string (a subclass instance included, kept
// as it is), else the host's str() of it (which is any str, a subclass
// instance included, when __str__ returns one).
inline nb::object str_itself_or_str_of(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return str_of(value);
}

// str_itself_or_str_of(rec[key]), or `dflt` when the key is absent.
inline nb::object text_or(nb::handle rec, nb::handle key, nb::handle dflt) {
    auto v = lookup(rec, key);
    return v ? str_itself_or_str_of(*v) : nb::borrow(dflt);
}

// str(rec.get(key, "")): an absent key gives "", a present none "None".
inline nb::str str_of_or_empty(nb::handle rec, nb::handle key) {
    auto v = lookup(rec, key);
    return v ? str_of(*v) : nb::borrow<nb::str>(TARVOK_ID(""));
}

// A new empty set, and set.add(value) (an unhashable value: TypeError).
inline nb::object new_set() {
    return checked(PySet_New(nullptr));
}
inline void set_add(nb::handle set, nb::handle value) {
    if (PySet_Add(set.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// seq[:stop], by the host's slicing.
nb::object head(nb::handle seq, nb::handle stop);

// haystack.find(needle): the offset of the first occurrence, or -1.
Py_ssize_t find(nb::handle haystack, nb::handle needle);

// A new plain dictionary with the record's keys in its order.
inline nb::object copy_record(nb::handle rec) {
    return checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), rec.ptr()));
}

// sep.join(items), the host's own.
inline nb::object joined(PyObject* sep, nb::handle items) {
    return checked(PyUnicode_Join(sep, items.ptr()));
}

// The texts joined with no separator; every part must be a string.
inline nb::object cat(std::initializer_list<nb::handle> parts) {
    nb::list l;
    for (nb::handle p : parts) append(l, p);
    return joined(TARVOK_ID(""), l);
}

// A new dict of a two-column table of texts, in row order.
template <size_t N>
nb::dict text_table(const char* const (&rows)[N][2]) {
    nb::dict d;
    for (const auto& row : rows) d[row[0]] = nb::str(row[1]);
    return d;
}

// The nine-key ModelContract record, shared by the chart route and the
// dataset projection; `contract` is MODEL_CONTRACT, read now.
nb::dict new_model_contract(nb::handle query_mode, nb::handle data_state, nb::handle metadata_source,
                            nb::handle metadata_version, nb::handle status, nb::handle model_view,
                            nb::handle answer_contract, nb::handle execution_ref);

// (",", ":"), the separators of compact JSON.
inline nb::tuple compact_separators() {
    return nb::make_tuple(nb::handle(TARVOK_ID(",")), nb::handle(TARVOK_ID(":")));
}

// Raises RuntimeError "tolvane_output_too_large" when the compact UTF-8 JSON
// of `record` is longer than MAX_OUTPUT_BYTES (read now).
void guard_output_size(nb::handle record);

// Converts `top_n` as the entry points do: an integer as it is, any other
// number through the host's int(), anything else TypeError.
nb::object convert_top_n(nb::handle value);

// Registration of each concern's names, in the module's binding order.
void bind_text(nb::module_& m);               // _load_rules_resource, text helpers
void bind_department_tables(nb::module_& m);  // patterns and numeral table
void bind_chart_tables(nb::module_& m);       // chart patterns
void bind_text_helpers(nb::module_& m);       // _deduplicate, _normalize, _normalize_enum
void bind_department_text(nb::module_& m);    // department extraction and normalisation
void bind_chart(nb::module_& m);              // chart route
void bind_platform(nb::module_& m);           // platform scope and enum resolution
void bind_plan(nb::module_& m);               // readiness, refresh plan, next action, build_tolvane
void bind_model(nb::module_& m);              // build_model_tolvane, platform auto enumeration
void bind_department(nb::module_& m);         // component enumeration, department filter

}  // namespace tolvane
