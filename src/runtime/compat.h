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
// Dictionary versions: a value that changes whenever a watched dictionary
// does.  Up to 3.11 it is the dictionary's own version tag, which is unique
// across the process and changes on every modification of any dictionary.
// From 3.12 on that tag is deprecated; a dictionary watcher advances a
// process-wide counter of ours on every event of a dictionary we watch.

#if PY_VERSION_HEX < 0x030C0000
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline int watch_dict(PyObject*) {
    return 0;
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
inline int watch_dict(PyObject* dict) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (dict_watcher < 0) return -1;
    }
    return PyDict_Watch(dict_watcher, dict);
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
// Evaluating a Python function's code with positional arguments only.
// On 3.9 a frame is filled directly when the code allows it, as the
// interpreter's own fast path does.  From 3.10 on the interpreter has no such
// path and frames are not meant to be filled from outside (on 3.10 a frame
// made this way can lose an exception raised while it runs out of memory):
// its own vectorcall is the supported way.

#if PY_VERSION_HEX < 0x030A0000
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
#if PY_VERSION_HEX < 0x030A0000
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
