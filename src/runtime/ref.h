// Owning object reference.
//
// A Ref holds one strong reference and releases it when it goes out of scope,
// so a temporary can never leak on an early return.  It is move-only; use
// release() to hand the reference on (for example as a function's result).
#pragma once

#include <Python.h>

namespace pct {

class Ref {
  public:
    constexpr Ref() noexcept = default;

    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference to a borrowed object (which may be null).
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }

  private:
    explicit constexpr Ref(PyObject* obj) noexcept : ptr_(obj) {}
    PyObject* ptr_ = nullptr;
};

// Stores a new reference in a process-wide slot, releasing what it held.
inline void replace(PyObject*& slot, Ref value) noexcept {
    Py_XSETREF(slot, value.release());
}

// Stores a new reference in a process-wide slot and hands back what it held,
// for a caller that must finish writing other slots before anything old is
// released (a release may run Python code, which may read them all).
[[nodiscard]] inline Ref exchange(PyObject*& slot, Ref value) noexcept {
    Ref old = Ref::steal(slot);
    slot = value.release();
    return old;
}

} // namespace pct
