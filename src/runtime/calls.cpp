// Calls without argument tuples where the callee allows it.
//
// Python functions are evaluated directly and built-in functions are entered
// through their C entry; everything else goes through its type's call slot.
// The recursion guard and the null-result check sit where the interpreter's
// own call path would put them for that kind of callee.

#include "runtime/runtime.h"

#include "runtime/compat.h"

namespace pct {
namespace {

constexpr const char recursion_context[] = " while calling a Python object";

// A callee that returned null must have set an exception.
PyObject* checked_result(PyObject* result) {
    if (result == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError,
                        "NULL result without error in PyObject_Call");
    return result;
}

// The convention bits of a built-in function, without those that do not
// change how its entry is called.
int calling_convention(PyObject* func) {
    return PyCFunction_GET_FLAGS(func) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
}

bool is_vector_convention(PyObject* func) {
    return (calling_convention(func) & ~METH_KEYWORDS) == METH_FASTCALL;
}

// Direct entry of a no-argument or one-object built-in: `arg` is null for the
// former.
Ref call_simple_builtin(PyObject* func, PyObject* arg) {
    PyObject* self = PyCFunction_GET_SELF(func);
    PyCFunction entry = PyCFunction_GET_FUNCTION(func);
    if (Py_EnterRecursiveCall(recursion_context)) return {};
    PyObject* result = entry(self, arg);
    Py_LeaveRecursiveCall();
    return Ref::steal(checked_result(result));
}

Ref call_through_slot(PyObject* callable, PyObject* args, PyObject* kwargs) {
    ternaryfunc slot = Py_TYPE(callable)->tp_call;
    if (slot == nullptr) return Ref::steal(PyObject_Call(callable, args, kwargs));
    if (Py_EnterRecursiveCall(recursion_context)) return {};
    PyObject* result = slot(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return Ref::steal(checked_result(result));
}

Ref call_with_new_tuple(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return call_through_slot(callable, tuple.get(), nullptr);
}

// The shared path of the one- and two-argument forms.
Ref call_vector(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
    if (compat::is_python_function(callable))
        return call_python_function(callable, args, nargs);
    // A class (the usual callee that is neither) is never a built-in function.
    if (!PyType_Check(callable) && PyCFunction_Check(callable)) {
        if (nargs == 1 && calling_convention(callable) == METH_O)
            return call_simple_builtin(callable, args[0]);
        // Through its own vector entry, which checks the recursion limit and
        // the result as an ordinary call does; a tuple is all it saves.
        if (is_vector_convention(callable))
            return Ref::steal(
                PyObject_Vectorcall(callable, args, (size_t)nargs, nullptr));
    }
    return call_with_new_tuple(callable, args, nargs);
}

} // namespace

Ref call_python_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs) {
    if (Py_EnterRecursiveCall(recursion_context)) return {};
    PyObject* result = compat::eval_python_function(func, args, nargs);
    Py_LeaveRecursiveCall();
    return Ref::steal(result);
}

Ref call_no_args(PyObject* callable) {
    if (compat::is_python_function(callable))
        return call_python_function(callable, nullptr, 0);
    if (PyCFunction_Check(callable) && calling_convention(callable) == METH_NOARGS)
        return call_simple_builtin(callable, nullptr);
    Ref args = Ref::borrow(empty_tuple);
    return call_through_slot(callable, args.get(), nullptr);
}

Ref call_one_arg_to_other(PyObject* callable, PyObject* arg) {
    PyObject* args[1] = {arg};
    return call_vector(callable, args, 1);
}

Ref call_self_and_arg(PyObject* callable, PyObject* self, PyObject* arg) {
    PyObject* args[2] = {self, arg};
    return call_vector(callable, args, 2);
}

Ref call_with_keywords(const method_read& method, PyObject* args, PyObject* kwargs,
                       PyObject* names, PyObject* const* values) {
    if (plain_calls || method.self == nullptr)
        return call_through_slot(method.callable.get(), args, kwargs);
    // What the bound method's call slot would do (see "Shortcuts" in
    // runtime.h): the self put in front of the positional argument, the
    // dictionary's keys as keyword names after it, its values in the same
    // order, and the function's vectorcall, inside the same guard.  Every
    // object in the vector is held by the caller for the whole call.
    assert(PyTuple_GET_SIZE(args) == 1 && PyTuple_GET_SIZE(names) <= 3);
    // One free slot before the arguments, for a callee that prepends its own.
    // The three slots are copied whatever the count: a copying loop would be
    // compiled to a call of memcpy, whose glibc symbol is newer than every
    // other the module needs.
    PyObject* vector[6] = {nullptr,   method.self, PyTuple_GET_ITEM(args, 0),
                           values[0], values[1],   values[2]};
    if (Py_EnterRecursiveCall(recursion_context)) return {};
    PyObject* result = PyObject_Vectorcall(method.callable.get(), vector + 1,
                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    Py_LeaveRecursiveCall();
    return Ref::steal(result);
}

} // namespace pct
