// CLI telemetry: each event is posted by a daemon thread of its own, and at
// exit the sends still in flight get one shared, bounded wait.
//
// The three runtime functions are plain CPython functions on raw pointers,
// not nanobind bindings. A daemon sender thread that wants the GIL back while
// the interpreter finalizes is ended with pthread_exit, which unwinds every
// C++ frame on its stack: nanobind's dispatcher catches everything (and would
// abort on that unwind), and any destructor that drops a Python reference
// would run without the GIL. So nothing between the thread's start and the
// network call catches, and no object with a destructor lives across a call
// into Python; errors travel the C API way, as NULL with the error set.
#include <nanobind/nanobind.h>

#include <chrono>
#include <initializer_list>
#include <tarvok_native/host.hpp>
#include <tarvok_native/module.hpp>
#include <thread>

namespace nb = nanobind;

namespace {

const char* const kModuleDoc =
    "CLI 遥测上报。\n"
    "\n"
    "- 事件在后台守护线程中发送，主流程立即返回；\n"
    "- 网络失败静默丢弃，绝不影响主流程；\n"
    "- 进程退出时最多等待 _EXIT_WAIT_TIMEOUT 秒让在途的发送完成，然后放行。";

const char* const kReporterDoc = "遥测事件发送器，所有方法均为非阻塞。";

const char* const kTelemetryPath = "/v1/cli/telemetry";
const char* const kVersionHeader = "X-Tarvok-Version";
constexpr long kPostTimeoutSeconds = 5;
constexpr std::chrono::microseconds kStartHandback{250};

// Drops references taken on a path that finished normally.
void release(std::initializer_list<PyObject*> refs) {
    for (PyObject* ref : refs) Py_XDECREF(ref);
}

// `owner.name` or `owner.name(arg)`, new reference or NULL with the error set.
PyObject* get(PyObject* owner, const char* name) {
    return PyObject_GetAttrString(owner, name);
}

PyObject* call_method(PyObject* owner, const char* name, PyObject* arg = nullptr) {
    PyObject* method = get(owner, name);
    if (!method) return nullptr;
    PyObject* result = arg ? PyObject_CallOneArg(method, arg) : PyObject_CallNoArgs(method);
    Py_DECREF(method);
    return result;
}

// An error in flight, held outside the interpreter's error indicator while
// clean-up runs: the C API may not be called with the indicator set, and a
// release build would let the clean-up's first look-up swallow the error.
// A plain struct: no destructor may run on a sender's unwound stack.
struct HeldError {
    PyObject *type, *value, *trace;
};

HeldError hold_error() {
    HeldError held;
    PyErr_Fetch(&held.type, &held.value, &held.trace);
    return held;
}

// Sets the held error again (nothing when none was held).
void set_again(HeldError held) {
    PyErr_Restore(held.type, held.value, held.trace);
}

void drop(HeldError held) {
    release({held.type, held.value, held.trace});
}

// Runs `step` (0, or -1 with its error set) as the exit of a `with` block:
// with any error in flight held aside, which is set again afterwards unless
// the step fails, whose error then wins. Returns the step's status.
template <typename Step>
int exit_step(Step step) {
    HeldError held = hold_error();
    int status = step();
    if (status != 0)
        drop(held);
    else
        set_again(held);
    return status;
}

// Runs `step` (0, or -1 with its error set) on a path that may already be
// failing: the error in flight is held aside and is what the caller sees;
// the step's own failure counts only where there was none. 0, or -1 with
// the error set.
template <typename Step>
int keep_first_error(Step step) {
    HeldError held = hold_error();
    int status = step();
    if (!held.type) return status;
    if (status != 0) PyErr_Clear();
    set_again(held);
    return -1;
}

// `lock.release()` where an error may be in flight: that error is kept,
// unless the release fails, whose error then wins. 0, or -1 with an error set.
int release_lock(PyObject* lock) {
    return exit_step([&]() {
        PyObject* released = call_method(lock, "release");
        Py_XDECREF(released);
        return released ? 0 : -1;
    });
}

// `with <lock>: return body()` for the module's lock `lock_name`: the body
// gives a new reference, or NULL with the error set. The body's failure is
// what the caller sees, as with `with`, unless the release itself fails; the
// lock is released on every path that acquired it.
template <typename Body>
PyObject* under_lock(PyObject* module, const char* lock_name, Body body) {
    PyObject* lock = get(module, lock_name);
    if (!lock) return nullptr;
    PyObject* acquired = call_method(lock, "acquire");
    if (!acquired) {
        Py_DECREF(lock);
        return nullptr;
    }
    Py_DECREF(acquired);

    PyObject* result = body();
    int released = release_lock(lock);
    Py_DECREF(lock);
    if (released != 0) Py_CLEAR(result);
    return result;
}

// `with _inflight_lock: _inflight_threads.<op>(thread)`, the one set operation
// per lock hold. Returns 0, or -1 with the error set.
int guarded_set_op(PyObject* module, const char* op, PyObject* thread) {
    PyObject* done = under_lock(module, "_inflight_lock", [&]() -> PyObject* {
        PyObject* threads = get(module, "_inflight_threads");
        PyObject* result = threads ? call_method(threads, op, thread) : nullptr;
        Py_XDECREF(threads);
        return result;
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

// Python's own wording for positional arguments given to `fire(**kwargs)`.
PyObject* reject_positional(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "TelemetryReporter.fire() takes 0 positional arguments but %zd %s given",
                 given, given == 1 ? "was" : "were");
    return nullptr;
}

PyObject* event_from_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* event = PyDict_New();
    if (!event || !kwnames) return event;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyDict_SetItem(event, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
            Py_DECREF(event);
            return nullptr;
        }
    }
    return event;
}

// threading.Thread(target=_do_send, args=(event,), daemon=True)
PyObject* new_sender_thread(PyObject* module, PyObject* event) {
    PyObject* threading = get(module, "threading");
    PyObject* thread_type = threading ? get(threading, "Thread") : nullptr;
    PyObject* target = thread_type ? get(module, "_do_send") : nullptr;
    PyObject* kwargs =
        target ? Py_BuildValue("{s:O,s:(O),s:O}", "target", target, "args", event, "daemon", Py_True)
               : nullptr;
    PyObject* thread = kwargs ? PyObject_VectorcallDict(thread_type, nullptr, 0, kwargs) : nullptr;
    release({threading, thread_type, target, kwargs});
    return thread;
}

// Whether the exit drain has begun: 1, 0, or -1 with the error set.
int drain_begun(PyObject* module) {
    PyObject* exiting = get(module, "_exiting");
    int truth = exiting ? PyObject_IsTrue(exiting) : -1;
    Py_XDECREF(exiting);
    return truth;
}

// Under _inflight_lock: _inflight_threads.add(thread), unless the exit drain
// has begun. The exit hook marks that before the drain takes its snapshot
// under this lock, so every sender that starts is in the snapshot: the drain
// could not wait for one that started after it, and a sender still at work
// as the process goes down (loading CA certificates, or anywhere in the TLS
// library) can crash it. Its event is dropped instead.
// 1 when registered, 0 when declined, -1 with the error set.
int register_unless_exiting(PyObject* module, PyObject* thread) {
    PyObject* done = under_lock(module, "_inflight_lock", [&]() -> PyObject* {
        int begun = drain_begun(module);
        if (begun != 0) return begun < 0 ? nullptr : Py_NewRef(Py_False);
        PyObject* threads = get(module, "_inflight_threads");
        PyObject* added = threads ? call_method(threads, "add", thread) : nullptr;
        release({threads, added});
        return added ? Py_NewRef(Py_True) : nullptr;
    });
    if (!done) return -1;
    int registered = done == Py_True;
    Py_DECREF(done);
    return registered;
}

PyObject* fire(PyObject* module, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 0) return reject_positional(nargs);
    PyObject* event = event_from_keywords(args, nargs, kwnames);
    if (!event) return nullptr;
    PyObject* thread = new_sender_thread(module, event);
    Py_DECREF(event);
    if (!thread) return nullptr;

