// Global, builtin and attribute lookups.

#include "runtime/runtime.h"

#include <utility>

#include "runtime/compat.h"

namespace pct {
namespace {

Ref not_defined(PyObject* name) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref get_builtin_name(PyObject* name, attribute_lookup_site& site) {
    Ref value = get_module_attribute(builtins_module, name, site);
    return value ? std::move(value) : not_defined(name);
}

} // namespace

int track_namespace(PyObject* namespace_dict) {
    // Sites filled from an earlier namespace must not match the new one.
    compat::invalidate_dict_versions();
    return compat::watch_dict(namespace_dict);
}

Ref search_module_global(PyObject* name, global_lookup_site& site) {
    // The version is read before the search: should the search itself change
    // the namespace, the next lookup sees a newer version and searches again.
    std::uint64_t version = compat::dict_version(module_namespace);
    if (site.version == version) {
        if (site.value != nullptr) return Ref::borrow(site.value);
        return get_builtin_name(name, site.builtin);
    }
    PyObject* value = compat::dict_lookup(module_namespace, name);
    // A search that raised found nothing out: it is not remembered as absent.
    if (value == nullptr && PyErr_Occurred()) return {};
    site.version = version;
    site.value = value;
    if (value != nullptr) return Ref::borrow(value);
    return get_builtin_name(name, site.builtin);
}

Ref get_builtin_name(PyObject* name) {
    Ref value = get_attribute(builtins_module, name);
    return value ? std::move(value) : not_defined(name);
}

Ref get_attribute(PyObject* object, PyObject* name) {
    getattrofunc hook = Py_TYPE(object)->tp_getattro;
    if (hook != nullptr) return Ref::steal(hook(object, name));
    return Ref::steal(PyObject_GetAttr(object, name));
}

Ref search_module_attribute(PyObject* object, PyObject* name,
                            attribute_lookup_site& site) {
    if (!PyModule_CheckExact(object)) return get_attribute(object, name);
    PyObject* dict = PyModule_GetDict(object);

    // The module type is immutable, so while the dictionary is unchanged an
    // attribute that the full read found in it stays the same object.
    if (compat::watch_dict(dict) < 0) return {};
    std::uint64_t version = compat::dict_version(dict);
    Ref value = get_attribute(object, name);
    if (!value) return value;
    if (compat::dict_version(dict) == version &&
        compat::dict_lookup(dict, name) == value.get()) {
        site.dict = dict;
        site.version = version;
        site.value = value.get();
    } else {
        PyErr_Clear(); // a failed search only means nothing is remembered
        site.dict = nullptr;
    }
    return value;
}

} // namespace pct
