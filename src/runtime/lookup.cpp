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

namespace {
// False while the namespace's versions cannot be trusted: global sites then
// remember nothing.
bool namespace_watched = true;
} // namespace

void track_namespace(PyObject* namespace_dict) {
    // Sites filled from an earlier namespace must not match the new one.
    compat::invalidate_dict_versions();
    namespace_watched = compat::watch_dict(namespace_dict);
}

Ref search_module_global(PyObject* name, global_lookup_site& site) {
    // The key comparisons of the search may run Python code that replaces the
    // namespace: the one searched is held until its value is referenced.
    Ref namespace_dict = Ref::borrow(module_namespace);
    // The version is read before the search: should the search itself change
    // the namespace, the next lookup sees a newer version and searches again.
    std::uint64_t version = compat::dict_version(namespace_dict.get());
    if (site.version == version) {
        if (site.value != nullptr) return Ref::borrow(site.value);
        return get_builtin_name(name, site.builtin);
    }
    Ref value = Ref::borrow(compat::dict_lookup(namespace_dict.get(), name));
    // A search that raised found nothing out: it is not remembered as absent.
    if (!value && PyErr_Occurred()) return {};
    // Versions start at 1, so a site given 0 never answers.
    site.version = namespace_watched ? version : 0;
    site.value = value.get();
    if (value) return value;
    return get_builtin_name(name, site.builtin);
}

Ref get_attribute(PyObject* object, PyObject* name) {
    getattrofunc hook = Py_TYPE(object)->tp_getattro;
    if (hook != nullptr) return Ref::steal(hook(object, name));
    return Ref::steal(PyObject_GetAttr(object, name));
}

method_read get_method(PyObject* object, PyObject* name) {
    method_read method;
    // A type with a hook of its own reads through it, as get_attribute does.
    if (plain_calls || Py_TYPE(object)->tp_getattro != PyObject_GenericGetAttr) {
        method.callable = get_attribute(object, name);
        return method;
    }
    // The generic read's own steps, in its order (the type's data
    // descriptors, then the instance dictionary, then the type's other
    // attributes), stopping short of binding a method descriptor.
    PyObject* found = nullptr;
    int unbound = compat::find_method(object, name, &found);
    method.callable = Ref::steal(found);
    if (unbound == 0) return method;
    if (compat::is_python_function(found)) {
        method.self = object;
        return method;
    }
    // Any other method descriptor is bound as the generic read binds it.
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind != nullptr)
        method.callable = Ref::steal(
            bind(found, object, reinterpret_cast<PyObject*>(Py_TYPE(object))));
    return method;
}

Ref search_module_attribute(PyObject* object, PyObject* name,
                            attribute_lookup_site& site) {
    // The read and the search below may run Python code that drops the
    // caller's last reference to the module (the builtins module is one).
    Ref module = Ref::borrow(object);
    PyObject* dict = !plain_calls && PyModule_CheckExact(object)
                         ? compat::exact_module_dict(object)
                         : nullptr;
    if (dict == nullptr) return get_attribute(object, name);

    // The module type is immutable, so while the dictionary is unchanged an
    // attribute that the full read found in it stays the same object.
    if (!compat::watch_dict(dict)) return get_attribute(object, name);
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
        site.dict = no_dictionary;
    }
    return value;
}

} // namespace pct
