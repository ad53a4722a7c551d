// The operation objects of AnswerReportFormatter: function-like method
// descriptors that match arguments to parameters as the host does, test each
// argument against its annotation text and run the C++ implementation; and
// call_op, through which the operations call one another.
#include "lustrane_operation.hpp"

#include <structmember.h>

#include <string>
#include <string_view>
#include <tarvok_native/call_scope.hpp>
#include <tarvok_native/guard.hpp>

#include "lustrane.hpp"

namespace lustrane {

namespace {

using detail::CallArg;

[[noreturn]] __attribute__((noinline, cold)) void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

using State = tarvok_native::CallScope<ModuleState>;

// How an annotation text tests its argument.
enum class Check { Any, Dict, List, Str, Int, Bool };

Check check_of(const char* annotation) {
    std::string_view a(annotation);
    if (a == "dict" || a == "dict[str, Any]") return Check::Dict;
    if (a.substr(0, 5) == "list[") return Check::List;
    if (a == "str") return Check::Str;
    if (a == "int") return Check::Int;
    if (a == "bool") return Check::Bool;
    return Check::Any;
}

// A result produced by an override must be of the annotated type or None.
enum class ResultCheck { None, Str, List };

ResultCheck result_check_of(const char* annotation) {
    std::string_view a(annotation);
    if (a == "str") return ResultCheck::Str;
    if (a.substr(0, 5) == "list[") return ResultCheck::List;
    return ResultCheck::None;
}

}  // namespace

// The operation object: a function-like method descriptor of the class.
struct OpObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    const OpSpec* spec;
    ModuleState* state;
    PyObject* name;  // interned
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;          // str or None
    PyObject* annotations;  // parameter name -> annotation text, then "return"
    int param_count;        // self included
    int positional_count;   // parameters that may be given by position, self included
    PyObject* param_names[kMaxParams];
    Check checks[kMaxParams];
    PyObject* defaults[kMaxParams];  // nullptr: none
    ResultCheck result_check;
};

