// Interpreter-version differences, each behind one short function.
//
// The module and its runtime are written against these helpers only; no other
// file tests PY_VERSION_HEX.
//
// 3.14 and 3.15 need no branch of their own (checked against their headers
// and What's New): 3.14 removes the dictionary version tag, used here only
// below 3.12; the watcher calls and their events are unchanged in both.
// PyFrame_New, PyTraceBack_Here and PyCode_NewEmpty are still declared and
// not deprecated, and a frame still takes its line from the code object.
// The private calls left (_PyDict_GetItem_KnownHash and _PyDict_Pop below
// 3.13, PyErr_Fetch below 3.12) are still declared but never reached there;
// the _PyCFunctionFast names stay as aliases of the public ones.  One private
// function is used on every version: _PyObject_GetMethod, the method lookup
// of the interpreter's own method calls, exported by every supported
// libpython (and interpreter binary) and declared below where the public
// headers no longer declare it.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace pct::compat {

// ---------------------------------------------------------------------------
// Dictionary versions: a value that changes whenever a watched dictionary
// does.  Up to 3.11 it is the dictionary's own version tag, which is unique
// across the process and changes on every modification of any dictionary.
// From 3.12 on that tag is deprecated; a dictionary watcher advances a
// process-wide counter of ours on every event of a dictionary we watch.

#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
// Whether the versions of `dict` can be trusted: always, with version tags.
inline bool watch_dict(PyObject*) {
    return true;
}
inline void invalidate_dict_versions() {}
#else
inline std::uint64_t dict_epoch = 1;
inline int dict_watcher = -1;

inline int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++dict_epoch;
    return 0;
}
inline std::uint64_t dict_version(PyObject*) {
    return dict_epoch;
}
// Whether the versions of `dict` can be trusted: false when no watcher is
// left for us (an interpreter has eight, and other code may hold them all).
// Nothing is remembered then, and no error is left set.
inline bool watch_dict(PyObject* dict) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (dict_watcher < 0) {
            PyErr_Clear();
            return false;
        }
    }
    // Not reached from Python: the watcher is ours and the dictionary a real
    // one, unless C code clears a watcher it does not own.
    if (PyDict_Watch(dict_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
inline void invalidate_dict_versions() {
    ++dict_epoch;
}
#endif

// ---------------------------------------------------------------------------
// The dictionary of an exact module object, through the dictionary offset
// that the module type publishes (what the generic attribute read uses).

inline PyObject* exact_module_dict(PyObject* module) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) +
                                         PyModule_Type.tp_dictoffset);
}

// ---------------------------------------------------------------------------
// Dictionary lookup of an exact str key by the hash stored in it.  Returns a
// borrowed reference, or null with or without an error set.

inline PyObject* dict_lookup(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_GetItem_KnownHash(dict, key,
                                     reinterpret_cast<PyASCIIObject*>(key)->hash);
#else
    return PyDict_GetItemWithError(dict, key); // reads the cached hash itself
#endif
}

// ---------------------------------------------------------------------------
// Exactly a Python function (not a subclass).

inline bool is_python_function(PyObject* obj) {
    return Py_TYPE(obj) == &PyFunction_Type;
}

// ---------------------------------------------------------------------------
// The interpreter's own method lookup (what a method call in Python code
// uses): 1 with an unbound method descriptor of the type in *method, which
// the read would have bound to `obj`; 0 with the attribute itself, or with
// null and an exception set.  Exported by every supported libpython; from
// 3.13 on it is declared only in the internal headers.

#if PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

inline int find_method(PyObject* obj, PyObject* name, PyObject** method) {
    *method = nullptr;
    return _PyObject_GetMethod(obj, name, method);
}

// ---------------------------------------------------------------------------
// Evaluating a Python function's code with positional arguments only.
// On 3.9 a frame is filled directly when the code allows it, as the
// interpreter's own fast path does.  From 3.10 on the interpreter has no such
// path and frames are not meant to be filled from outside (on 3.10 a frame
// made this way can lose an exception raised while it runs out of memory):
// its own vectorcall is the supported way.

#if PY_VERSION_HEX < 0x030A0000
// Making a frame looks up __builtins__ in the function's globals, which
// compares keys and so may run Python code that assigns the function's
// __code__, __defaults__ or __kwdefaults__.  The code is held until the frame
// holds it; the caller holds what else it passes.
inline PyObject* eval_in_new_frame(PyCodeObject* code, PyObject* globals,
                                   PyObject* const* args, Py_ssize_t nargs) {
    Py_INCREF(code);
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) return nullptr;
    PyObject** locals = frame->f_localsplus;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        locals[i] = args[i];
    }
    PyObject* result = PyEval_EvalFrameEx(frame, 0);
    Py_DECREF(frame);
    return result;
}
#endif

