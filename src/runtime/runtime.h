// Runtime support: how the module's code looks up globals, attributes and
// builtins, calls objects, prints, raises, and records failure locations.
//
// Every operation returning a Ref gives a new reference, or an empty Ref with
// the interpreter's exception set.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/compat.h"
#include "runtime/ref.h"

namespace pct {

// ---------------------------------------------------------------------------
// Process-wide objects, owned by the module shell.  The exec phase sets them
// before any operation below runs.
//
// The rule for using them.  An import that fails after output_path or
// get_options was bound leaves those functions callable, and the exec phase
// of a later import replaces every object below, releasing the old one.  That
// later import can start inside any Python code the module runs: a key
// comparison in a dictionary lookup, an attribute read, a call, a print, a
// format, a truth test or a warning.  So a process-wide object is read at the
// moment it is used, and across any such operation it is held by a Ref of its
// user.  Borrowing across one is allowed only where the object cannot be
// released there:
//  - the interned names: interning the same text again gives back the same
//    object, so a re-run exec phase stores the very object it replaces;
//  - print_function, the traceback code objects and get_options' keyword-name
//    tuples: set once, never released;
//  - the values of lookup sites, while the dictionary they came from is
//    unchanged: a peek runs no code, and the value is referenced before any
//    code runs.
//
// The same holds for what the exec phase takes from sys.modules (the
// builtins module, the registry itself): referenced as soon as the search
// that found it ends, since that search compares keys and may run code that
// replaces the entry.  And a step that reads process-wide state and then
// writes it does both in one operation that runs no Python code in between,
// or writes first and releases afterwards:
//  - sys.modules is searched and stored (or searched and emptied) in one
//    dictionary operation, which acts on what the dictionary holds when its
//    own search ends;
//  - the adoption of a module writes all its records before it releases
//    what they held, and a failed exec phase ends the adoption before it
//    reports the failure, since either release or report may run Python code.
// The import lock does not cover every way in: the loader's create and exec
// calls (importlib.machinery.ExtensionFileLoader, _imp.create_dynamic and
// _imp.exec_dynamic) may be made from two threads at once, which change
// places wherever Python code runs.  What each such meeting gives:
//  - a create phase while another thread's exec phase has a module adopted
//    hands out that module, and its exec phase returns at once, as for any
//    later import: the caller gets the module its first exec is still
//    filling, as a circular import does;
//  - a create phase while a failed exec phase reports its failure makes a
//    new module, whose exec phase starts over;
//  - two exec phases of different modules cannot both adopt: the re-entry
//    guard is read again after the only Python code that runs before the
//    adoption (the version warning), and nothing runs between that reading
//    and the adoption;
//  - the state block that a re-import strands is freed by the exec phase
//    that finds its successor, which runs no Python code in between, and a
//    failed exec phase frees none: its module still owns its own.

// ---------------------------------------------------------------------------
// Shortcuts.  Where the module's call paths give more than an ordinary call
// of the interpreter, they do it through the shortcuts below, each of which
// must do all that the generic path it replaces does: hold the same objects
// for as long, make the same checks, and let Python code run at the same
// points (or at none where the generic path allocates only).  The plain
// build (the CMake option PRE_CONFIG_TESRA_PLAIN_CALLS, for tests) takes the
// generic path everywhere, and the tests compare the two builds.
//
// Where Python code can run inside a call on every version: a dictionary
// search that compares keys (a str subclass with another __eq__), an
// attribute read (descriptors, __getattr__), a callee's frame set-up (on 3.9
// the lookup of __builtins__ in its globals), and, on 3.9 to 3.11, every
// allocation of an object the collector tracks, which may start a collection
// that runs finalizers and gc.callbacks.  Any of these may run the exec phase
// again and replace every process-wide object (see the ownership rule).
//
// 1. Module attribute sites (os.path, os.path.isdir, the builtins behind a
//    global).  Generic: get_attribute at every call: the module type's read
//    (the type's attributes, then the module's dictionary, searched with key
//    comparisons, then its __getattr__).  Shortcut: while the object is an
//    exact module (its type is immutable, so no descriptor can appear) whose
//    dictionary is the one read last and unchanged since, the value the full
//    read found then is what it would find now.  A peek runs no code and the
//    value is referenced before any code runs.  What differs: a colliding
//    key's __eq__ runs at the search only, not at every call, as for the
//    global sites and the interpreter's own attribute caches (3.11 on).
// 2. get_method (add_argument, parse_args).  Generic: get_attribute, which
//    for a method found on the type makes a bound method (an allocation).
//    Shortcut: the interpreter's own method lookup (_PyObject_GetMethod),
//    the same steps in the same order, only for a type whose read is the
//    generic one; its unbound result is kept only for an exact Python
//    function (a bound method's call does nothing but put the self in front),
//    any other descriptor is bound as the generic read binds it.  The
//    function is held by the method_read, the self by the caller, for the
//    whole call.  What differs: no bound method is allocated, so no
//    collection can start there.
// 3. call_with_keywords, for a function found unbound by 2.  Generic: the
//    bound method's call slot inside the guard, which unpacks the dictionary
//    (a keyword-name tuple allocated, then every key and value referenced),
//    puts the self in front and calls the function's vectorcall, and checks
//    the result; the callee's frame set-up takes its own references.
//    Shortcut: the same guard; the self, the option and the values in one
//    vector, the keys as the row's name tuple (the dictionary's order), the
//    function's vectorcall through PyObject_Vectorcall, which checks the
//    result.  Every object in the vector is held by the caller for the whole
//    call (the self by get_options, the option by its tuple, the values by
//    option_keywords, the names never released), as the unpacked copies of
//    the generic path are: the frame set-up may run Python code (above) that
//    empties the dictionary or drops the module's output_path.  What
//    differs: no tuple or vector is allocated.  (The SystemError of a null
//    result without an exception, which 3.11 to 3.13 give under an
//    allocation failure, names the function on both paths: a bound method's
//    call checks its function's result before its own.)
// 4. Keyword templates (get_options' make_keywords).  Generic: a new
//    dictionary (an allocation) and the row's entries stored in order (exact
//    str keys, which run no code).  Shortcut: a copy of a template made the
//    same way at the row's first call, made again when the exec phase made
//    new texts.  Both read the texts before any allocation and hold them, so
//    a collection that runs the exec phase again meanwhile cannot free them;
//    the copy holds the very same values in the same order.
// 5. print_one.  Generic: a one-element tuple (an allocation) and
//    PyObject_Call, which enters a vector callee (the builtins' print) at its
//    vectorcall entry, inside that entry's recursion guard, and checks the
//    result.  Shortcut: PyObject_Vectorcall with the value itself: the same
//    entry, guard and check; a callee without a vector entry gets a tuple
//    made by the interpreter.  The line printed is held by its caller.
#ifdef PCT_PLAIN_CALLS
constexpr bool plain_calls = true;
#else
constexpr bool plain_calls = false;
#endif

extern PyObject* module_namespace;
extern PyObject* builtins_module;
extern PyObject* empty_tuple;

// Names and texts created once at exec.  The names are interned and every
// constant is hashed when created, so dictionary lookups use the stored hash.
enum constant : int {
    // interned names
    name_argparse,
    name_os,
    name_ArgumentParser,
    name_add_argument,
    name_parse_args,
    name_type,
    name_default,
    name_help,
    name_output_path,
    name_get_options,
    name_parser,
    name_path,
    name_isdir,
    name_NotADirectoryError,
    name_Model,
    name_SNP,
    name_output,
    name_print,
    name___test__,
    name_Pre_config_tesra,
    // plain texts
    text_option_Model,
    text_option_SNP,
    text_option_output,
    text_default_Model,
    text_default_SNP,
    text_help_Model,
    text_help_SNP,
    text_help_output,
    text_echo_Model,
    text_echo_SNP,
    text_echo_output,
    constant_count
};
constexpr int interned_count = text_option_Model;

extern PyObject* name_constants[constant_count];

inline PyObject* name(constant which) {
    return name_constants[which];
}

// ---------------------------------------------------------------------------
// Lookups.  Each place in the code that reads a module global, or an
// attribute of a module, owns one site; while the dictionary it read is
// unchanged the site answers without a dictionary search.  Values in sites
// are borrowed from those dictionaries.

// What an attribute site holds as its dictionary while it remembers nothing:
// an address that no dictionary has, and not null either, which is what a
// module made by ModuleType.__new__ alone has as its dictionary (up to 3.10).
inline char no_dictionary_marker;
inline PyObject* const no_dictionary =
    reinterpret_cast<PyObject*>(&no_dictionary_marker);

// An attribute of a module object, read from the module's dictionary.
struct attribute_lookup_site {
    PyObject* dict = no_dictionary; // the dictionary of the last read
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

struct global_lookup_site {
    std::uint64_t version = 0;     // of the module namespace at the last lookup
    PyObject* value = nullptr;     // null: the name was not in the namespace
    attribute_lookup_site builtin; // the fallback to the builtins
};

// Starts watching a namespace that the module has just adopted, so that the
// lookup sites notice its changes.  Cannot fail: where the namespace cannot
// be watched, its sites remember nothing.
void track_namespace(PyObject* namespace_dict);

Ref get_attribute(PyObject* object, PyObject* name);

// An attribute read for a call.  Where the read would make a bound method of
// a Python function found on the object's type (the methods of a Python
// class), the function is given unbound with `self`, as the interpreter's own
// method calls find it; the call below puts the self back in front of the
// arguments, which is all that the bound method's call would do.  Otherwise
// `self` is null and `callable` is what get_attribute gives.
struct method_read {
    Ref callable;
    PyObject* self = nullptr; // the object read, borrowed from the caller
    explicit operator bool() const noexcept { return bool(callable); }
};
method_read get_method(PyObject* object, PyObject* name);

// The slow paths of the two lookups below.
Ref search_module_global(PyObject* name, global_lookup_site& site);
Ref search_module_attribute(PyObject* object, PyObject* name,
                            attribute_lookup_site& site);

// What get_module_attribute returns when its site answers without a search,
// as a borrowed reference; null when a search is needed.  No code runs in a
// peek, so a chain of peeks may hold its values borrowed.
inline PyObject* peek_module_attribute(PyObject* object,
                                       const attribute_lookup_site& site) {
    if (plain_calls || !PyModule_CheckExact(object)) return nullptr;
    // A null dictionary never matches: sites hold real ones or no_dictionary.
    PyObject* dict = compat::exact_module_dict(object);
    return site.dict == dict && site.version == compat::dict_version(dict) ? site.value
                                                                           : nullptr;
}

// get_attribute, remembered per site while `object` is an exact module whose
// dictionary holds the attribute and has not changed since.
inline Ref get_module_attribute(PyObject* object, PyObject* name,
                                attribute_lookup_site& site) {
    if (PyObject* value = peek_module_attribute(object, site))
        return Ref::borrow(value);
    return search_module_attribute(object, name, site);
}

// The same for get_module_global, a builtin included.
inline PyObject* peek_module_global(const global_lookup_site& site) {
    if (site.version != compat::dict_version(module_namespace)) return nullptr;
    if (site.value != nullptr) return site.value;
    return peek_module_attribute(builtins_module, site.builtin);
}

inline Ref get_module_global(PyObject* name, global_lookup_site& site) {
    if (PyObject* value = peek_module_global(site)) return Ref::borrow(value);
    return search_module_global(name, site);
}

// ---------------------------------------------------------------------------
// Calls.  Each gives the result of an ordinary call with those arguments,
// avoiding argument tuples where the callee allows it.

Ref call_no_args(PyObject* callable);
// Exactly a Python function: its code evaluated inside the recursion guard.
Ref call_python_function(PyObject* func, PyObject* const* args, Py_ssize_t nargs);
// call_one_arg for any other callee.
Ref call_one_arg_to_other(PyObject* callable, PyObject* arg);
inline Ref call_one_arg(PyObject* callable, PyObject* arg) {
    // The usual callee, os.path.isdir, is a Python function: that path is
    // taken in line.
    if (compat::is_python_function(callable))
        return call_python_function(callable, &arg, 1);
    return call_one_arg_to_other(callable, arg);
}
// The function of a bound method, called with its self and one argument.
Ref call_self_and_arg(PyObject* callable, PyObject* self, PyObject* arg);
// A call of a method read with a positional tuple of one item and a keyword
// dictionary of at most three entries; `names` and `values` are the
// dictionary's keys and values in its order, for a callee that takes vectors
// (`values` has three slots, null past the dictionary's entries).
Ref call_with_keywords(const method_read& method, PyObject* args, PyObject* kwargs,
                       PyObject* names, PyObject* const* values);

// True, False and None without further calls; anything else through the
// truth protocol.  1, 0, or -1 with an exception set.
inline int is_true(PyObject* value) {
    if (value == Py_True) return 1;
    if (value == Py_False || value == Py_None) return 0;
    return PyObject_IsTrue(value);
}

// ---------------------------------------------------------------------------
// Output and errors.

// Writes one value through the builtins' print, taken once and kept.
// 0, or -1 with an exception set.
int print_one(PyObject* value);

// Raises an exception instance or class; an exception is always set after.
void raise_object(PyObject* object);

// Adds one traceback entry for a failure location to the pending exception.
void add_traceback(const char* function_label, int line, const char* file_label);

} // namespace pct
