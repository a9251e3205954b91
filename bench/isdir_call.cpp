// A bound for output_path's success path, for the benchmark only (never part
// of the module): what a plain extension function does to answer with
// os.path.isdir.  `isdir_call.isdir(path)` reads `path` and `isdir` from the
// os module (imported once) with the generic attribute read, as every call
// has to for a later replacement of os.path or os.path.isdir to be seen, and
// calls os.path.isdir(path) through vectorcall.  Calling a Python function
// from C enters a new evaluation of its frame, which plain Python code calling
// it avoids from 3.11 on.
//
// `isdir_call.isdir_cached(path)` calls the os.path.isdir found at import,
// with no lookup at all: the least that any extension function can do.
//
// `isdir_call.fail(path)` and `isdir_call.fail_with_entry(path)` are bounds
// for the failure path: the os.path.isdir found at import, then
// NotADirectoryError(path) made by vectorcall and raised; the second also adds
// one traceback entry as the module must (a frame of a code object made once,
// on line 9, with a namespace holding __builtins__ and __name__ as its
// globals).  Their
// difference is what that entry alone costs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

namespace {

PyObject* os_module = nullptr;
PyObject* isdir_function = nullptr;
PyObject* path_name = nullptr;
PyObject* isdir_name = nullptr;

PyObject* isdir(PyObject*, PyObject* path) {
    PyObject* os_path = PyObject_GetAttr(os_module, path_name);
    if (os_path == nullptr) return nullptr;
    PyObject* function = PyObject_GetAttr(os_path, isdir_name);
    Py_DECREF(os_path);
    if (function == nullptr) return nullptr;
    PyObject* args[] = {path};
    PyObject* result = PyObject_Vectorcall(function, args, 1, nullptr);
    Py_DECREF(function);
    return result;
}

PyObject* isdir_cached(PyObject*, PyObject* path) {
    PyObject* args[] = {path};
    return PyObject_Vectorcall(isdir_function, args, 1, nullptr);
}

PyObject* entry_globals = nullptr;
PyCodeObject* entry_code = nullptr;

PyObject* fail(PyObject*, PyObject* path) {
    PyObject* args[] = {path};
    PyObject* result = PyObject_Vectorcall(isdir_function, args, 1, nullptr);
    if (result == nullptr) return nullptr;
    int is_directory = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (is_directory < 0) return nullptr;
    if (is_directory) {
        Py_INCREF(path);
        return path;
    }
    PyObject* error = PyObject_Vectorcall(PyExc_NotADirectoryError, args, 1, nullptr);
    if (error == nullptr) return nullptr;
    PyErr_SetObject(PyExc_NotADirectoryError, error);
    Py_DECREF(error);
    return nullptr;
}

PyObject* fail_with_entry(PyObject* self, PyObject* path) {
    PyObject* result = fail(self, path);
    if (result != nullptr) return result;
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), entry_code, entry_globals, nullptr);
    if (frame == nullptr) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = 9;
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    return nullptr;
}

PyMethodDef methods[] = {
    {"isdir", isdir, METH_O, nullptr},
    {"isdir_cached", isdir_cached, METH_O, nullptr},
    {"fail", fail, METH_O, nullptr},
    {"fail_with_entry", fail_with_entry, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "isdir_call", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_isdir_call() {
    if (os_module == nullptr) {
        path_name = PyUnicode_InternFromString("path");
        isdir_name = PyUnicode_InternFromString("isdir");
        if (path_name == nullptr || isdir_name == nullptr) return nullptr;
        os_module = PyImport_ImportModule("os");
        if (os_module == nullptr) return nullptr;
        PyObject* os_path = PyObject_GetAttr(os_module, path_name);
        if (os_path == nullptr) return nullptr;
        isdir_function = PyObject_GetAttr(os_path, isdir_name);
        Py_DECREF(os_path);
        if (isdir_function == nullptr) return nullptr;
        entry_code = PyCode_NewEmpty("Pre_config_tesra", "bench", 9);
        entry_globals = PyDict_New();
        PyObject* builtins = PyImport_ImportModule("builtins");
        // A frame's function takes its module name from the globals; a
        // missing one would make the frame fail while the error is pending.
        PyObject* name_of_globals = path_name;
        if (entry_code == nullptr || entry_globals == nullptr || builtins == nullptr ||
            PyDict_SetItemString(entry_globals, "__builtins__", builtins) < 0 ||
            PyDict_SetItemString(entry_globals, "__name__", name_of_globals) < 0)
            return nullptr;
        Py_DECREF(builtins);
    }
    return PyModule_Create(&definition);
}
