"""Plants one plausible fault at a time in the module's source and runs the
quickest tests that should notice it.

Run through scripts/mutants, in the CPython 3.9 environment of the test
command:

    scripts/mutants                 every mutant
    scripts/mutants -k line         the mutants whose name contains "line"
    scripts/mutants --list          the mutants and the tests each runs
    scripts/mutants --jobs 3        three mutants side by side

Each mutant is a text replacement in one file of src/ (the original must
occur exactly once).  The source is copied, mutated, built into
build/mutants/ (a copy per job, so that jobs side by side never share a
source, a build or a temporary folder), and the mutant's tests run against
that build.  A mutant is
killed when its tests fail, and survives when they pass; the script exits 1
when any survives, listing the survivors.  The unmutated source must pass
every test that any mutant runs first, so that a kill is the mutant's doing.
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

# The tests' support module names the work tree and the module.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
import support  # noqa: E402

ROOT = Path(support.ROOT)
MODULE = support.MODULE


@dataclass
class Mutant:
    name: str
    file: str  # under src/
    original: str
    replacement: str
    tests: tuple  # pytest arguments: files or node ids under tests/, options (-k)
    fault: str  # what a developer could plausibly have got wrong
    # The interpreters whose build compiles the mutated code.
    versions: tuple = ((3, 9), (3, 99))


MAIN = "Pre_config_tesra.cpp"
LOOKUP = "runtime/lookup.cpp"
CALLS = "runtime/calls.cpp"
OUTPUT = "runtime/output.cpp"
TRACEBACK = "runtime/traceback.cpp"
RUNTIME = "runtime/runtime.h"
COMPAT = "runtime/compat.h"

MUTANTS = [
    # -- failure lines ----------------------------------------------------------
    Mutant(
        "line-output_path-raise",
        MAIN,
        "constexpr int raise = 9;",
        "constexpr int raise = 8;",
        ("tests/test_output_path.py",),
        "wrong failure line for the raise",
    ),
    Mutant(
        "line-output_path-lookup",
        MAIN,
        "constexpr int isdir = 6;",
        "constexpr int isdir = 7;",
        ("tests/test_output_path.py",),
        "wrong failure line for os.path.isdir",
    ),
    Mutant(
        "line-binding",
        MAIN,
        "constexpr int binding = 11;",
        "constexpr int binding = 12;",
        ("tests/test_get_options.py",),
        "wrong failure line for argument binding",
    ),
    Mutant(
        "line-keywords-Model",
        MAIN,
        "get_options_line::Model_call,\n     get_options_line::Model_keywords},",
        "get_options_line::Model_call,\n     get_options_line::Model_call},",
        ("tests/test_nomemory.py", "tests/test_get_options.py"),
        "wrong failure line for a keyword dictionary (reached only by allocation failure)",
    ),
    Mutant(
        "line-keywords-output",
        MAIN,
        "get_options_line::output_call,\n     get_options_line::output_keywords},",
        "get_options_line::output_call,\n     get_options_line::output_call},",
        ("tests/test_get_options.py", "tests/test_nomemory.py"),
        "wrong failure line for the --output keyword dictionary",
    ),
    Mutant(
        "line-echo",
        MAIN,
        "{text_echo_SNP, name_SNP, get_options_line::echo_SNP},",
        "{text_echo_SNP, name_SNP, get_options_line::echo_Model},",
        ("tests/test_get_options.py",),
        "wrong failure line for the second echo line",
    ),
    Mutant(
        "line-exec-parser",
        MAIN,
        "if (create_default_parser() < 0) return init_line::default_parser;",
        "if (create_default_parser() < 0) return init_line::bind_get_options;",
        ("tests/test_import.py",),
        "wrong failure line for the default parser",
    ),
    Mutant(
        "line-exec-constants",
        MAIN,
        "if (create_name_constants() < 0) return init_line::module_setup;",
        "if (create_name_constants() < 0) return 4;",
        ("tests/test_nomemory.py", "tests/test_import.py"),
        "wrong failure line for the constants (reached only by allocation failure)",
    ),
    Mutant(
        "line-exec-option-tuples",
        MAIN,
        "if (create_option_tuples() < 0) return init_line::module_setup;",
        "if (create_option_tuples() < 0) return 9;",
        ("tests/test_nomemory.py", "tests/test_import.py"),
        "wrong failure line for the option tuples (reached only by allocation failure)",
    ),
    # -- references --------------------------------------------------------------
    Mutant(
        "ref-missing-return",
        MAIN,
        "    if (directory) {\n        Py_INCREF(string);\n        return string;",
        "    if (directory) {\n        return string;",
        ("tests/test_output_path.py", "tests/test_leaks.py"),
        "the returned path lacks its reference",
    ),
    Mutant(
        "ref-extra-tuple",
        CALLS,
        "        Py_INCREF(args[i]);\n        PyTuple_SET_ITEM(tuple.get(), i, args[i]);",
        "        Py_INCREF(args[i]);\n        Py_INCREF(args[i]);\n"
        "        PyTuple_SET_ITEM(tuple.get(), i, args[i]);",
        ("tests/test_leaks.py",),
        "an extra reference when a callee needs an argument tuple",
    ),
    Mutant(
        "ref-extra-simple-builtin",
        CALLS,
        "    PyObject* result = entry(self, arg);\n    Py_LeaveRecursiveCall();",
        "    Py_XINCREF(arg);\n    PyObject* result = entry(self, arg);\n"
        "    Py_LeaveRecursiveCall();",
        ("tests/test_leaks.py",),
        "an extra reference when calling a one-object built-in",
    ),
    Mutant(
        "ref-extra-vector-builtin",
        CALLS,
        "            return Ref::steal(\n"
        "                PyObject_Vectorcall(callable, args, (size_t)nargs, nullptr));",
        "        {\n            Py_INCREF(args[0]);\n"
        "            return Ref::steal(\n"
        "                PyObject_Vectorcall(callable, args, (size_t)nargs, nullptr));\n"
        "        }",
        ("tests/test_leaks.py",),
        "an extra reference when calling a vector built-in",
    ),
    Mutant(
        "ref-extra-print",
        OUTPUT,
        "    Ref result = Ref::steal(PyObject_Vectorcall(print, &value, 1, nullptr));",
        "    Py_INCREF(value);\n"
        "    Ref result = Ref::steal(PyObject_Vectorcall(print, &value, 1, nullptr));",
        ("tests/test_leaks.py",),
        "an extra reference per echo line",
    ),
    Mutant(
        "keyword-template-never-renewed",
        MAIN,
        "        if (current) return &kept;",
        "        if (current || kept.dict != nullptr) return &kept;",
        ("tests/test_import.py", "-k", "new_exec_phase"),
        "a keyword template keeps the texts of an earlier exec phase",
    ),
    Mutant(
        "method-descriptor-unbound",
        LOOKUP,
        "    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;",
        "    descrgetfunc bind = nullptr;",
        ("tests/test_differential.py", "-k", "scenario"),
        "a built-in type's method descriptor is called unbound, without the parser",
    ),
    Mutant(
        "ref-borrowed-namespace",
        LOOKUP,
        "    Ref namespace_dict = Ref::borrow(module_namespace);",
        "    struct { PyObject* p; PyObject* get() const { return p; } } "
        "namespace_dict{module_namespace};",
        ("tests/test_hardening.py",),
        "the namespace searched is not held",
    ),
    Mutant(
        "ref-borrowed-option-tuple",
        MAIN,
        "    Ref option = Ref::borrow(option_tuples[row.option]);",
        "    struct { PyObject* p; PyObject* get() const { return p; } } "
        "option{option_tuples[row.option]};",
        ("tests/test_hardening.py",),
        "the option tuple is used borrowed across the call",
    ),
    Mutant(
        "ref-borrowed-frame-globals",
        TRACEBACK,
        "    Ref globals = Ref::borrow(module_namespace);",
        "    struct { PyObject* p; PyObject* get() const { return p; } } "
        "globals{module_namespace};",
        ("tests/test_hardening.py",),
        "the traceback frame's globals are borrowed",
    ),
    Mutant(
        "ref-borrowed-callee-code",
        COMPAT,
        "    Py_INCREF(code);\n    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, "
        "globals, nullptr);\n    Py_DECREF(code);",
        "    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);",
        ("tests/test_hardening.py",),
        "the callee's code is borrowed while its frame is made",
        ((3, 9), (3, 9)),
    ),
    Mutant(
        "watcher-shortage-fails",
        COMPAT,
        "        if (dict_watcher < 0) {\n            PyErr_Clear();\n            return false;",
        "        if (dict_watcher < 0) {\n            return false;",
        ("tests/test_runtime.py",),
        "no dictionary watcher left leaves an error set",
        ((3, 12), (3, 99)),
    ),
    # -- caches ------------------------------------------------------------------
    Mutant(
        "cache-keeps-getattr-value",
        LOOKUP,
        "compat::dict_version(dict) == version &&\n        compat::dict_lookup(dict, name) == value.get()",
        "compat::dict_version(dict) == version",
        ("tests/test_runtime.py", "tests/test_output_path.py"),
        "an attribute site remembers a value its module's dictionary does not hold",
    ),
    Mutant(
        "cache-ignores-version",
        RUNTIME,
        "    return site.dict == dict && site.version == compat::dict_version(dict) ? site.value",
        "    return site.dict == dict ? site.value",
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "an attribute site ignores changes of its dictionary",
    ),
    Mutant(
        "cache-global-ignores-version",
        RUNTIME,
        "    if (site.version != compat::dict_version(module_namespace)) return nullptr;",
        "    if (site.version == 0) return nullptr;",
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "a global site ignores changes of the namespace",
    ),
    Mutant(
        "cache-absent-after-error",
        LOOKUP,
        "    if (!value && PyErr_Occurred()) return {};",
        "    if (!value && PyErr_Occurred()) PyErr_Clear();",
        ("tests/test_runtime.py",),
        "a search that raised is remembered as absent",
    ),
    Mutant(
        "cache-print-not-kept",
        OUTPUT,
        "    if (print_function == nullptr) {\n        Ref builtins",
        "    Py_CLEAR(print_function);\n    if (print_function == nullptr) {\n"
        "        Ref builtins",
        ("tests/test_get_options.py", "tests/test_runtime.py"),
        "print is looked up at every echo line",
    ),
    Mutant(
        "cache-null-dictionary",
        RUNTIME,
        "    PyObject* dict = no_dictionary; // the dictionary of the last read",
        "    PyObject* dict = nullptr; // the dictionary of the last read",
        ("tests/test_hardening.py",),
        "a never-filled site matches a module without dictionary",
    ),
    # -- texts -------------------------------------------------------------------
    Mutant(
        "text-not-defined",
        LOOKUP,
        "\"name '%U' is not defined\"",
        '"name %U is not defined"',
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "the NameError text",
    ),
    Mutant(
        "text-recursion",
        CALLS,
        '" while calling a Python object"',
        '" while calling a Python function"',
        ("tests/test_runtime.py", "tests/test_recursion.py"),
        "the recursion guard's text",
    ),
    Mutant(
        "text-null-result",
        CALLS,
        '"NULL result without error in PyObject_Call"',
        '"NULL result without error"',
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "the null-result text",
    ),
    Mutant(
        "text-interpreter-change",
        MAIN,
        '"Interpreter change detected - this module can only be loaded "',
        '"Interpreter change detected: this module can only be loaded "',
        ("tests/test_import.py",),
        "the one-interpreter text",
    ),
    Mutant(
        "text-keywords-strings",
        MAIN,
        '"%.200s() keywords must be strings"',
        '"%.200s() keywords must be str"',
        ("tests/test_get_options.py",),
        "the non-str keyword text",
    ),
    Mutant(
        "text-raise-class",
        OUTPUT,
        '"raise: exception class must be a subclass of BaseException"',
        '"exceptions must derive from BaseException"',
        ("tests/test_output_path.py",),
        "the raise text",
    ),
    Mutant(
        "text-version-warning",
        MAIN,
        "\"compiletime version %s of module '%.100s' does not match runtime \"",
        "\"compile-time version %s of module '%.100s' does not match runtime \"",
        ("tests/test_import.py",),
        "the version warning text",
    ),
    Mutant(
        "text-echo-prefix",
        MAIN,
        '{text_echo_output, "Output : "},',
        '{text_echo_output, "Output: "},',
        ("tests/test_get_options.py",),
        "an echo prefix",
    ),
    # -- order -------------------------------------------------------------------
    Mutant(
        "order-echo",
        MAIN,
        "    {text_echo_Model, name_Model, get_options_line::echo_Model},\n"
        "    {text_echo_SNP, name_SNP, get_options_line::echo_SNP},",
        "    {text_echo_SNP, name_SNP, get_options_line::echo_SNP},\n"
        "    {text_echo_Model, name_Model, get_options_line::echo_Model},",
        ("tests/test_get_options.py",),
        "the echo lines' order",
    ),
    Mutant(
        "order-keywords",
        MAIN,
        "    entry(name_type, reinterpret_cast<PyObject*>(&PyUnicode_Type));\n"
        "    if (row.default_text != no_default) entry(name_default, name(row.default_text));",
        "    if (row.default_text != no_default) entry(name_default, name(row.default_text));\n"
        "    entry(name_type, reinterpret_cast<PyObject*>(&PyUnicode_Type));",
        ("tests/test_get_options.py",),
        "the keyword dictionary's order",
    ),
    Mutant(
        "order-imports",
        MAIN,
        "    if (import_into_namespace(name_argparse) < 0) return init_line::import_argparse;\n"
        "    if (import_into_namespace(name_os) < 0) return init_line::import_os;",
        "    if (import_into_namespace(name_os) < 0) return init_line::import_os;\n"
        "    if (import_into_namespace(name_argparse) < 0) return init_line::import_argparse;",
        ("tests/test_import.py", "tests/test_nomemory.py"),
        "the imports' order",
    ),
    Mutant(
        "order-bind-before-parser",
        MAIN,
        "    if (create_default_parser() < 0) return init_line::default_parser;\n"
        "    if (bind_function(&get_options_def, name_get_options) < 0)\n"
        "        return init_line::bind_get_options;",
        "    if (bind_function(&get_options_def, name_get_options) < 0)\n"
        "        return init_line::bind_get_options;\n"
        "    if (create_default_parser() < 0) return init_line::default_parser;",
        ("tests/test_import.py",),
        "get_options bound before the default parser",
    ),
    # -- dropped checks ------------------------------------------------------------
    Mutant(
        "drop-keyword-str-check",
        MAIN,
        "            if (!PyUnicode_Check(key.get())) {",
        "            if (false) {",
        ("tests/test_get_options.py",),
        "keys are not checked to be str",
    ),
    Mutant(
        "drop-keyword-equality",
        MAIN,
        "    return PyObject_RichCompareBool(key, parser, Py_EQ);",
        "    return PyUnicode_Compare(key, parser) == 0;",
        ("tests/test_get_options.py", "tests/test_hardening.py"),
        "keywords compared by content, not by equality",
    ),
    Mutant(
        "drop-version-digit-rule",
        MAIN,
        "            same = !(running[i] >= '0' && running[i] <= '9');",
        "            same = true;",
        ("tests/test_import.py",),
        "3.9 matches 3.90",
    ),
    Mutant(
        "drop-reentry-guard",
        MAIN,
        "    if (module_object == module) {\n        release_stranded_state(module);\n"
        "        return 0;\n    }\n    PyErr_SetString",
        "    if (module_object == module || true) {\n        release_stranded_state(module);\n"
        "        return 0;\n    }\n    PyErr_SetString",
        ("tests/test_import.py",),
        "another module is not refused",
    ),
    Mutant(
        "drop-unregister",
        MAIN,
        "    if (registered) unregister_module(module);",
        "    if (registered && false) unregister_module(module);",
        ("tests/test_hardening.py", "tests/test_import.py"),
        "a failed exec leaves its module registered",
    ),
    Mutant(
        "drop-registry-check",
        MAIN,
        "    return compat::dict_store_if_absent(modules.get(), name(name_Pre_config_tesra),\n"
        "                                        module);",
        "    return PyDict_SetItem(modules.get(), name(name_Pre_config_tesra), module) < 0 ? -1 : 1;",
        ("tests/test_import.py",),
        "an existing sys.modules entry is replaced",
    ),
    Mutant(
        "registry-check-then-store",
        MAIN,
        "    return compat::dict_store_if_absent(modules.get(), name(name_Pre_config_tesra),\n"
        "                                        module);",
        "    int present = PyDict_Contains(modules.get(), name(name_Pre_config_tesra));\n"
        "    if (present != 0) return present < 0 ? -1 : 0;\n"
        "    return PyDict_SetItem(modules.get(), name(name_Pre_config_tesra), module) < 0\n"
        "               ? -1\n"
        "               : 1;",
        ("tests/test_hardening.py", "-k", "registration"),
        "sys.modules checked, then stored into in a second search",
    ),
    Mutant(
        "unregistry-check-then-delete",
        MAIN,
        "        Ref removed = Ref::steal(compat::dict_pop(modules.get(), key));\n"
        "        if (removed && removed.get() != module)\n"
        "            (void)compat::dict_store_if_absent(modules.get(), key, removed.get());",
        "        if (PyDict_DelItem(modules.get(), key) < 0) PyErr_Clear();",
        ("tests/test_hardening.py", "-k", "unregistration"),
        "the failed module's entry checked, then deleted in a second search",
    ),
    Mutant(
        "builtins-any-entry",
        MAIN,
        "    if (builtins && PyModule_Check(builtins.get())) return builtins;",
        "    if (builtins) return builtins;",
        ("tests/test_hardening.py", "-k", "builtins-entry"),
        "whatever sys.modules holds under builtins taken as the builtins module",
    ),
    Mutant(
        "adoption-ends-after-the-report",
        MAIN,
        "    adopted_state = nullptr;\n"
        "    Ref dropped = exchange(module_object, Ref());\n"
        "    if (module_namespace != nullptr) add_traceback(init_label, line, file_label);\n"
        "    if (registered) unregister_module(module);\n",
        "    if (module_namespace != nullptr) add_traceback(init_label, line, file_label);\n"
        "    if (registered) unregister_module(module);\n"
        "    adopted_state = nullptr;\n"
        "    Ref dropped = exchange(module_object, Ref());\n",
        ("tests/test_hardening.py", "-k", "second-thread"),
        "a failed exec phase hands out its module while it reports the failure",
    ),
    Mutant(
        "drop-null-result-check",
        CALLS,
        "    return Ref::steal(checked_result(result));\n}\n\nRef call_through_slot",
        "    return Ref::steal(result);\n}\n\nRef call_through_slot",
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "a built-in's null result without an exception passes",
    ),
    Mutant(
        "drop-recursion-guard",
        CALLS,
        "    if (Py_EnterRecursiveCall(recursion_context)) return {};\n"
        "    PyObject* result = compat::eval_python_function(func, args, nargs);\n"
        "    Py_LeaveRecursiveCall();",
        "    PyObject* result = compat::eval_python_function(func, args, nargs);",
        ("tests/test_runtime.py", "tests/test_recursion.py"),
        "a Python callee is called outside the recursion guard",
        # From 3.14 on the callee's own frame check, by stack depth, stops the
        # same recursion a frame deeper: no outcome tells the two apart.
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "drop-builtin-fallback-rename",
        LOOKUP,
        "    PyErr_Clear();\n    PyErr_Format(PyExc_NameError",
        "    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};\n"
        "    PyErr_Clear();\n    PyErr_Format(PyExc_NameError",
        ("tests/test_output_path.py", "tests/test_runtime.py"),
        "a builtin lookup failure other than AttributeError is not renamed",
    ),
    Mutant(
        "frame-globals-builtins",
        TRACEBACK,
        "    Ref globals = Ref::borrow(module_namespace);",
        '    Ref globals = Ref::steal(PyObject_GetAttrString(builtins_module, "__dict__"));',
        ("tests/test_runtime.py",),
        "the traceback frame's globals are not the module's namespace",
    ),
    Mutant(
        "code-cache-line-only",
        TRACEBACK,
        "    if (a.line != b.line) return a.line < b.line ? -1 : 1;\n"
        "    // Labels are usually the same static strings.",
        "    if (a.line != b.line) return a.line < b.line ? -1 : 1;\n    return 0;\n"
        "    // Labels are usually the same static strings.",
        ("tests/test_runtime.py",),
        "the code cache is keyed by the line alone",
    ),
    Mutant(
        "warning-stacklevel",
        MAIN,
        "    return PyErr_WarnEx(nullptr, message, 1);",
        "    return PyErr_WarnEx(nullptr, message, 2);",
        ("tests/test_import.py",),
        "the version warning's stack level",
    ),
    Mutant(
        "warning-error-gets-entry",
        MAIN,
        "        if (!PyErr_Occurred())\n            PyErr_SetString(PyExc_ImportError, "
        '"init Pre_config_tesra");\n        return -1;',
        "        if (!PyErr_Occurred())\n            PyErr_SetString(PyExc_ImportError, "
        '"init Pre_config_tesra");\n        add_traceback(init_label, 1, file_label);\n'
        "        return -1;",
        ("tests/test_import.py",),
        "the escalated version warning gets a traceback entry",
    ),
    # -- failure lines only an allocation failure reaches, hit on purpose ---------
    Mutant(
        "line-keywords-SNP",
        MAIN,
        "get_options_line::SNP_call,\n     get_options_line::SNP_keywords},",
        "get_options_line::SNP_call,\n     get_options_line::SNP_call},",
        ("tests/test_get_options.py", "-k", "keyword_dictionary"),
        "wrong failure line for the --SNP keyword dictionary",
    ),
    Mutant(
        "line-keywords-failure-is-call-line",
        MAIN,
        "    if (!keywords.dict) return row.keywords_line;",
        "    if (!keywords.dict) return PyErr_ExceptionMatches(PyExc_MemoryError) && row.option > 0\n"
        "                              ? row.call_line\n"
        "                              : row.keywords_line;",
        ("tests/test_get_options.py", "-k", "keyword_dictionary"),
        "a keyword dictionary that cannot be made reports the call's line "
        "(second and third rows)",
    ),
    Mutant(
        "line-bind-output_path",
        MAIN,
        "        return init_line::bind_output_path;",
        "        return init_line::import_os;",
        ("tests/test_import.py", "-k", "only_allocation"),
        "wrong failure line for binding output_path",
    ),
    Mutant(
        "line-bind-get_options",
        MAIN,
        "        return init_line::bind_get_options;",
        "        return init_line::default_parser;",
        ("tests/test_import.py", "-k", "only_allocation"),
        "wrong failure line for binding get_options",
    ),
    Mutant(
        "line-test-dictionary",
        MAIN,
        "if (store_test_dictionary() < 0) return init_line::module_setup;",
        "if (store_test_dictionary() < 0) return init_line::bind_get_options;",
        ("tests/test_import.py", "-k", "only_allocation"),
        "wrong failure line for __test__",
    ),
    Mutant(
        "line-registry",
        MAIN,
        "    if (stored < 0) return init_line::module_setup;",
        "    if (stored < 0) return init_line::import_argparse;",
        ("tests/test_import.py", "-k", "only_allocation"),
        "wrong failure line for the sys.modules registration",
    ),
    # -- attribute sites, watchers ---------------------------------------------------
    Mutant(
        "cache-module-subclass",
        RUNTIME,
        "    if (plain_calls || !PyModule_CheckExact(object)) return nullptr;",
        "    if (plain_calls || !PyModule_Check(object)) return nullptr;",
        ("tests/test_runtime.py", "-k", "class_changed"),
        "an attribute site answers for a module whose class became a subclass",
    ),
    Mutant(
        "watcher-per-watch",
        COMPAT,
        "    if (dict_watcher < 0) {\n        dict_watcher = PyDict_AddWatcher(on_dict_event);",
        "    if (true) {\n        dict_watcher = PyDict_AddWatcher(on_dict_event);",
        ("tests/test_runtime.py", "-k", "watcher"),
        "a new dictionary watcher at every watch",
        ((3, 12), (3, 99)),
    ),
    Mutant(
        "watcher-id-zero",
        COMPAT,
        "inline int dict_watcher = -1;",
        "inline int dict_watcher = 0;",
        ("tests/test_runtime.py", "-k", "watcher"),
        "the watcher's ID starts as 0, another party's watcher",
        ((3, 12), (3, 99)),
    ),
    Mutant(
        "attribute-hook-assumed",
        LOOKUP,
        "    if (hook != nullptr) return Ref::steal(hook(object, name));\n"
        "    return Ref::steal(PyObject_GetAttr(object, name));",
        "    return Ref::steal(hook(object, name));",
        ("tests/test_runtime.py", "-k", "without_an_attribute_hook"),
        "every type is assumed to have an attribute hook",
    ),
    # -- echo, calls, raise, code cache -----------------------------------------------
    Mutant(
        "echo-number-subclass",
        MAIN,
        "    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value))",
        "    if (PyLong_Check(value) || PyFloat_Check(value))",
        ("tests/test_get_options.py", "-k", "echo_of_values"),
        "int and float subclasses echoed by their type's str conversion",
    ),
    Mutant(
        "call-one-object-any-count",
        CALLS,
        "        if (nargs == 1 && calling_convention(callable) == METH_O)",
        "        if (calling_convention(callable) == METH_O)",
        ("tests/test_output_path.py", "-k", "bound_method or behind"),
        "a one-object built-in behind a bound method gets only its self",
    ),
    Mutant(
        "call-no-arguments-in-vector",
        CALLS,
        "            return Ref::steal(\n"
        "                PyObject_Vectorcall(callable, args, (size_t)nargs, nullptr));",
        "            return Ref::steal(\n"
        "                PyObject_Vectorcall(callable, args, (size_t)nargs, nullptr));\n"
        "        if (calling_convention(callable) == METH_NOARGS)\n"
        "            return call_simple_builtin(callable, nullptr);",
        ("tests/test_output_path.py", "-k", "bound_method or behind"),
        "a no-argument built-in behind a bound method is called without its arguments",
    ),
    Mutant(
        "raise-instance-type",
        OUTPUT,
        "        PyErr_SetObject(object, instance.get());",
        "        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())),\n"
        "                        instance.get());",
        ("tests/test_output_path.py", "-k", "another_class"),
        "a raised class is replaced by the class of what its call returned",
    ),
    Mutant(
        "code-cache-misses-last",
        TRACEBACK,
        "    int high = code_cache.count;",
        "    int high = code_cache.count - 1;",
        ("tests/test_runtime.py", "-k", "code_object"),
        "the code cache's search never looks at its last entry",
    ),
    Mutant(
        "ref-extra-builtins-module",
        LOOKUP,
        "    Ref module = Ref::borrow(object);\n    PyObject* dict =",
        "    Ref module = Ref::borrow(object);\n    Py_INCREF(object);\n    PyObject* dict =",
        ("tests/test_leaks.py",),
        "an extra reference to a module searched (builtins, when a global is missing)",
    ),
    Mutant(
        "ref-extra-builtins-at-exec",
        MAIN,
        "    if (builtins && PyModule_Check(builtins.get())) return builtins;",
        "    if (builtins && PyModule_Check(builtins.get())) {\n"
        "        Py_INCREF(builtins.get());\n"
        "        return builtins;\n"
        "    }",
        ("tests/test_leaks.py", "-k", "import"),
        "an extra reference to the builtins module at every exec phase",
    ),
    # -- the recursion guard at its own threshold -------------------------------
    Mutant(
        "guard-dropped-one-object-built-in",
        CALLS,
        "    if (Py_EnterRecursiveCall(recursion_context)) return {};\n"
        "    PyObject* result = entry(self, arg);\n"
        "    Py_LeaveRecursiveCall();",
        "    PyObject* result = entry(self, arg);",
        ("tests/test_recursion.py", "-k", "one-object or isdir-is-output_path"),
        "a one-object or no-argument built-in is entered outside the recursion guard",
    ),
    Mutant(
        "guard-given-back-on-refusal",
        CALLS,
        "    if (Py_EnterRecursiveCall(recursion_context)) return {};\n"
        "    PyObject* result = entry(self, arg);",
        "    if (Py_EnterRecursiveCall(recursion_context)) {\n"
        "        Py_LeaveRecursiveCall();\n"
        "        return {};\n"
        "    }\n"
        "    PyObject* result = entry(self, arg);",
        ("tests/test_recursion.py", "-k", "give_every_level_back"),
        "a guard that refused the call is left as well, giving a level back twice",
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "guard-counts-python-levels",
        CALLS,
        "    if (Py_EnterRecursiveCall(recursion_context)) return {};\n"
        "    PyObject* result = entry(self, arg);\n"
        "    Py_LeaveRecursiveCall();",
        "    PyThreadState* tstate = PyThreadState_Get();\n"
        "    if (--tstate->py_recursion_remaining < 0) {\n"
        "        ++tstate->py_recursion_remaining;\n"
        "        PyErr_SetString(PyExc_RecursionError,\n"
        '                        "maximum recursion depth exceeded while calling a Python object");\n'
        "        return {};\n"
        "    }\n"
        "    PyObject* result = entry(self, arg);\n"
        "    ++tstate->py_recursion_remaining;",
        ("tests/test_recursion.py", "-k", "one-object or isdir-is-output_path"),
        "the guard around a built-in counts Python levels, not C levels",
        ((3, 12), (3, 13)),
    ),
    Mutant(
        "guard-kept-on-python-function-failure",
        CALLS,
        "    PyObject* result = compat::eval_python_function(func, args, nargs);\n"
        "    Py_LeaveRecursiveCall();",
        "    PyObject* result = compat::eval_python_function(func, args, nargs);\n"
        "    if (result != nullptr) Py_LeaveRecursiveCall();",
        ("tests/test_recursion.py", "-k", "give_every_level_back"),
        "a Python callee that raised leaves its level entered",
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "guard-left-twice-through-slot",
        CALLS,
        "    PyObject* result = slot(callable, args, kwargs);\n    Py_LeaveRecursiveCall();",
        "    PyObject* result = slot(callable, args, kwargs);\n    Py_LeaveRecursiveCall();\n"
        "    Py_LeaveRecursiveCall();",
        ("tests/test_recursion.py", "-k", "give_every_level_back"),
        "a call through a type's call slot gives its level back twice",
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "guard-kept-on-keyword-call-failure",
        CALLS,
        "                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);\n"
        "    Py_LeaveRecursiveCall();",
        "                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);\n"
        "    if (result != nullptr) Py_LeaveRecursiveCall();",
        ("tests/test_recursion.py", "-k", "give_every_level_back"),
        "an add_argument that raised leaves its level entered (the keyword shortcut)",
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "guard-dropped-keyword-call",
        CALLS,
        "    if (Py_EnterRecursiveCall(recursion_context)) return {};\n"
        "    PyObject* result = PyObject_Vectorcall(method.callable.get(), vector + 1,\n"
        "                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);\n"
        "    Py_LeaveRecursiveCall();",
        "    PyObject* result = PyObject_Vectorcall(method.callable.get(), vector + 1,\n"
        "                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);",
        ("tests/test_recursion.py", "-k", "both_builds"),
        "the keyword shortcut calls add_argument outside the guard of the call it replaces",
        # From 3.14 on the callee's own frame check, a few stack frames deeper,
        # stops the same recursion: no outcome tells the two apart.
        ((3, 9), (3, 13)),
    ),
    Mutant(
        "print-through-its-c-entry",
        OUTPUT,
        "    Ref result = Ref::steal(PyObject_Vectorcall(print, &value, 1, nullptr));",
        "    if (PyCFunction_CheckExact(print) &&\n"
        "        PyCFunction_GET_FLAGS(print) == (METH_FASTCALL | METH_KEYWORDS)) {\n"
        "        auto entry = reinterpret_cast<_PyCFunctionFastWithKeywords>(\n"
        "            reinterpret_cast<void (*)(void)>(PyCFunction_GET_FUNCTION(print)));\n"
        "        Ref direct = Ref::steal(entry(PyCFunction_GET_SELF(print), &value, 1, nullptr));\n"
        "        return direct ? 0 : -1;\n"
        "    }\n"
        "    Ref result = Ref::steal(PyObject_Vectorcall(print, &value, 1, nullptr));",
        ("tests/test_recursion.py", "-k", "both_builds"),
        "print entered at its C function, without the recursion check of its entry",
        # From 3.14 on the check inside print (its call of the file's write),
        # a stack frame deeper, raises the same error: no outcome tells the
        # two apart.
        ((3, 9), (3, 13)),
    ),
    # -- add_argument through the keyword dictionary, failure paths -------------
    Mutant(
        "kw-template-takes-converter",
        MAIN,
        "            PyDict_SetItem(dict.get(), name(name_type), entries.values[0].get()) < 0)",
        "            PyDict_SetItem(template_dict.get(), name(name_type), entries.values[0].get()) < 0)",
        (
            "tests/test_get_options.py::test_add_argument_of_any_kind_gets_the_keywords_of_its_call",
        ),
        "--output's converter stored in the row's template instead of its copy: a callee "
        "given the dictionary gets str at the first call, the last call's converter later",
    ),
    Mutant(
        "kw-dictionary-reversed",
        MAIN,
        "    for (int i = 0; i < entries.count; ++i) {\n"
        "        if (PyDict_SetItem(dict.get(), entries.keys[i],",
        "    for (int i = entries.count - 1; i >= 0; --i) {\n"
        "        if (PyDict_SetItem(dict.get(), entries.keys[i],",
        (
            "tests/test_get_options.py::test_add_argument_of_any_kind_gets_the_keywords_of_its_call",
        ),
        "a keyword dictionary filled in reverse order (a callee given the dictionary sees "
        "help before type)",
    ),
    Mutant(
        "kw-vector-values-before-converter",
        MAIN,
        "    if (!dict) return keywords;\n"
        "    if (row.converts_with_output_path) {\n"
        "        entries.values[0] = get_module_global(name(name_output_path), output_path_site);\n"
        "        // Storing under a key that the dictionary holds only replaces a value.\n"
        "        if (!entries.values[0] ||\n"
        "            PyDict_SetItem(dict.get(), name(name_type), entries.values[0].get()) < 0)\n"
        "            return keywords;\n"
        "    }\n"
        "    keywords.dict = std::move(dict);\n"
        "    for (int i = 0; i < entries.count; ++i)\n"
        "        keywords.values[i] = std::move(entries.values[i]);",
        "    if (!dict) return keywords;\n"
        "    for (int i = 0; i < entries.count; ++i)\n"
        "        keywords.values[i] = Ref::borrow(entries.values[i].get());\n"
        "    if (row.converts_with_output_path) {\n"
        "        entries.values[0] = get_module_global(name(name_output_path), output_path_site);\n"
        "        // Storing under a key that the dictionary holds only replaces a value.\n"
        "        if (!entries.values[0] ||\n"
        "            PyDict_SetItem(dict.get(), name(name_type), entries.values[0].get()) < 0)\n"
        "            return keywords;\n"
        "    }\n"
        "    keywords.dict = std::move(dict);",
        (
            "tests/test_get_options.py::test_add_argument_of_any_kind_gets_the_keywords_of_its_call",
        ),
        "the values of the vector call taken before --output's converter is stored: a "
        "Python method gets str as the converter",
    ),
    Mutant(
        "kw-call-result-unchecked",
        CALLS,
        "    PyObject* result = PyObject_Vectorcall(method.callable.get(), vector + 1,",
        "    PyObject* result = PyVectorcall_Function(method.callable.get())(\n"
        "        method.callable.get(), vector + 1,",
        (
            "tests/test_nomemory.py::test_a_lost_exception_of_add_argument_gets_the_interpreters_text",
        ),
        "add_argument's function entered at its vectorcall without the result check: a "
        "null result without an exception (3.11 to 3.13) passes on unnoticed",
    ),
    Mutant(
        "frame-failure-drops-report",
        TRACEBACK,
        "    if (frame == nullptr) PyErr_Clear(); // the failure being reported wins\n"
        "    compat::restore_error(pending);\n"
        "    if (frame == nullptr) return;",
        "    if (frame == nullptr) {\n"
        "        PyErr_Clear();\n"
        "        return;\n"
        "    }\n"
        "    compat::restore_error(pending);",
        (
            "tests/test_nomemory.py::test_a_traceback_entry_that_cannot_be_made_leaves_the_failure",
        ),
        "a traceback entry whose frame cannot be made leaves no exception at all "
        "(SystemError in place of the failure)",
    ),
    Mutant(
        "frame-failure-replaces-report",
        TRACEBACK,
        "    if (frame == nullptr) PyErr_Clear(); // the failure being reported wins\n"
        "    compat::restore_error(pending);\n"
        "    if (frame == nullptr) return;",
        "    if (frame == nullptr) {\n"
        "        compat::drop_error(pending);\n"
        "        return;\n"
        "    }\n"
        "    compat::restore_error(pending);",
        (
            "tests/test_nomemory.py::test_a_traceback_entry_that_cannot_be_made_leaves_the_failure",
        ),
        "the MemoryError of a traceback entry's frame replaces the failure being reported",
    ),
    Mutant(
        "builtins-search-swallows-error",
        MAIN,
        "    Ref builtins = Ref::borrow(PyDict_GetItemWithError(modules.get(), key.get()));",
        "    Ref builtins = Ref::borrow(PyDict_GetItem(modules.get(), key.get()));",
        ("tests/test_import.py::test_exec_steps_that_only_allocation_failures_reach",),
        "the search of sys.modules for builtins drops a comparison's error (the ImportError "
        "of a missing builtins module instead)",
    ),
    Mutant(
        "builtins-search-error-replaced",
        MAIN,
        "    if (!PyErr_Occurred())\n"
        "        PyErr_SetString(PyExc_ImportError,\n"
        '                        "Pre_config_tesra needs the builtins module, but "',
        "    PyErr_SetString(PyExc_ImportError,\n"
        '                        "Pre_config_tesra needs the builtins module, but "',
        ("tests/test_import.py::test_exec_steps_that_only_allocation_failures_reach",),
        "a failed search of sys.modules for builtins reported as a missing builtins module",
    ),
]


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(2)


# The copies get the time of copying, not the original's: the build reruns
# what depends on a file whenever the file is newer than what was built from
# it, and a restored original keeping its old time would leave the mutant's
# objects in place.
def prepare_tree(tree):
    # Everything the build reads: the sources, CMakeLists.txt, the presets
    # and the CMake files it includes.
    for folder in ("src", "cmake"):
        if (tree / folder).exists():
            shutil.rmtree(tree / folder)
    tree.mkdir(parents=True, exist_ok=True)
    for folder in ("src", "cmake"):
        shutil.copytree(ROOT / folder, tree / folder, copy_function=shutil.copy)
    for name in ("CMakeLists.txt", "CMakePresets.json"):
        shutil.copy(ROOT / name, tree / name)


def apply(tree, mutant):
    path = tree / "src" / mutant.file
    text = (ROOT / "src" / mutant.file).read_text()
    count = text.count(mutant.original)
    if count != 1:
        fail(f"{mutant.name}: the original occurs {count} times in src/{mutant.file}")
    path.write_text(text.replace(mutant.original, mutant.replacement))


def restore(tree, mutant):
    shutil.copy(ROOT / "src" / mutant.file, tree / "src" / mutant.file)


def build(tree, build_dir):
    # The project's build (tests/_builds.py), of the mutated tree.
    command = [sys.executable, str(ROOT / "tests" / "_builds.py"), "build"]
    proc = subprocess.run(
        [*command, str(tree), str(build_dir)], capture_output=True, text=True
    )
    return proc.stdout + proc.stderr if proc.returncode != 0 else None


def run_tests(slot, tests, timeout):
    # Variant builds that the tests make compile the mutated tree as well.
    env = dict(
        os.environ,
        PYTHONPATH=f"{slot.build}{os.pathsep}{os.environ.get('PYTHONPATH', '')}",
        PCT_SOURCE_TREE=str(slot.tree),
    )
    check = subprocess.run(
        [sys.executable, "-c", f"import {MODULE}; print({MODULE}.__file__)"],
        capture_output=True,
        text=True,
        env=env,
        cwd=ROOT,
    )
    if not check.stdout.strip().startswith(str(slot.build)):
        fail(
            f"the tests would import {check.stdout.strip() or check.stderr}, not the mutant"
        )
    # Side by side, each run has a cache folder of its own for pytest's
    # temporary directories.
    command = [
        sys.executable,
        "-m",
        "pytest",
        "-x",
        "-q",
        "-p",
        "no:cacheprovider",
        f"--basetemp={slot.work / 'pytest'}",
        *tests,
    ]
    try:
        proc = subprocess.run(
            command, capture_output=True, text=True, env=env, cwd=ROOT, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        return "killed (timeout)", ""
    return ("survived" if proc.returncode == 0 else "killed"), proc.stdout + proc.stderr


@dataclass
class Slot:
    """One of the places where a mutant is built and tested: its own copy of
    the source, build folder and temporary folder."""

    work: Path

    @property
    def tree(self):
        # Variant builds are kept per source folder name: each slot has its own.
        return self.work / f"tree-{self.work.name}"

    @property
    def build(self):
        return self.work / "build"


def try_mutant(slot, mutant, timeout, extra):
    started = time.monotonic()
    apply(slot.tree, mutant)
    error = build(slot.tree, slot.build)
    if error is not None:
        outcome = "does not build"
    else:
        outcome, _ = run_tests(slot, [*extra, *mutant.tests], timeout)
    restore(slot.tree, mutant)
    return outcome, time.monotonic() - started


def baseline_tests(mutants):
    """The files that any mutant's tests name, whole (a -k of one mutant must
    not narrow another's): the unmutated source must pass them all."""
    files = set()
    for m in mutants:
        files.update(t for t in m.tests if t.startswith("tests/"))
    return sorted(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "-k", metavar="TEXT", help="only the mutants whose name contains TEXT"
    )
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument(
        "--jobs",
        type=int,
        default=1,
        help="mutants built and tested side by side (default 1)",
    )
    parser.add_argument(
        "--pytest-arg",
        action="append",
        default=[],
        metavar="ARG",
        help="an argument for every pytest run, the unmutated source's included "
        "(repeatable; e.g. --pytest-arg=--deselect=NODE for a test that fails "
        "on this version without any mutant)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=600,
        help="seconds for one mutant's tests (default 600)",
    )
    args = parser.parse_args()
    here = sys.version_info[:2]
    skipped = [m for m in MUTANTS if not m.versions[0] <= here <= m.versions[1]]
    mutants = [
        m for m in MUTANTS if (not args.k or args.k in m.name) and m not in skipped
    ]
    # Every mutant, whichever versions compile it, must still find its
    # original once: a source change that moves it would make it plant
    # nothing.
    for m in MUTANTS:
        if args.k and args.k not in m.name:
            continue
        for test in m.tests:
            if test.startswith("tests/") and not (ROOT / test.split("::")[0]).exists():
                fail(f"{m.name}: no test file {test}")
        text = (ROOT / "src" / m.file).read_text()
        if text.count(m.original) != 1:
            fail(
                f"{m.name}: the original occurs {text.count(m.original)} times in src/{m.file}"
            )
    if args.list:
        for m in mutants:
            print(f"{m.name:32} {m.fault}\n{'':32} runs {' '.join(m.tests)}")
        return 0
    # By ABI, not by cache tag: a debug build shares its release build's tag.
    abi = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    work = ROOT / "build" / "mutants" / abi
    jobs = max(1, min(args.jobs, len(mutants) or 1))
    slots = [Slot(work / f"slot{i}") for i in range(jobs)]
    for slot in slots:
        prepare_tree(slot.tree)
    # A kill counts only if the unmutated source passes the same tests.
    error = build(slots[0].tree, slots[0].build)
    if error is not None:
        fail(f"the unmutated source does not build:\n{error}")
    baseline = baseline_tests(mutants)
    outcome, output = run_tests(slots[0], [*args.pytest_arg, *baseline], args.timeout)
    if outcome != "survived":
        fail(
            f"{output[-3000:]}\nthe unmutated source fails its mutants' tests: "
            + " ".join(baseline)
        )
    started = time.monotonic()
    survivors = []
    free = queue.Queue()
    for slot in slots:
        free.put(slot)

    def run(mutant):
        slot = free.get()
        try:
            outcome, took = try_mutant(slot, mutant, args.timeout, args.pytest_arg)
        finally:
            free.put(slot)
        print(
            f"{mutant.name:36} {outcome:18} {took:6.1f} s  {mutant.fault}", flush=True
        )
        return mutant, outcome

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for mutant, outcome in pool.map(run, mutants):
            if outcome in ("survived", "does not build"):
                survivors.append(mutant)
    # Leave the first slot's build as the unmutated source.
    build(slots[0].tree, slots[0].build)
    label = f"{here[0]}.{here[1]}{'d' if hasattr(sys, 'gettotalrefcount') else ''}"
    print(
        f"\n{len(mutants) - len(survivors)} of {len(mutants)} mutants killed on "
        f"{label} in {time.monotonic() - started:.0f} s ({jobs} at a time)"
    )
    for m in skipped:
        print(
            f"not on {label}: {m.name} (compiled on "
            f"{m.versions[0][0]}.{m.versions[0][1]} to {m.versions[1][0]}.{m.versions[1][1]})"
        )
    for m in survivors:
        print(f"survivor: {m.name}: {m.fault}")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
