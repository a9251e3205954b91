// Printing one value and raising an exception object.

#include "runtime/runtime.h"

#include "runtime/compat.h"

namespace pct {
namespace {

// The builtins' print, looked up at the first echo line and then kept, so a
// later replacement of builtins.print is not seen.
PyObject* print_function = nullptr;

} // namespace

int print_one(PyObject* value) {
    if (print_function == nullptr) {
        Ref builtins = Ref::borrow(builtins_module);
        Ref found = get_attribute(builtins.get(), name(name_print));
        if (!found) return -1;
        // The read may have run an echo of its own, which kept its print.
        if (print_function == nullptr) print_function = found.release();
    }
#ifdef PCT_DELIBERATE_LEAK
    Py_INCREF(value); // test-only fault: one reference never released
#endif
    PyObject* print = print_function; // set once, never released
    if constexpr (plain_calls) {
        Ref args = Ref::steal(PyTuple_Pack(1, value));
        if (!args) return -1;
        Ref result = Ref::steal(PyObject_Call(print, args.get(), nullptr));
        return result ? 0 : -1;
    }
    // What the call with a one-element tuple gives (see "Shortcuts" in
    // runtime.h): a callee that takes vectors, as the builtins' print does, is
    // handed the value itself; any other gets a tuple made for it.
    Ref result = Ref::steal(PyObject_Vectorcall(print, &value, 1, nullptr));
    return result ? 0 : -1;
}

void raise_object(PyObject* object) {
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
        return;
    }
    if (!PyExceptionClass_Check(object)) {
        PyErr_SetString(PyExc_TypeError,
                        "raise: exception class must be a subclass of BaseException");
        return;
    }
    Ref instance = call_no_args(object);
    if (!instance) return;
    if (PyExceptionInstance_Check(instance.get())) {
        PyErr_SetObject(object, instance.get());
        return;
    }
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %R",
                 object, Py_TYPE(instance.get()));
}

} // namespace pct