namespace {

std::string qualname_of(const OpObject* op) {
    return std::string(op->state->class_name) + "." + op->spec->name;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

int param_index(const OpObject* op, PyObject* key) {
    for (int i = 0; i < op->param_count; ++i)
        if (op->param_names[i] == key) return i;
    for (int i = 0; i < op->param_count; ++i) {
        int cmp = PyUnicode_Compare(op->param_names[i], key);
        if (cmp == 0) return i;
        if (cmp == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return -1;
}

// A keyword name for a message; names that are not valid UTF-8 print as their repr.
std::string name_text(PyObject* name) {
    const char* utf8 = PyUnicode_AsUTF8(name);
    if (utf8) return utf8;
    PyErr_Clear();
    nb::object r = nb::steal(PyObject_ASCII(name));
    utf8 = r.is_valid() ? PyUnicode_AsUTF8(r.ptr()) : nullptr;
    if (utf8) return utf8;
    PyErr_Clear();
    return "?";
}

[[noreturn]] __attribute__((noinline, cold)) void raise_missing(const OpObject* op, PyObject** slots) {
    std::vector<std::string> positional, keyword_only;
    for (int i = 0; i < op->param_count; ++i)
        if (!slots[i])
            (i < op->positional_count ? positional : keyword_only).push_back(name_text(op->param_names[i]));
    bool is_positional = !positional.empty();
    const auto& names = is_positional ? positional : keyword_only;
    raise(PyExc_TypeError, qualname_of(op) + "() missing " + std::to_string(names.size()) + " required " +
                               (is_positional ? "positional" : "keyword-only") + " argument" +
                               (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

// Matches arguments to parameters the way the host matches them for a
// function, with the host's messages. `slots` receives borrowed references.
// Kept out of line: calls between operations and most calls from Python give
// every argument by position and never come here.
__attribute__((noinline)) void bind_arguments(const OpObject* op, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames, PyObject** slots) {
    if (nargs > op->positional_count) {
        raise(PyExc_TypeError, qualname_of(op) + "() takes " + std::to_string(op->positional_count) +
                                   " positional argument" + (op->positional_count == 1 ? "" : "s") + " but " +
                                   std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (int i = 0; i < op->param_count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = param_index(op, key);
        if (i < 0)
            raise(PyExc_TypeError,
                  qualname_of(op) + "() got an unexpected keyword argument '" + name_text(key) + "'");
        if (slots[i])
            raise(PyExc_TypeError,
                  qualname_of(op) + "() got multiple values for argument '" + name_text(key) + "'");
        slots[i] = args[nargs + k];
    }
    bool missing = false;
    for (int i = 0; i < op->param_count; ++i) {
        if (slots[i]) continue;
        if (op->defaults[i]) {
            slots[i] = op->defaults[i];
        } else {
            missing = true;
        }
    }
    if (missing) raise_missing(op, slots);
}

[[noreturn]] __attribute__((noinline, cold)) void raise_argument_type(const OpObject* op, int i,
                                                                      PyObject* value) {
    raise(PyExc_TypeError, qualname_of(op) + "() argument '" + name_text(op->param_names[i]) + "' must be " +
                               op->spec->params[i - 1].annotation + ", not " + Py_TYPE(value)->tp_name);
}

// Releases the arguments the annotation test made.
struct OwnedArguments {
    PyObject* refs[kMaxParams];
    bool any = false;
    ~OwnedArguments() {
        if (!any) return;
        for (PyObject* r : refs) Py_XDECREF(r);
    }
};

// The annotation test of one argument; returns the value the operation gets
// (borrowed, or a new reference left in `owned` when the test made one).
PyObject* checked_argument(const OpObject* op, int i, PyObject* value, OwnedArguments& owned) {
    switch (op->checks[i]) {
        case Check::Any:
            return value;
        case Check::Dict:
            if (!PyDict_CheckExact(value)) raise_argument_type(op, i, value);
            return value;
        case Check::List:
            if (!PyList_CheckExact(value)) raise_argument_type(op, i, value);
            return value;
        case Check::Str:
            if (!PyUnicode_CheckExact(value)) raise_argument_type(op, i, value);
            return value;
        case Check::Int: {
            if (PyLong_CheckExact(value)) return value;
            if (PyUnicode_Check(value) || !PyNumber_Check(value)) raise_argument_type(op, i, value);
            PyObject* converted = PyNumber_Long(value);
            if (!converted) throw nb::python_error();
            if (!owned.any) {
                for (PyObject*& r : owned.refs) r = nullptr;
                owned.any = true;
            }
            owned.refs[i] = converted;
            return converted;
        }
        case Check::Bool: {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) throw nb::python_error();
            return truth ? Py_True : Py_False;
        }
    }
    return value;
}

// Binds, tests and runs one operation; args[0] is the instance.
nb::object run_op(const OpObject* op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    State scope(op->state);
    PyObject* slots[kMaxParams];
    if (!kwnames && nargs == op->param_count && op->positional_count == op->param_count) {
        // Every parameter given by position, as calls between operations do.
        for (int i = 0; i < op->param_count; ++i) slots[i] = args[i];
    } else {
        bind_arguments(op, args, nargs, kwnames, slots);
    }
    OwnedArguments owned;
    nb::handle handles[kMaxParams];
    for (int i = 1; i < op->param_count; ++i) handles[i - 1] = checked_argument(op, i, slots[i], owned);
    return op->spec->impl(slots[0], handles);
}

void set_error_from_exception() {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error:
                type = PyExc_TypeError;
                break;
            case nb::exception_type::value_error:
                type = PyExc_ValueError;
                break;
            case nb::exception_type::index_error:
                type = PyExc_IndexError;
                break;
            case nb::exception_type::key_error:
                type = PyExc_KeyError;
                break;
            case nb::exception_type::attribute_error:
                type = PyExc_AttributeError;
                break;
            default:
                break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

PyObject* op_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const OpObject* op = reinterpret_cast<const OpObject*>(callable);
    try {
        return run_op(op, args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject* op_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* op_repr(PyObject* self) {
    const OpObject* op = reinterpret_cast<const OpObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", op->qualname, self);
}

void op_dealloc(PyObject* self) {
    OpObject* op = reinterpret_cast<OpObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(op->name);
    Py_XDECREF(op->qualname);
    Py_XDECREF(op->module);
    Py_XDECREF(op->doc);
    Py_XDECREF(op->annotations);
    for (int i = 0; i < kMaxParams; ++i) {
        Py_XDECREF(op->param_names[i]);
        Py_XDECREF(op->defaults[i]);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// inspect.signature() support: the parameters with their annotation texts.
PyObject* op_signature(PyObject* self, void*) {
    const OpObject* op = reinterpret_cast<const OpObject*>(self);
    try {
        nb::object inspect = checked(PyImport_Import(ID("inspect")));
        nb::object parameter = checked(PyObject_GetAttr(inspect.ptr(), ID("Parameter")));
        nb::object empty = checked(PyObject_GetAttr(parameter.ptr(), ID("empty")));
        nb::object positional = checked(PyObject_GetAttr(parameter.ptr(), ID("POSITIONAL_OR_KEYWORD")));
        nb::object keyword_only = checked(PyObject_GetAttr(parameter.ptr(), ID("KEYWORD_ONLY")));
        nb::list params;
        for (int i = 0; i < op->param_count; ++i) {
            nb::object annotation = i == 0 ? empty : nb::str(op->spec->params[i - 1].annotation);
            nb::object default_ = op->defaults[i] ? nb::borrow(op->defaults[i]) : empty;
            nb::handle kind = i < op->positional_count ? positional : keyword_only;
            append(params, call_with_keywords(parameter, {nb::handle(op->param_names[i]), kind},
                                              {{ID("default"), default_}, {ID("annotation"), annotation}}));
        }
        nb::object signature = checked(PyObject_GetAttr(inspect.ptr(), ID("Signature")));
        return call_with_keywords(signature, {params}, {{ID("return_annotation"), nb::str(op->spec->result)}})
            .release()
            .ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyMemberDef op_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(OpObject, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(OpObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(OpObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(OpObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(OpObject, doc), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(OpObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The defaults of the parameters that may be given by position, as a function has them.
PyObject* op_defaults(PyObject* self, void*) {
    const OpObject* op = reinterpret_cast<const OpObject*>(self);
    std::vector<PyObject*> values;
    for (int i = 0; i < op->positional_count; ++i)
        if (op->defaults[i]) values.push_back(op->defaults[i]);
    if (values.empty()) Py_RETURN_NONE;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Py_INCREF(values[i]);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), values[i]);
    }
    return tuple;
}

PyObject* op_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyGetSetDef op_getset[] = {
    {"__signature__", op_signature, nullptr, nullptr, nullptr},
    {"__defaults__", op_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", op_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot op_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(op_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(op_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(op_repr)},
    {Py_tp_members, op_members},
    {Py_tp_getset, op_getset},
    {0, nullptr},
};

PyType_Spec op_type_spec = {
    "tarvok.amazon_rufus.services.lustrane.operation",
    sizeof(OpObject),
    0,
    // Made only here: an instance made from Python would have no spec.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    op_slots,
};

nb::object make_op(Op index, ModuleState* state, const char* module_name) {
    const OpSpec& spec = kOperations[static_cast<int>(index)];
    OpObject* op = PyObject_New(OpObject, state->op_type);
    if (!op) throw nb::python_error();
    // PyObject_New leaves the fields unset; clear them before anything can fail.
    op->vectorcall = op_vectorcall;
    op->spec = &spec;
    op->state = state;
    op->name = op->qualname = op->module = op->doc = op->annotations = nullptr;
    for (int i = 0; i < kMaxParams; ++i) op->param_names[i] = op->defaults[i] = nullptr;
    nb::object owner = nb::steal(reinterpret_cast<PyObject*>(op));

    op->name = nb::borrow(op_name(index)).release().ptr();
    op->qualname = nb::str((std::string(state->class_name) + "." + spec.name).c_str()).release().ptr();
    op->module = nb::str(module_name).release().ptr();
    op->doc = (spec.doc ? nb::object(nb::str(spec.doc)) : nb::none()).release().ptr();
    op->param_count = 1;
    while (op->param_count < kMaxParams && spec.params[op->param_count - 1].name) ++op->param_count;
    op->positional_count = 1;
    op->param_names[0] = nb::borrow(ID("self")).release().ptr();
    op->checks[0] = Check::Any;
    nb::dict annotations;
    for (int i = 1; i < op->param_count; ++i) {
        const Param& p = spec.params[i - 1];
        op->param_names[i] = checked(PyUnicode_InternFromString(p.name)).release().ptr();
        op->checks[i] = check_of(p.annotation);
        if (p.kind != Kind::KeywordOnly) op->positional_count = i + 1;
        if (p.kind == Kind::Defaulted) op->defaults[i] = PyLong_FromLong(p.default_value);
        annotations[p.name] = p.annotation;
    }
    annotations["return"] = spec.result;
    op->annotations = annotations.release().ptr();
    op->result_check = result_check_of(spec.result);
    return owner;
}

const OpObject* find_op(const ModuleState& state, Op op) {
    return state.ops[static_cast<int>(op)];
}

// The operation `key` of the instance's class when looking it up through the
// instance finds exactly that operation object, so it may run without the
// look-up: attribute access is the standard one, the class or a base holds
// this operation under its own name, and the instance's dict does not shadow
// it. For the class itself the class part is one dict look-up; a derived
// class adds one per class before the one that holds the operation.
const OpObject* own_op(PyObject* self, PyObject* key) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    nb::object descr = tarvok_native::type_lookup(type, key);
    if (!descr.is_valid() || Py_TYPE(descr.ptr())->tp_descr_get != op_descr_get) return nullptr;
    const OpObject* op = reinterpret_cast<const OpObject*>(descr.ptr());
    if (op->name != key) return nullptr;  // another operation stored under this name
    if (tarvok_native::instance_dict_item(self, key).is_valid()) return nullptr;
    return op;
}

}  // namespace

nb::object make_formatter_class(ModuleState* state, const char* module_name, const char* class_name,
                                const char* doc) {
    state->class_name = class_name;
    PyObject* op_type = PyType_FromSpec(&op_type_spec);
    if (!op_type) throw nb::python_error();
    state->op_type = reinterpret_cast<PyTypeObject*>(op_type);

    // Made with type(), so it is an ordinary class of the host that may be
    // derived from; its operations are the descriptors made here.
    nb::dict namespace_;
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = class_name;
    namespace_["__doc__"] = doc;
    for (int i = 0; i < kOpCount; ++i) {
        nb::object op = make_op(static_cast<Op>(i), state, module_name);
        state->ops[i] = reinterpret_cast<OpObject*>(op.inc_ref().ptr());
        if (PyDict_SetItem(namespace_.ptr(), op_name(static_cast<Op>(i)), op.ptr()) < 0)
            throw nb::python_error();
    }
    nb::object cls = nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(
        class_name, nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), namespace_);
    state->cls = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
    return cls;
}

PyObject* op_name(Op op) {
    switch (op) {
#define OP(fn, name, ...) \
    case Op::fn:          \
        return ID(name);
#include "lustrane_operations.def"
#undef OP
    }
    return nullptr;
}

// The implementations reach their module and their sibling operations
// through the state of the operation running on this thread.
ModuleState& current_state() {
    ModuleState* state = State::current();
    if (!state) raise(PyExc_RuntimeError, "no formatter operation is running");
    return *state;
}

nb::handle module() {
    return current_state().module;
}

bool runs_own(nb::handle self, Op op) {
    return own_op(self.ptr(), op_name(op)) != nullptr;
}

namespace detail {

nb::object invoke_op(nb::handle self, Op op_index, CallArg* args, std::size_t count) {
    // argv[0] holds the instance; keywords follow the positional arguments.
    constexpr std::size_t kInline = 8;
    PyObject* inline_argv[kInline];
    std::vector<PyObject*> heap_argv;
    PyObject** argv = inline_argv;
    if (count + 1 > kInline) {
        heap_argv.resize(count + 1);
        argv = heap_argv.data();
    }
    argv[0] = self.ptr();
    std::size_t npos = 0, nkw = 0;
    for (std::size_t i = 0; i < count; ++i) (args[i].name ? nkw : npos) += 1;
    nb::object kwnames;
    if (nkw) {
        kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        if (!kwnames.is_valid()) throw nb::python_error();
    }
    std::size_t p = 1, k = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!args[i].name) {
            argv[p++] = args[i].value.ptr();
        } else {
            argv[1 + npos + k] = args[i].value.ptr();
            PyObject* key = args[i].name;
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(k), key);
            ++k;
        }
    }

    if (const OpObject* own = own_op(self.ptr(), op_name(op_index)))
        return run_op(own, argv, static_cast<Py_ssize_t>(npos + 1), kwnames.ptr());

    const OpObject* op = find_op(current_state(), op_index);
    nb::object bound = nb::steal(PyObject_GetAttr(self.ptr(), op->name));
    if (!bound.is_valid()) throw nb::python_error();
    PyObject* r =
        PyObject_Vectorcall(bound.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (!r) throw nb::python_error();
    nb::object result = nb::steal(r);
    bool ok = r == Py_None || op->result_check == ResultCheck::None ||
              (op->result_check == ResultCheck::Str ? PyUnicode_CheckExact(r) : PyList_CheckExact(r));
    if (!ok) {
        raise(PyExc_TypeError,
              qualname_of(op) + "() must return " + op->spec->result + ", not " + Py_TYPE(r)->tp_name);
    }
    return result;
}

}  // namespace detail

}  // namespace lustrane