    // Registered before it runs, so the removal at its end always finds it.
    int registered = register_unless_exiting(module, thread);
    if (registered <= 0) {
        Py_DECREF(thread);
        if (registered < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* started = call_method(thread, "start");
    if (!started) {
        // Never started: the exit hook must not wait for it. The start
        // failure is what the caller gets.
        keep_first_error([&]() { return guarded_set_op(module, "discard", thread); });
        Py_DECREF(thread);
        return nullptr;
    }
    release({started, thread});
    Py_RETURN_NONE;
}

// What httpx loads on its first request besides the TLS context: its HTTP
// core, and the codec socket.getaddrinfo encodes a host name with.
const char* const kFirstRequestModules[] = {"httpcore", "encodings.idna"};

// The first send's one-time work, done under _tls_lock. A fork waits for
// that lock (see before_fork): a child forked halfway through would inherit
// a module's import lock, or a lock inside the TLS library, held by a sender
// it does not have, and its own sends would wait for it for ever.
PyObject* first_send_set_up(PyObject* httpx) {
    for (const char* name : kFirstRequestModules) {
        PyObject* loaded = PyImport_ImportModule(name);
        if (!loaded) return nullptr;
        Py_DECREF(loaded);
    }
    return call_method(httpx, "create_ssl_context");
}

// The thread holding _tls_lock is recorded beside it (`_tls_owner`): a
// sender during the first send's set-up, or a thread inside os.fork(). A fork
// hook asks for it, so that it never waits for a lock its own thread holds.
PyObject* current_ident() {
    return PyLong_FromUnsignedLong(PyThread_get_thread_ident());
}

// 1 when `me` holds _tls_lock, 0 when not, -1 with the error set.
int holds_tls_lock(PyObject* module, PyObject* me) {
    PyObject* owner = get(module, "_tls_owner");
    if (!owner) return -1;
    int mine = owner == Py_None ? 0 : PyObject_RichCompareBool(owner, me, Py_EQ);
    Py_DECREF(owner);
    return mine;
}

// _tls_lock.acquire(), then `me` is its owner. The lock object taken (new
// reference), so that exactly it is released; NULL with the error set.
PyObject* take_tls_lock(PyObject* module, PyObject* me) {
    PyObject* lock = get(module, "_tls_lock");
    PyObject* acquired = lock ? call_method(lock, "acquire") : nullptr;
    if (!acquired) {
        Py_XDECREF(lock);
        return nullptr;
    }
    Py_DECREF(acquired);
    if (PyObject_SetAttrString(module, "_tls_owner", me) != 0) {
        release_lock(lock);
        Py_DECREF(lock);
        return nullptr;
    }
    return lock;
}

// Gives back a lock taken by take_tls_lock, as the exit of a `with` block:
// an error in flight is kept, unless giving back fails. The owner mark is
// cleared first, and only while it is still `me`: a forked child may have
// made the module a new lock meanwhile. The lock is released even when
// that bookkeeping fails. Steals `lock`; 0, or -1 with the error set.
int give_tls_lock(PyObject* module, PyObject* lock, PyObject* me) {
    int status = exit_step([&]() {
        int mine = holds_tls_lock(module, me);
        int cleared = mine > 0 ? PyObject_SetAttrString(module, "_tls_owner", Py_None) : mine;
        int released = release_lock(lock);
        return cleared < 0 || released != 0 ? -1 : 0;
    });
    Py_DECREF(lock);
    return status;
}

// httpx builds a TLS context, loading every CA certificate, for each post
// (for http URLs too). Done by a daemon sender, that load can still be
// running while the process exits and tears the TLS library down under it.
// One context, built by the first send and held by the module, keeps that
// work out of the senders that follow. New reference, or NULL with the
// error set. The body's failure is what the caller sees, as with `with`,
// unless giving the lock back fails.
PyObject* shared_tls_context(PyObject* module, PyObject* httpx) {
    PyObject* built = get(module, "_tls_context");
    if (built != Py_None) return built;
    Py_DECREF(built);
    PyObject* me = current_ident();
    PyObject* lock = me ? take_tls_lock(module, me) : nullptr;
    if (!lock) {
        Py_XDECREF(me);
        return nullptr;
    }
    PyObject* context = get(module, "_tls_context");
    if (context == Py_None) {
        Py_DECREF(context);
        context = first_send_set_up(httpx);
        if (context && PyObject_SetAttrString(module, "_tls_context", context) != 0) Py_CLEAR(context);
    }
    int given = give_tls_lock(module, lock, me);
    Py_DECREF(me);
    if (given != 0) Py_CLEAR(context);
    return context;
}

bool is_empty_str(PyObject* value) {
    return PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0;
}

// Adds `verify=<the shared context>` when `post` is httpx's own post (the
// one bound at import); a replacement is called exactly as before, since it
// need not take `verify`. httpx's own post of an empty URL can only fail, and
// would load every CA certificate first, so it is not made at all. Returns 0
// to post, 1 to skip the post, or -1 with the error set.
int add_shared_context(PyObject* module, PyObject* httpx, PyObject* post, PyObject* url, PyObject* kwargs) {
    PyObject* own_post = get(module, "_httpx_post");
    if (!own_post) return -1;
    bool own = post == own_post;
    Py_DECREF(own_post);
    if (!own) return 0;
    if (is_empty_str(url)) return 1;
    PyObject* context = shared_tls_context(module, httpx);
    int status = context ? PyDict_SetItemString(kwargs, "verify", context) : -1;
    Py_XDECREF(context);
    return status;
}

// httpx.post(_TELEMETRY_URL, json={"events": [payload]},
//            headers={"X-Tarvok-Version": __version__}, timeout=5)
// The response is dropped unread. Returns 0, or -1 with the error set.
int post_event(PyObject* module, PyObject* payload) {
    PyObject* httpx = get(module, "httpx");
    PyObject* post = httpx ? get(httpx, "post") : nullptr;
    PyObject* url = post ? get(module, "_TELEMETRY_URL") : nullptr;
    PyObject* version = url ? get(module, "__version__") : nullptr;
    PyObject* kwargs = version
                           ? Py_BuildValue("{s:{s:[O]},s:{s:O},s:l}", "json", "events", payload, "headers",
                                           kVersionHeader, version, "timeout", kPostTimeoutSeconds)
                           : nullptr;
    int context = kwargs ? add_shared_context(module, httpx, post, url, kwargs) : -1;
    PyObject* response = context == 0 ? PyObject_VectorcallDict(post, &url, 1, kwargs) : nullptr;
    int status = context == 1 || response ? 0 : -1;
    release({httpx, post, url, version, kwargs, response});
    return status;
}

// The removal runs whatever happened to the post; an error still in flight
// (only a non-ordinary one is left by then) is kept across it.
int forget_current_thread(PyObject* module) {
    int status = exit_step([&]() {
        PyObject* threading = get(module, "threading");
        PyObject* current = threading ? call_method(threading, "current_thread") : nullptr;
        int removed = current ? guarded_set_op(module, "discard", current) : -1;
        release({threading, current});
        return removed;
    });
    return status != 0 || PyErr_Occurred() ? -1 : 0;
}

// Thread.start() in fire() returns only once this thread has signalled that
// it started, and the caller then needs the GIL back; building the request
// would keep it for up to the switch interval (5 ms). A short pause without
// the GIL lets the caller return at once; the post is not hurried.
void hand_back_to_starter() {
    Py_BEGIN_ALLOW_THREADS;
    std::this_thread::sleep_for(kStartHandback);
    Py_END_ALLOW_THREADS;
}

PyObject* do_send(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"payload", nullptr};
    PyObject* payload;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_do_send", const_cast<char**>(keywords), &payload))
        return nullptr;
    // A sender registered before the drain's snapshot but started after the
    // drain looked at it was not waited for: it drops its event rather than
    // post while the process goes down.
    int status = drain_begun(module);
    if (status == 0) {
        hand_back_to_starter();
        status = post_event(module, payload);
    }
    // Telemetry never fails the command: every ordinary exception is dropped.
    if (status < 0 && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    if (forget_current_thread(module) != 0) return nullptr;
    Py_RETURN_NONE;
}

// `time.monotonic()`, looked up on each read.
PyObject* monotonic_now(PyObject* module) {
    PyObject* time = get(module, "time");
    PyObject* now = time ? call_method(time, "monotonic") : nullptr;
    Py_XDECREF(time);
    return now;
}

// Under the lock: list(_inflight_threads).
PyObject* snapshot_inflight(PyObject* module) {
    return under_lock(module, "_inflight_lock", [&]() -> PyObject* {
        PyObject* threads = get(module, "_inflight_threads");
        PyObject* snapshot = threads ? PySequence_List(threads) : nullptr;
        Py_XDECREF(threads);
        return snapshot;
    });
}

// 1 when `thread` is not running: fire() registers a thread just before it
// starts it, so a snapshot can hold one not started yet, which join() would
// refuse and which drops its event when it does start (and one that has
// ended needs no wait). An object without
// is_alive() counts as running and is joined. -1 with the error set.
int not_running(PyObject* thread) {
    PyObject* is_alive = get(thread, "is_alive");
    if (!is_alive) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject* alive = PyObject_CallNoArgs(is_alive);
    Py_DECREF(is_alive);
    if (!alive) return -1;
    int truth = PyObject_IsTrue(alive);
    Py_DECREF(alive);
    return truth < 0 ? -1 : !truth;
}

// Joins `thread` for what is left of `deadline`. Returns 1 when the budget
// is spent (nothing joined), 0 after the join or when the thread is not
// running, -1 with the error set.
int join_within(PyObject* module, PyObject* thread, PyObject* deadline, PyObject* zero) {
    PyObject* now = monotonic_now(module);
    PyObject* remaining = now ? PyNumber_Subtract(deadline, now) : nullptr;
    Py_XDECREF(now);
    if (!remaining) return -1;
    int spent = PyObject_RichCompareBool(remaining, zero, Py_LE);
    if (spent != 0) {
        Py_DECREF(remaining);
        return spent;
    }
    int idle = not_running(thread);
    if (idle != 0) {
        Py_DECREF(remaining);
        return idle < 0 ? -1 : 0;
    }
    PyObject* join = get(thread, "join");
    PyObject* kwargs = join ? Py_BuildValue("{s:O}", "timeout", remaining) : nullptr;
    PyObject* joined = kwargs ? PyObject_VectorcallDict(join, nullptr, 0, kwargs) : nullptr;
    release({remaining, join, kwargs, joined});
    return joined ? 0 : -1;
}

PyObject* wait_inflight_on_exit(PyObject* module, PyObject*) {
    // The deadline is fixed before the lock is taken: one budget for all.
    PyObject* now = monotonic_now(module);
    PyObject* budget = now ? get(module, "_EXIT_WAIT_TIMEOUT") : nullptr;
    PyObject* deadline = budget ? PyNumber_Add(now, budget) : nullptr;
    release({now, budget});
    PyObject* snapshot = deadline ? snapshot_inflight(module) : nullptr;
    PyObject* zero = snapshot ? PyLong_FromLong(0) : nullptr;
    int status = zero ? 0 : -1;
    for (Py_ssize_t i = 0; status == 0 && i < PyList_GET_SIZE(snapshot); ++i) {
        status = join_within(module, PyList_GET_ITEM(snapshot, i), deadline, zero);
    }
    release({deadline, snapshot, zero});
    if (status < 0) return nullptr;
    Py_RETURN_NONE;
}

// The exit hook: marks the drain as begun before it takes its snapshot (see
// register_unless_exiting).
PyObject* on_exit(PyObject* module, PyObject*) {
    if (PyObject_SetAttrString(module, "_exiting", Py_True) != 0) return nullptr;
    return call_method(module, "_wait_inflight_on_exit");
}

// Each thread inside os.fork() has a stack in `_fork_holds` (thread ident to
// list): one entry per before-fork hook still open, the lock object that hook
// took, or None when it took nothing. A signal handler may fork while its
// thread is inside a fork, so hooks nest; the after-fork hooks pop what their
// own before hook pushed. The record, new reference, or NULL with the error set.
PyObject* fork_holds(PyObject* module) {
    PyObject* holds = get(module, "_fork_holds");
    if (holds && !PyDict_CheckExact(holds)) {
        PyErr_Format(PyExc_TypeError, "_fork_holds must be a dict, not %.200s", Py_TYPE(holds)->tp_name);
        Py_CLEAR(holds);
    }
    return holds;
}

// 0, or -1 with the error set.
int push_fork_hold(PyObject* module, PyObject* me, PyObject* taken) {
    PyObject* holds = fork_holds(module);
    if (!holds) return -1;
    PyObject* stack = PyDict_GetItemWithError(holds, me);
    int status;
    if (stack && PyList_CheckExact(stack)) {
        status = PyList_Append(stack, taken);
    } else if (PyErr_Occurred()) {
        status = -1;
    } else {
        stack = PyList_New(1);
        if (stack) PyList_SET_ITEM(stack, 0, Py_NewRef(taken));
        status = stack ? PyDict_SetItem(holds, me, stack) : -1;
        Py_XDECREF(stack);
    }
    Py_DECREF(holds);
    return status;
}

// The entry of this thread's innermost open fork (new reference): the lock
// its before hook took, or None, also when there is none (the hook failed
// before it could push, or a child started the record afresh).
PyObject* pop_fork_hold(PyObject* module, PyObject* me) {
    PyObject* holds = fork_holds(module);
    if (!holds) return nullptr;
    PyObject* stack = PyDict_GetItemWithError(holds, me);
    PyObject* taken = nullptr;
    if (stack && PyList_CheckExact(stack) && PyList_GET_SIZE(stack) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(stack) - 1;
        taken = Py_NewRef(PyList_GET_ITEM(stack, last));
        if (PyList_SetSlice(stack, last, last + 1, nullptr) != 0) Py_CLEAR(taken);
        if (taken && last == 0 && PyDict_DelItem(holds, me) != 0) Py_CLEAR(taken);
    } else if (!PyErr_Occurred()) {
        taken = Py_NewRef(Py_None);
    }
    Py_DECREF(holds);
    return taken;
}

// Before a fork: waits for a first send's set-up to end, and holds the lock
// across the fork so that none begins meanwhile. A thread that already holds
// it (its own set-up forks, or a signal handler forks inside a fork) goes on
// at once: nothing is halfway there but on its own stack.
PyObject* before_fork(PyObject* module, PyObject*) {
    PyObject* me = current_ident();
    if (!me) return nullptr;
    int mine = holds_tls_lock(module, me);
    PyObject* taken = mine == 0 ? take_tls_lock(module, me) : nullptr;
    // Pushed on every path, a failed or interrupted wait included: the after
    // hooks still run, and must then find that nothing was taken. The first
    // error is the one reported.
    int status = keep_first_error([&]() {
        if (push_fork_hold(module, me, taken ? taken : Py_None) == 0) return 0;
        // Unrecorded, the after hook could not give it back.
        if (taken) give_tls_lock(module, Py_NewRef(taken), me);
        return -1;
    });
    release({taken, me});
    if (status != 0) return nullptr;
    Py_RETURN_NONE;
}

// Releases what this fork's before hook took, and nothing else.
PyObject* after_fork_in_parent(PyObject* module, PyObject*) {
    PyObject* me = current_ident();
    PyObject* taken = me ? pop_fork_hold(module, me) : nullptr;
    int status = taken ? 0 : -1;
    if (taken && taken != Py_None) status = give_tls_lock(module, Py_NewRef(taken), me);
    release({taken, me});
    if (status != 0) return nullptr;
    Py_RETURN_NONE;
}

// Pops this fork's entry and leaves the child a record of open forks with
// the forking thread's outer ones only: no other thread exists here. Returns
// whether the forking thread held _tls_lock before this fork (its own
// set-up, or an outer fork): 1 or 0, or -1 with the error set.
int child_fork_record(PyObject* module, PyObject* me) {
    PyObject* taken = pop_fork_hold(module, me);
    int held_before = taken ? holds_tls_lock(module, me) : -1;
    if (held_before > 0 && taken != Py_None) held_before = 0;  // this fork's own hold
    PyObject* holds = held_before >= 0 ? fork_holds(module) : nullptr;
    // Held: making the new dict may run a collection, and a finalizer may
    // change the record meanwhile.
    PyObject* open = holds ? Py_XNewRef(PyDict_GetItemWithError(holds, me)) : nullptr;
    PyObject* fresh = holds && !PyErr_Occurred() ? PyDict_New() : nullptr;
    int status = fresh ? 0 : -1;
    if (status == 0 && open) status = PyDict_SetItem(fresh, me, open);
    if (status == 0) status = PyObject_SetAttrString(module, "_fork_holds", fresh);
    release({taken, holds, open, fresh});
    return status == 0 ? held_before : -1;
}

// `module.<name> = threading.Lock()`: 0, or -1 with the error set.
int fresh_lock(PyObject* module, PyObject* threading, const char* name) {
    PyObject* lock = call_method(threading, "Lock");
    int status = lock ? PyObject_SetAttrString(module, name, lock) : -1;
    Py_XDECREF(lock);
    return status;
}

// New locks and no sends in flight, keeping _tls_lock where `keep_tls_lock`.
// 0, or -1 with the error set.
int renew_child_state(PyObject* module, bool keep_tls_lock) {
    PyObject* threading = get(module, "threading");
    int status = threading ? fresh_lock(module, threading, "_inflight_lock") : -1;
    if (status == 0 && !keep_tls_lock) status = fresh_lock(module, threading, "_tls_lock");
    Py_XDECREF(threading);
    if (status == 0 && !keep_tls_lock) status = PyObject_SetAttrString(module, "_tls_owner", Py_None);
    PyObject* inflight = status == 0 ? PySet_New(nullptr) : nullptr;
    if (inflight) status = PyObject_SetAttrString(module, "_inflight_threads", inflight);
    Py_XDECREF(inflight);
    return inflight ? status : -1;
}

// In the child only the forking thread is left. A sender of the parent may
// have held _inflight_lock, and _tls_lock (when the before hook's wait was
// interrupted): neither exists here, to release them or to be waited for at
// exit, so both locks are new and nothing is in flight. Only where the
// forking thread itself held _tls_lock before this fork does it stay held,
// for that thread to give back. A failure of the record keeping still leaves
// the locks new. A context the parent had built stays in use.
PyObject* after_fork_in_child(PyObject* module, PyObject*) {
    PyObject* me = current_ident();
    int held_before = me ? child_fork_record(module, me) : -1;
    Py_XDECREF(me);
    int status = keep_first_error([&]() { return renew_child_state(module, held_before > 0); });
    if (status != 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kFireDef = {"fire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fire)),
                        METH_FASTCALL | METH_KEYWORDS,
                        "fire($module, /, **kwargs)\n--\n\n"
                        "发送一条遥测事件，立即返回。\n"
                        "\n"
                        "关键字参数即事件字段，按给定顺序原样发送；发送在后台守护线程中进行，\n"
                        "网络失败静默丢弃，不影响调用方。"};

PyMethodDef kDoSendDef = {"_do_send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&do_send)),
                          METH_VARARGS | METH_KEYWORDS,
                          "_do_send($module, /, payload)\n--\n\n"
                          "发送线程的主体：把 {\"events\": [payload]} POST 到遥测地址，吞掉所有普通异常，\n"
                          "最后把当前线程移出在途集合。"};

PyMethodDef kWaitDef = {"_wait_inflight_on_exit", &wait_inflight_on_exit, METH_NOARGS,
                        "_wait_inflight_on_exit($module, /)\n--\n\n"
                        "退出排空，由退出钩子 _on_exit 调用：\n"
                        "在共同的截止时间内（_EXIT_WAIT_TIMEOUT 秒）等待在途的发送线程。"};

PyMethodDef kOnExitDef = {"_on_exit", &on_exit, METH_NOARGS,
                          "_on_exit($module, /)\n--\n\n"
                          "退出钩子：标记退出排空已开始（此后 fire() 的事件直接丢弃，\n"
                          "不再启动发送线程），然后调用 _wait_inflight_on_exit。"};

PyMethodDef kBeforeForkDef = {"_before_fork", &before_fork, METH_NOARGS,
                              "_before_fork($module, /)\n--\n\n"
                              "fork 前运行：等首次发送的准备（加载模块、建 TLS 上下文）结束，\n"
                              "并在 fork 期间持有 _tls_lock；本线程已持有该锁时不等待。"};

PyMethodDef kAfterForkInParentDef = {"_after_fork_in_parent", &after_fork_in_parent, METH_NOARGS,
                                     "_after_fork_in_parent($module, /)\n--\n\n"
                                     "fork 后在父进程中运行：只释放本次 fork 前钩子取得的 _tls_lock。"};

PyMethodDef kAfterForkInChildDef = {"_after_fork_in_child", &after_fork_in_child, METH_NOARGS,
                                    "_after_fork_in_child($module, /)\n--\n\n"
                                    "fork 后在子进程中运行：换新两把锁（fork 的线程此前已持有的\n"
                                    "_tls_lock 除外），清空在途集合（父进程的发送线程在子进程中不存在）。"};

// A builtin bound to the module, so it reaches the module's names at call
// time without a global.
nb::object module_function(nb::module_& m, PyMethodDef* def) {
    PyObject* fn = PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr());
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

// `get_kelm_url()` is called in every case, so its failure fails the import
// even when the variable is set; the variable wins whenever it is set, even
// to "".
nb::object resolve_telemetry_url(nb::module_& m) {
    nb::object root = m.attr("get_kelm_url")();
    nb::object default_url = nb::steal(PyUnicode_Concat(nb::str(root).ptr(), nb::str(kTelemetryPath).ptr()));
    if (!default_url.is_valid()) throw nb::python_error();
    return m.attr("os").attr("environ").attr("get")("TARVOK_TELEMETRY_URL", default_url);
}

nb::object make_reporter_class(nb::module_& m) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "TelemetryReporter";
    ns["__doc__"] = kReporterDoc;
    ns["fire"] = nb::handle(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(module_function(m, &kFireDef));
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))("TelemetryReporter", nb::tuple(), ns);
}

}  // namespace

TARVOK_MODULE(reporter, "tarvok.telemetry.reporter", m) {
    m.doc() = kModuleDoc;
    m.attr("atexit") = nb::module_::import_("atexit");
    m.attr("os") = nb::module_::import_("os");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    m.attr("Any") = tarvok_native::host_attr("typing", "Any");
    m.attr("httpx") = nb::module_::import_("httpx");
    m.attr("__version__") = tarvok_native::host_attr("tarvok.config", "__version__");
    m.attr("get_kelm_url") = tarvok_native::host_attr("tarvok.auth.config", "get_kelm_url");

    m.attr("_TELEMETRY_URL") = resolve_telemetry_url(m);
    m.attr("_EXIT_WAIT_TIMEOUT") = 2.0;
    m.attr("_inflight_lock") = m.attr("threading").attr("Lock")();
    nb::object inflight = nb::steal(PySet_New(nullptr));
    if (!inflight.is_valid()) throw nb::python_error();
    m.attr("_inflight_threads") = inflight;
    m.attr("_tls_lock") = m.attr("threading").attr("Lock")();
    m.attr("_tls_owner") = nb::none();
    m.attr("_fork_holds") = nb::dict();
    m.attr("_tls_context") = nb::none();
    m.attr("_exiting") = false;
    m.attr("_httpx_post") = m.attr("httpx").attr("post");

    m.attr("TelemetryReporter") = make_reporter_class(m);
    m.attr("_do_send") = module_function(m, &kDoSendDef);
    m.attr("_wait_inflight_on_exit") = module_function(m, &kWaitDef);
    m.attr("_on_exit") = module_function(m, &kOnExitDef);
    m.attr("_before_fork") = module_function(m, &kBeforeForkDef);
    m.attr("_after_fork_in_parent") = module_function(m, &kAfterForkInParentDef);
    m.attr("_after_fork_in_child") = module_function(m, &kAfterForkInChildDef);

    m.attr("atexit").attr("register")(m.attr("_on_exit"));
    if (nb::hasattr(m.attr("os"), "register_at_fork"))  // POSIX only
        m.attr("os").attr("register_at_fork")(nb::arg("before") = m.attr("_before_fork"),
                                              nb::arg("after_in_parent") = m.attr("_after_fork_in_parent"),
                                              nb::arg("after_in_child") = m.attr("_after_fork_in_child"));
}