#if PY_VERSION_HEX < 0x030A0000
// The parts of a function that Python code may assign while its frame is
// made, held by the general path for the whole evaluation.
struct held_function_parts {
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    explicit held_function_parts(PyObject* func)
        : code(PyFunction_GET_CODE(func)), defaults(PyFunction_GET_DEFAULTS(func)),
          kwdefaults(PyFunction_GET_KW_DEFAULTS(func)) {
        Py_INCREF(code);
        Py_XINCREF(defaults);
        Py_XINCREF(kwdefaults);
    }
    ~held_function_parts() {
        Py_DECREF(code);
        Py_XDECREF(defaults);
        Py_XDECREF(kwdefaults);
    }
    held_function_parts(const held_function_parts&) = delete;
    held_function_parts& operator=(const held_function_parts&) = delete;
};

inline PyObject* eval_with_defaults(PyCodeObject* code, PyObject* globals,
                                    PyObject* defaults) {
    Py_INCREF(defaults);
    PyObject* result = eval_in_new_frame(code, globals, &PyTuple_GET_ITEM(defaults, 0),
                                         PyTuple_GET_SIZE(defaults));
    Py_DECREF(defaults);
    return result;
}
#endif

inline PyObject* eval_python_function(PyObject* func, PyObject* const* args,
                                      Py_ssize_t nargs) {
#if PY_VERSION_HEX < 0x030A0000
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
    PyObject* globals = PyFunction_GET_GLOBALS(func); // read-only from Python
    PyObject* defaults = PyFunction_GET_DEFAULTS(func);
    constexpr int plain_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
    if (code->co_kwonlyargcount == 0 && code->co_flags == plain_flags) {
        if (defaults == nullptr && code->co_argcount == nargs)
            return eval_in_new_frame(code, globals, args, nargs);
        if (nargs == 0 && defaults != nullptr &&
            code->co_argcount == PyTuple_GET_SIZE(defaults))
            return eval_with_defaults(code, globals, defaults);
    }
    held_function_parts held(func);
    PyObject* const* default_items =
        defaults != nullptr ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int default_count = defaults != nullptr ? (int)PyTuple_GET_SIZE(defaults) : 0;
    return PyEval_EvalCodeEx(held.code, globals, nullptr, args, (int)nargs, nullptr, 0,
                             default_items, default_count, held.kwdefaults,
                             PyFunction_GET_CLOSURE(func));
#else
    return PyObject_Vectorcall(func, args, (size_t)nargs, nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Traceback frames.  Up to 3.10 the current line is a frame field; later
// frames take it from the code object, whose first line is already `line`.

inline void set_frame_line(PyFrameObject* frame, int line) {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// ---------------------------------------------------------------------------
// Setting the pending exception aside and putting it back.

struct saved_error {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
#else
    PyObject* exception = nullptr;
#endif
};

inline saved_error save_error() {
    saved_error saved;
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Fetch(&saved.type, &saved.value, &saved.traceback);
#else
    saved.exception = PyErr_GetRaisedException();
#endif
    return saved;
}

inline void restore_error(saved_error& saved) {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Restore(saved.type, saved.value, saved.traceback);
#else
    PyErr_SetRaisedException(saved.exception);
#endif
    saved = saved_error{};
}

inline void drop_error(saved_error& saved) {
#if PY_VERSION_HEX < 0x030C0000
    Py_XDECREF(saved.type);
    Py_XDECREF(saved.value);
    Py_XDECREF(saved.traceback);
#else
    Py_XDECREF(saved.exception);
#endif
    saved = saved_error{};
}

// ---------------------------------------------------------------------------
// Check-and-act on a dictionary in one operation.  A lookup compares keys,
// and a key with the same hash but another type may run Python code there,
// which can store or delete the very entry being looked up; an answer taken
// in one call and acted on in another may be stale by then.  Both helpers
// act on what the dictionary holds when their own search ends.

// Stores `value` under `key` unless something is stored there already:
// 1 when it stored it, 0 when it left an entry alone, -1 with an error set.
inline int dict_store_if_absent(PyObject* dict, PyObject* key, PyObject* value) {
#if PY_VERSION_HEX < 0x030D0000
    // PyDict_SetDefault searches and stores without running code in between,
    // but does not say which it did; an entry present before it is told by a
    // search of its own first.  Only Python code run by the second search can
    // store `value` itself meanwhile, and that counts as this store.
    PyObject* present = PyDict_GetItemWithError(dict, key);
    if (present != nullptr) return 0;
    if (PyErr_Occurred()) return -1;
    PyObject* stored = PyDict_SetDefault(dict, key, value); // borrowed
    if (stored == nullptr) return -1;
    return stored == value ? 1 : 0;
#else
    PyObject* stored = nullptr;
    int present = PyDict_SetDefaultRef(dict, key, value, &stored);
    Py_XDECREF(stored);
    return present < 0 ? -1 : present == 0 ? 1 : 0;
#endif
}

// Removes the entry under `key` and gives its value (a new reference), or
// null: with an error set on failure, without one when there was none.
inline PyObject* dict_pop(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX < 0x030D0000
    PyObject* value = _PyDict_Pop(dict, key, nullptr);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
#else
    PyObject* value = nullptr;
    return PyDict_Pop(dict, key, &value) < 0 ? nullptr : value;
#endif
}

} // namespace pct::compat
