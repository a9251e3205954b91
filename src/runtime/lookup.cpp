// Global, builtin and attribute lookups.

#include "runtime/runtime.h"

#include "runtime/compat.h"

namespace pct {

int track_namespace(PyObject* namespace_dict) {
    return compat::watch_namespace(namespace_dict);
}

Ref get_module_global(PyObject* name, global_lookup_site& site) {
    // The version is read before the search: should the search itself change
    // the namespace, the next lookup sees a newer version and searches again.
    std::uint64_t version = compat::namespace_version(module_namespace);
    if (site.version == version) {
        if (site.value != nullptr) return Ref::borrow(site.value);
        return get_builtin_name(name);
    }
    PyObject* value = compat::dict_lookup(module_namespace, name);
    site.version = version;
    site.value = value;
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return get_builtin_name(name);
}

Ref get_builtin_name(PyObject* name) {
    Ref value = get_attribute(builtins_module, name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

Ref get_attribute(PyObject* object, PyObject* name) {
    getattrofunc hook = Py_TYPE(object)->tp_getattro;
    if (hook != nullptr) return Ref::steal(hook(object, name));
    return Ref::steal(PyObject_GetAttr(object, name));
}

} // namespace pct
