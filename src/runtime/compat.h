// Interpreter-version differences, each behind one short function.
//
// The module and its runtime are written against these helpers only; no other
// file tests PY_VERSION_HEX.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace pct::compat {

// ---------------------------------------------------------------------------
// Namespace version: a value that changes whenever the module namespace does.
// Up to 3.11 that is the dictionary's own version tag.  From 3.12 on the tag
// is deprecated, and a dictionary watcher advances a counter of ours instead.

#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t namespace_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline int watch_namespace(PyObject*) {
    return 0;
}
#else
inline std::uint64_t namespace_epoch = 1;
inline int namespace_watcher = -1;

inline int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++namespace_epoch;
    return 0;
}
inline std::uint64_t namespace_version(PyObject*) {
    return namespace_epoch;
}
inline int watch_namespace(PyObject* dict) {
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(on_namespace_event);
        if (namespace_watcher < 0) return -1;
    }
    ++namespace_epoch; // a new namespace invalidates every lookup site
    return PyDict_Watch(namespace_watcher, dict);
}
#endif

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
// Evaluating a Python function's code with positional arguments only.
// Up to 3.10 a frame is filled directly when the code allows it; later
// versions do the same inside their own vectorcall, which is the only
// supported way there.

#if PY_VERSION_HEX < 0x030B0000
inline PyObject* eval_in_new_frame(PyCodeObject* code, PyObject* globals,
                                   PyObject* const* args, Py_ssize_t nargs) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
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

inline PyObject* eval_python_function(PyObject* func, PyObject* const* args,
                                      Py_ssize_t nargs) {
#if PY_VERSION_HEX < 0x030B0000
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
    PyObject* globals = PyFunction_GET_GLOBALS(func);
    PyObject* defaults = PyFunction_GET_DEFAULTS(func);
    constexpr int plain_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
    if (code->co_kwonlyargcount == 0 && code->co_flags == plain_flags) {
        if (defaults == nullptr && code->co_argcount == nargs)
            return eval_in_new_frame(code, globals, args, nargs);
        if (nargs == 0 && defaults != nullptr &&
            code->co_argcount == PyTuple_GET_SIZE(defaults))
            return eval_in_new_frame(code, globals, &PyTuple_GET_ITEM(defaults, 0),
                                     PyTuple_GET_SIZE(defaults));
    }
    PyObject* const* default_items =
        defaults != nullptr ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int default_count = defaults != nullptr ? (int)PyTuple_GET_SIZE(defaults) : 0;
    return PyEval_EvalCodeEx(reinterpret_cast<PyObject*>(code), globals, nullptr, args,
                             (int)nargs, nullptr, 0, default_items, default_count,
                             PyFunction_GET_KW_DEFAULTS(func),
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
// A new reference to the module registered under `name` (created if absent).

inline PyObject* registered_module(const char* name) {
#if PY_VERSION_HEX < 0x030D0000
    PyObject* module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
#else
    return PyImport_AddModuleRef(name);
#endif
}

} // namespace pct::compat
