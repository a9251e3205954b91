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
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

PyMethodDef methods[] = {
    {"isdir", isdir, METH_O, nullptr},
    {"isdir_cached", isdir_cached, METH_O, nullptr},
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
    }
    return PyModule_Create(&definition);
}
