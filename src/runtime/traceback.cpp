// Traceback entries for failure locations.
//
// Each failure location becomes a frame of an empty code object that carries
// the labels and the line.  The code objects are cached, one per location, so
// a failure costs no code-object creation after the first at that location.

#include "runtime/runtime.h"

#include <cstring>

#include "runtime/compat.h"

namespace pct {
namespace {

// A failure location.  Two locations on the same line may carry different
// labels, so the key is the line and both labels.
struct location {
    int line;
    const char* function_label;
    const char* file_label;
};

int compare(const location& a, const location& b) {
    if (a.line != b.line) return a.line < b.line ? -1 : 1;
    // Labels are usually the same static strings.
    if (a.function_label == b.function_label && a.file_label == b.file_label) return 0;
    if (int order = std::strcmp(a.function_label, b.function_label)) return order;
    // Not reached from Python: every location passes the same static labels, so
    // equal function labels come with the same file label and end above.
    return std::strcmp(a.file_label, b.file_label);
}

struct code_cache_entry {
    PyCodeObject* code; // strong reference, never released
    location key;
};

// Sorted by key; grows by 64 entries and is never freed.
struct {
    int count = 0;
    int capacity = 0;
    code_cache_entry* entries = nullptr;
} code_cache;

constexpr int code_cache_growth = 64;

// Binary search: the index of `key`, or -1 with its sorted place in `*slot`.
int find_code(const location& key, int* slot) {
    int low = 0;
    int high = code_cache.count;
    while (low < high) {
        int mid = low + (high - low) / 2;
        int order = compare(code_cache.entries[mid].key, key);
        if (order == 0) return mid;
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    *slot = low;
    return -1;
}

// Keeps `code` at its sorted place.  Running out of memory only skips this.
void insert_code(int slot, const location& key, PyCodeObject* code) {
    if (code_cache.count == code_cache.capacity) {
        int capacity = code_cache.capacity + code_cache_growth;
        void* grown = PyMem_Realloc(code_cache.entries,
                                    sizeof(code_cache_entry) * (size_t)capacity);
        if (grown == nullptr) return;
        code_cache.entries = static_cast<code_cache_entry*>(grown);
        code_cache.capacity = capacity;
    }
    code_cache_entry* at = code_cache.entries + slot;
    std::memmove(at + 1, at,
                 sizeof(code_cache_entry) * (size_t)(code_cache.count - slot));
    Py_INCREF(code);
    at->code = code;
    at->key = key;
    ++code_cache.count;
}

// The code object for `key`: a new reference, or null with an exception set
// (the creation's own, which then replaces the pending one).
PyCodeObject* code_for(const location& key) {
    int slot = 0;
    int found = find_code(key, &slot);
    if (found >= 0) {
        PyCodeObject* code = code_cache.entries[found].code;
        Py_INCREF(code);
        return code;
    }
    compat::saved_error pending = compat::save_error();
    PyCodeObject* code = PyCode_NewEmpty(key.file_label, key.function_label, key.line);
    if (code == nullptr) {
        compat::drop_error(pending);
        return nullptr;
    }
    compat::restore_error(pending);
    insert_code(slot, key, code);
    return code;
}

} // namespace

void add_traceback(const char* function_label, int line, const char* file_label) {
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(code_for({line, function_label, file_label})));
    if (!code) return;
    // The frame is made with the failure set aside: its constructor takes a
    // pending exception for a failed lookup of the namespace's builtins.
    compat::saved_error pending = compat::save_error();
    // That lookup compares keys, which may run Python code that replaces the
    // namespace; the frame's globals are held until the frame holds them.
    Ref globals = Ref::borrow(module_namespace);
    auto* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    globals.get(), nullptr);
    if (frame == nullptr) PyErr_Clear(); // the failure being reported wins
    compat::restore_error(pending);
    if (frame == nullptr) return;
    Ref frame_ref = Ref::steal(reinterpret_cast<PyObject*>(frame));
    compat::set_frame_line(frame, line);
    PyTraceBack_Here(frame);
}

} // namespace pct
