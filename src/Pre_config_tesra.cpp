// Pre_config_tesra: the option front end of the SNP prediction step.
//
// get_options() registers --Model, --SNP and --output on an argparse parser,
// parses the command line, echoes the choices when an output directory was
// given, and returns argparse's namespace.  output_path() is the converter
// argparse applies to --output: it accepts only an existing directory.
//
// All state is process-wide and lives until the process ends; the module is
// created once, in one interpreter, and every later import reuses it.

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "runtime/runtime.h"

namespace pct {

// ---------------------------------------------------------------------------
// Process-wide state.  Written by the create and exec phases only, under the
// import lock; nothing is ever released except module_object, which a failed
// exec phase drops so that a later import starts over.

PyObject* module_namespace = nullptr;
PyObject* builtins_module = nullptr;
PyObject* empty_tuple = nullptr;
PyObject* name_constants[constant_count] = {};

namespace {

std::int64_t main_interpreter_id = -1;
PyObject* module_object = nullptr;
PyObject* empty_unicode = nullptr;
// One per row of get_options' option table.
constexpr int option_count = 3;
PyObject* option_tuples[option_count] = {};
PyObject* default_parser = nullptr;

// The adopted module's state block.  The interpreter forgets a module's state
// pointer whenever a create slot hands it a module, and the exec that follows
// allocates a new block, so every re-import of the adopted module would strand
// the block before.  The module keeps no per-module state, so the stranded
// block is released here once the module holds its successor.
void* adopted_state = nullptr;

constexpr const char module_name[] = "Pre_config_tesra";
constexpr const char file_label[] = "Pre_config_tesra";
constexpr const char init_label[] = "init Pre_config_tesra";
constexpr const char output_path_label[] = "Pre_config_tesra.output_path";
constexpr const char get_options_label[] = "Pre_config_tesra.get_options";

// The text of every constant.  Each row names its constant, and the checks
// below keep the table in the enumeration's order and whole: a constant
// without a text does not compile.
struct constant_text {
    constant which;
    const char* text;
};

constexpr constant_text constant_texts[] = {
    // interned names
    {name_argparse, "argparse"},
    {name_os, "os"},
    {name_ArgumentParser, "ArgumentParser"},
    {name_add_argument, "add_argument"},
    {name_parse_args, "parse_args"},
    {name_type, "type"},
    {name_default, "default"},
    {name_help, "help"},
    {name_output_path, "output_path"},
    {name_get_options, "get_options"},
    {name_parser, "parser"},
    {name_path, "path"},
    {name_isdir, "isdir"},
    {name_NotADirectoryError, "NotADirectoryError"},
    {name_Model, "Model"},
    {name_SNP, "SNP"},
    {name_output, "output"},
    {name_print, "print"},
    {name___test__, "__test__"},
    {name_Pre_config_tesra, "Pre_config_tesra"},
    // plain texts
    {text_option_Model, "--Model"},
    {text_option_SNP, "--SNP"},
    {text_option_output, "--output"},
    {text_default_Model, "training.model.h5"},
    {text_default_SNP, "cubicf1_pc95.pkl"},
    {text_help_Model, "Trained model files"},
    {text_help_SNP, "Gene file to be predicted"},
    {text_help_output, "Specify the path of outputs"},
    {text_echo_Model, "Model : "},
    {text_echo_SNP, "SNP : "},
    {text_echo_output, "Output : "},
};

constexpr bool constant_texts_in_order() {
    for (int i = 0; i < constant_count; ++i)
        if (constant_texts[i].which != i) return false;
    return true;
}
static_assert(sizeof constant_texts / sizeof constant_texts[0] == constant_count,
              "every constant has a text");
static_assert(constant_texts_in_order(), "constant_texts follows the enumeration");

// Failure lines: the line of the traceback entry that each failure location
// reports, per function.
namespace init_line {
constexpr int module_setup = 1; // adoption, builtins, constants, registry, __test__
constexpr int import_argparse = 2;
constexpr int import_os = 3;
constexpr int bind_output_path = 5;
constexpr int bind_get_options = 11;
constexpr int default_parser = 12;
} // namespace init_line

namespace output_path_line {
constexpr int isdir = 6; // the lookup, call and truth test of os.path.isdir
constexpr int raise = 9; // NotADirectoryError looked up, made and raised
} // namespace output_path_line

namespace get_options_line {
constexpr int binding = 11;
constexpr int Model_call = 14; // add_argument looked up and called
constexpr int Model_keywords = 15;
constexpr int SNP_call = 18;
constexpr int SNP_keywords = 19;
constexpr int output_call = 22;
constexpr int output_keywords = 23; // with the lookup of output_path
constexpr int parse = 25;
constexpr int test_output = 26;
constexpr int echo_Model = 27;
constexpr int echo_SNP = 28;
constexpr int echo_output = 29;
} // namespace get_options_line

// Records where a function failed and passes the failure on.
PyObject* fail_at(const char* function_label, int line) {
    add_traceback(function_label, line, file_label);
    return nullptr;
}

// ---------------------------------------------------------------------------
// output_path(string)

global_lookup_site os_site;
global_lookup_site not_a_directory_site;
attribute_lookup_site os_path_site;
attribute_lookup_site isdir_site;

// os.path.isdir, looked up in full; `os` and `os.path` are released before
// the call.
Ref search_isdir() {
    Ref os = get_module_global(name(name_os), os_site);
    if (!os) return {};
    Ref path = get_module_attribute(os.get(), name(name_path), os_path_site);
    if (!path) return {};
    return get_module_attribute(path.get(), name(name_isdir), isdir_site);
}

Ref find_isdir() {
    // While all three sites answer, nothing runs between the reads and the
    // intermediates need no references of their own.
    if (PyObject* os = peek_module_global(os_site))
        if (PyObject* path = peek_module_attribute(os, os_path_site))
            if (PyObject* isdir = peek_module_attribute(path, isdir_site))
                return Ref::borrow(isdir);
    return search_isdir();
}

// os.path.isdir(string), truth-tested: 1, 0, or -1 with an exception set.
int is_directory(PyObject* string) {
    Ref isdir = find_isdir();
    if (!isdir) return -1;
    PyObject* func = isdir.get();
    Ref result = PyMethod_Check(func) && PyMethod_GET_SELF(func) != nullptr
                     ? call_self_and_arg(PyMethod_GET_FUNCTION(func),
                                         PyMethod_GET_SELF(func), string)
                     : call_one_arg(func, string);
    if (!result) return -1;
    return is_true(result.get());
}

// Raises NotADirectoryError(string), as the namespace currently names it.
void raise_not_a_directory(PyObject* string) {
    Ref error_type =
        get_module_global(name(name_NotADirectoryError), not_a_directory_site);
    if (!error_type) return;
    Ref error = call_one_arg(error_type.get(), string);
    if (!error) return;
    raise_object(error.get());
}

PyObject* output_path(PyObject*, PyObject* string) {
    int directory = is_directory(string);
    if (directory < 0) return fail_at(output_path_label, output_path_line::isdir);
    if (directory) {
        Py_INCREF(string);
        return string;
    }
    raise_not_a_directory(string);
    return fail_at(output_path_label, output_path_line::raise);
}

// ---------------------------------------------------------------------------
// get_options(parser=default_parser)

global_lookup_site output_path_site;

constexpr constant no_default = constant_count;

struct option_row {
    int option;                     // index into option_tuples
    bool converts_with_output_path; // else the str type
    constant default_text;          // or no_default
    constant help_text;
    int call_line;     // method lookup and call
    int keywords_line; // keyword dictionary
};

constexpr option_row option_table[] = {
    {0, false, text_default_Model, text_help_Model, get_options_line::Model_call,
     get_options_line::Model_keywords},
    {1, false, text_default_SNP, text_help_SNP, get_options_line::SNP_call,
     get_options_line::SNP_keywords},
    {2, true, no_default, text_help_output, get_options_line::output_call,
     get_options_line::output_keywords},
};
static_assert(sizeof option_table / sizeof option_table[0] == option_count,
              "a row per option tuple");

struct echo_line {
    constant prefix;
    constant attribute;
    int line;
};

constexpr echo_line echo_lines[] = {
    {text_echo_Model, name_Model, get_options_line::echo_Model},
    {text_echo_SNP, name_SNP, get_options_line::echo_SNP},
    {text_echo_output, name_output, get_options_line::echo_output},
};

// 1 when a keyword names get_options' parameter, 0 when it does not, -1 with
// an exception set.  As for a Python function's parameter: the interned name
// itself, or a key that compares equal to it, whatever its hash.
int is_parser_keyword(PyObject* key) {
    PyObject* parser = name(name_parser);
    if (key == parser) return 1;
    return PyObject_RichCompareBool(key, parser, Py_EQ);
}

// Binds get_options' one parameter as the interpreter binds the parameter of
// `def get_options(parser=default_parser)`.  Returns a new reference to the
// parser, or an empty Ref with an exception set.
Ref bind_parser(PyObject* args, PyObject* kwargs) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > 1) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "get_options", "at most", (Py_ssize_t)1, "", positional);
        return {};
    }
    // The caller's objects are held for the whole call: Python code that runs
    // meanwhile may drop the keyword dictionary's references.
    Ref parser = positional == 1 ? Ref::borrow(PyTuple_GET_ITEM(args, 0)) : Ref();
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* borrowed_key = nullptr;
        PyObject* borrowed_value = nullptr;
        while (PyDict_Next(kwargs, &pos, &borrowed_key, &borrowed_value)) {
            // A comparison may run code that changes the dictionary.
            Ref key = Ref::borrow(borrowed_key);
            Ref value = Ref::borrow(borrowed_value);
            if (!PyUnicode_Check(key.get())) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             "get_options");
                return {};
            }
            int matches = is_parser_keyword(key.get());
            if (matches < 0) return {};
            if (matches == 0) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got an unexpected keyword argument '%U'",
                             "get_options", key.get());
                return {};
            }
            if (parser) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'",
                             "get_options", key.get());
                return {};
            }
            parser = std::move(value);
        }
    }
    return parser ? std::move(parser) : Ref::borrow(default_parser);
}

// The most keywords a row has: type, default and help.
constexpr int keyword_slots = 3;

// The keywords of one add_argument call: a new dictionary with the row's
// entries in the table's order, and the same values in that order, each
// held here, for a callee that takes vectors.
struct option_keywords {
    Ref dict;
    Ref values[keyword_slots];
    PyObject* names = nullptr; // the keys as one tuple, never released
};

// A row's dictionary is a copy of a template made at the row's first call
// (see "Shortcuts" in runtime.h): copying a dictionary of str keys clones its
// key table in one step, where stores insert one entry at a time.  The
// template holds the row's entries, with the str type as the converter of
// every row; it is made again when the texts it holds are no longer the
// module's own (a later exec phase made new ones).  Beside it the row's
// keyword names are kept as one tuple, for a callee that takes them by name
// (the interned names never change).  Nothing but this file ever sees a
// template.
struct keyword_template {
    PyObject* dict = nullptr;
    PyObject* names = nullptr; // set once, never released
    // The texts stored in the dictionary, which keeps them alive.
    PyObject* texts[2] = {};
};

keyword_template keyword_templates[option_count];

// A row's entries: its keys, and its values as the exec phase made them,
// each held by `values` (making a dictionary may collect garbage, whose
// finalizers may run the exec phase again and release the texts read).
struct row_entries {
    int count = 0;
    PyObject* keys[keyword_slots] = {}; // interned names
    Ref values[keyword_slots];
};

row_entries entries_of(const option_row& row) {
    row_entries entries;
    auto entry = [&entries](constant key, PyObject* value) {
        entries.keys[entries.count] = name(key);
        entries.values[entries.count++] = Ref::borrow(value);
    };
    entry(name_type, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (row.default_text != no_default) entry(name_default, name(row.default_text));
    entry(name_help, name(row.help_text));
    return entries;
}

// A new dictionary of `entries`, stored one at a time, or an empty Ref with
// an exception set.
Ref dictionary_of(const row_entries& entries) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (int i = 0; i < entries.count; ++i) {
        if (PyDict_SetItem(dict.get(), entries.keys[i], entries.values[i].get()) < 0)
            return {};
    }
    return dict;
}

// The template of a row whose entries are `entries` (the str type as its
// converter), or null with an exception set.
const keyword_template* template_for(int option, const row_entries& entries) {
    keyword_template& kept = keyword_templates[option];
    if (kept.dict != nullptr) {
        bool current = true;
        for (int i = 1; i < entries.count; ++i)
            current = current && kept.texts[i - 1] == entries.values[i].get();
        if (current) return &kept;
    }
    // Only the first store can fail from Python: it makes a key table with
    // room for all three, and an exact str key with its hash stored in a
    // table with room cannot fail.
    Ref dict = dictionary_of(entries);
    if (!dict) return nullptr;
    if (kept.names == nullptr) {
        Ref names = Ref::steal(PyTuple_New(entries.count));
        if (!names) return nullptr;
        for (int i = 0; i < entries.count; ++i) {
            Py_INCREF(entries.keys[i]);
            PyTuple_SET_ITEM(names.get(), i, entries.keys[i]);
        }
        // Set once and never released, so that a call may borrow them across
        // Python code; a collection while the tuple was made may have run
        // finalizers that set them already.
        if (kept.names == nullptr) kept.names = names.release();
    }
    // Making the dictionary may collect garbage, whose finalizers may have
    // made a template of their own meanwhile: this one replaces it, and the
    // old one is released once the record is whole again.
    Ref old_dict = exchange(kept.dict, std::move(dict));
    for (int i = 1; i < entries.count; ++i)
        kept.texts[i - 1] = entries.values[i].get();
    return &kept;
}

// The row's keyword dictionary, with the module's output_path as the
// converter of the row that takes it.  On failure `dict` is empty and an
// exception set.
option_keywords make_keywords(const option_row& row) {
    option_keywords keywords;
    row_entries entries = entries_of(row);
    if constexpr (plain_calls) {
        if (row.converts_with_output_path) {
            entries.values[0] =
                get_module_global(name(name_output_path), output_path_site);
            if (!entries.values[0]) return keywords;
        }
        keywords.dict = dictionary_of(entries);
        return keywords;
    }
    const keyword_template* kept = template_for(row.option, entries);
    if (kept == nullptr) return keywords;
    // Held: the copy may collect garbage, whose finalizers may make the
    // template anew.
    Ref template_dict = Ref::borrow(kept->dict);
    keywords.names = kept->names;
    Ref dict = Ref::steal(PyDict_Copy(template_dict.get()));
    if (!dict) return keywords;
    if (row.converts_with_output_path) {
        entries.values[0] = get_module_global(name(name_output_path), output_path_site);
        // Storing under a key that the dictionary holds only replaces a value.
        if (!entries.values[0] ||
            PyDict_SetItem(dict.get(), name(name_type), entries.values[0].get()) < 0)
            return keywords;
    }
    keywords.dict = std::move(dict);
    for (int i = 0; i < entries.count; ++i)
        keywords.values[i] = std::move(entries.values[i]);
    return keywords;
}

// Registers one option: the failing line, or 0.
int register_option(PyObject* parser, const option_row& row) {
    method_read add_argument = get_method(parser, name(name_add_argument));
    if (!add_argument) return row.call_line;
    option_keywords keywords = make_keywords(row);
    if (!keywords.dict) return row.keywords_line;
    Ref option = Ref::borrow(option_tuples[row.option]);
    PyObject* values[keyword_slots] = {
        keywords.values[0].get(), keywords.values[1].get(), keywords.values[2].get()};
    Ref result = call_with_keywords(add_argument, option.get(), keywords.dict.get(),
                                    keywords.names, values);
    return result ? 0 : row.call_line;
}

// parser.parse_args(), with a bound method split into function and self.
Ref parse_arguments(PyObject* parser) {
    method_read parse_args = get_method(parser, name(name_parse_args));
    if (!parse_args) return {};
    if (parse_args.self != nullptr)
        return call_one_arg(parse_args.callable.get(), parse_args.self);
    PyObject* method = parse_args.callable.get();
    if (PyMethod_Check(method) && PyMethod_GET_SELF(method) != nullptr)
        return call_one_arg(PyMethod_GET_FUNCTION(method), PyMethod_GET_SELF(method));
    return call_no_args(method);
}

// The text of an echoed value that is not an exact str.
Ref echo_text(PyObject* value) {
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value))
        return Ref::steal(Py_TYPE(value)->tp_str(value));
    return Ref::steal(PyObject_Format(value, empty_unicode));
}

// Prints one echo line: 0, or -1 with an exception set.
int print_echo_line(PyObject* opt, const echo_line& echo) {
    Ref value = get_attribute(opt, name(echo.attribute));
    if (!value) return -1;
    // An exact str is its own text, held by `value`.
    PyObject* text = value.get();
    Ref converted;
    if (!PyUnicode_CheckExact(text)) {
        converted = echo_text(text);
        if (!converted) return -1;
        text = converted.get();
    }
    Ref line = Ref::steal(PyUnicode_Concat(name(echo.prefix), text));
    if (!line) return -1;
    return print_one(line.get());
}

PyObject* get_options(PyObject*, PyObject* args, PyObject* kwargs) {
    Ref parser = bind_parser(args, kwargs);
    if (!parser) return fail_at(get_options_label, get_options_line::binding);
    for (const option_row& row : option_table) {
        if (int line = register_option(parser.get(), row))
            return fail_at(get_options_label, line);
    }
    Ref opt = parse_arguments(parser.get());
    if (!opt) return fail_at(get_options_label, get_options_line::parse);
    Ref output = get_attribute(opt.get(), name(name_output));
    if (!output) return fail_at(get_options_label, get_options_line::test_output);
    int echo = is_true(output.get());
    if (echo < 0) return fail_at(get_options_label, get_options_line::test_output);
    if (echo) {
        for (const echo_line& line : echo_lines) {
            if (print_echo_line(opt.get(), line) < 0)
                return fail_at(get_options_label, line.line);
        }
    }
    return opt.release();
}

PyMethodDef output_path_def = {"output_path", output_path, METH_O, nullptr};
PyMethodDef get_options_def = {
    "get_options",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(get_options)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// ---------------------------------------------------------------------------
// Create phase

// Copies one attribute of the import spec into the new module's namespace.
// A missing attribute is skipped: 0; -1 with an exception set on failure.
int copy_spec_attribute(PyObject* spec, PyObject* namespace_dict, const char* from_name,
                        const char* to_key, bool store_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from_name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !store_none) return 0;
    return PyDict_SetItemString(namespace_dict, to_key, value.get());
}

struct spec_attribute {
    const char* from_name;
    const char* to_key;
    bool store_none;
};

constexpr spec_attribute spec_attributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t id =
        PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr) {
        Py_INCREF(module_object);
        return module_object;
    }
    Ref spec_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!spec_name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(spec_name.get()));
    if (!module) return nullptr;
    spec_name = Ref();
    PyObject* namespace_dict = PyModule_GetDict(module.get());
    if (namespace_dict == nullptr) return nullptr;
    for (const spec_attribute& row : spec_attributes) {
        if (copy_spec_attribute(spec, namespace_dict, row.from_name, row.to_key,
                                row.store_none) < 0)
            return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec phase

#ifndef PCT_BUILT_MAJOR
#define PCT_BUILT_MAJOR PY_MAJOR_VERSION
#define PCT_BUILT_MINOR PY_MINOR_VERSION
#endif

// Warns when the running interpreter is not the one the module was built for.
// 0, or -1 when the warning was turned into an error.
int check_interpreter_version() {
    char built[5];
    std::snprintf(built, sizeof built, "%d.%d", PCT_BUILT_MAJOR, PCT_BUILT_MINOR);
    const char* running = Py_GetVersion();
    bool same = true;
    for (int i = 0; i < 4; ++i) {
        if (built[i] == '\0') {
            // "3.9" must not match "3.90".
            same = !(running[i] >= '0' && running[i] <= '9');
            break;
        }
        if (built[i] != running[i]) {
            same = false;
            break;
        }
    }
    if (same) return 0;

    char running_text[5];
    int length = 0;
    bool seen_dot = false;
    for (; length < 4; ++length) {
        char c = running[length];
        if (c == '.') {
            if (seen_dot) break;
            seen_dot = true;
        } else if (!(c >= '0' && c <= '9')) {
            break;
        }
        running_text[length] = c;
    }
    running_text[length] = '\0';

    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime "
                  "version %s",
                  built, module_name, running_text);
    return PyErr_WarnEx(nullptr, message, 1);
}

int create_empty_constants() {
    Ref tuple = Ref::steal(PyTuple_New(0));
    if (!tuple) return -1;
    Ref unicode = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!unicode) return -1;
    replace(empty_tuple, std::move(tuple));
    replace(empty_unicode, std::move(unicode));
    return 0;
}

int adopt_module(PyObject* module) {
    PyObject* namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) return -1;
    // Every record of the adoption is written before anything it replaces is
    // released: a release may run Python code, in which another thread may
    // enter the create or exec phase and must find the adoption whole.
    Ref old_module = exchange(module_object, Ref::borrow(module));
    Ref old_namespace = exchange(module_namespace, Ref::borrow(namespace_dict));
    adopted_state = PyModule_GetState(module);
    track_namespace(namespace_dict);
    return 0;
}

// The module registered under "builtins", as a new reference.  Nothing is
// created or stored: with no module there (no entry, None for a blocked
// import, or any other object) the import is refused and sys.modules is left
// as it is.  The entry is referenced as soon as the search ends, since the
// search compares keys and may run code that replaces it.
Ref registered_builtins() {
    Ref key = Ref::steal(PyUnicode_FromString("builtins"));
    if (!key) return {};
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    Ref builtins = Ref::borrow(PyDict_GetItemWithError(modules.get(), key.get()));
    if (builtins && PyModule_Check(builtins.get())) return builtins;
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError,
                        "Pre_config_tesra needs the builtins module, but "
                        "sys.modules['builtins'] is missing or not a module");
    return {};
}

int create_name_constants() {
    for (int i = 0; i < constant_count; ++i) {
        const char* chars = constant_texts[i].text;
        Ref text = Ref::steal(i < interned_count ? PyUnicode_InternFromString(chars)
                                                 : PyUnicode_FromString(chars));
        if (!text || PyObject_Hash(text.get()) == -1) return -1;
        replace(name_constants[i], std::move(text));
    }
    return 0;
}

// Registers the module in sys.modules unless something is there already:
// 1 when it stored the entry, 0 when it left one alone, -1 on failure.  The
// search and the store are one step, so an entry that Python code stores
// while the search compares keys is left alone too.
int register_module(PyObject* module) {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    return compat::dict_store_if_absent(modules.get(), name(name_Pre_config_tesra),
                                        module);
}

// After a failed exec: removes the entry that register_module stored, if it
// still holds `module`.  The import system removes only entries it made
// itself, and a module left there would make every later import "succeed"
// with it.  The removal gives back what it removed: when Python code run by
// its search put another entry there, that one is stored again (unless yet
// another took its place meanwhile).  The failure being reported stays
// pending.
void unregister_module(PyObject* module) {
    compat::saved_error pending = compat::save_error();
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    PyObject* key = name(name_Pre_config_tesra);
    Ref entry = Ref::borrow(PyDict_GetItemWithError(modules.get(), key));
    if (entry.get() == module) {
        Ref removed = Ref::steal(compat::dict_pop(modules.get(), key));
        if (removed && removed.get() != module)
            (void)compat::dict_store_if_absent(modules.get(), key, removed.get());
    }
    PyErr_Clear();
    compat::restore_error(pending);
}

int create_option_tuples() {
    constexpr constant options[] = {text_option_Model, text_option_SNP,
                                    text_option_output};
    for (int i = 0; i < option_count; ++i) {
        Ref tuple = Ref::steal(PyTuple_Pack(1, name(options[i])));
        if (!tuple) return -1;
        replace(option_tuples[i], std::move(tuple));
    }
    return 0;
}

// An absolute import on the module's behalf; stores the top-level module in
// the namespace under `module`.
int import_into_namespace(constant module) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(
        name(module), module_namespace, locals.get(), fromlist.get(), 0));
    if (!imported) return -1;
    return PyDict_SetItem(module_namespace, name(module), imported.get());
}

int bind_function(PyMethodDef* definition, constant function_name) {
    Ref function =
        Ref::steal(PyCFunction_NewEx(definition, nullptr, name(name_Pre_config_tesra)));
    if (!function) return -1;
    return PyDict_SetItem(module_namespace, name(function_name), function.get());
}

global_lookup_site argparse_site;

int create_default_parser() {
    Ref argparse = get_module_global(name(name_argparse), argparse_site);
    if (!argparse) return -1;
    Ref parser_type = get_attribute(argparse.get(), name(name_ArgumentParser));
    if (!parser_type) return -1;
    Ref parser = call_no_args(parser_type.get());
    if (!parser) return -1;
    replace(default_parser, std::move(parser));
    return 0;
}

int store_test_dictionary() {
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyDict_SetItem(module_namespace, name(name___test__), test.get());
}

// The steps that run once a module is adopted: 0, or the failing step's line.
// `registered` tells whether this exec stored the sys.modules entry.
int initialise_module(PyObject* module, bool& registered) {
    if (adopt_module(module) < 0) return init_line::module_setup;
    Ref builtins = registered_builtins();
    if (!builtins) return init_line::module_setup;
    replace(builtins_module, Ref::borrow(builtins.get()));
    if (PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0)
        return init_line::module_setup;
    if (create_name_constants() < 0) return init_line::module_setup;
    int stored = register_module(module);
    if (stored < 0) return init_line::module_setup;
    registered = stored == 1;
    if (create_option_tuples() < 0) return init_line::module_setup;
    if (import_into_namespace(name_argparse) < 0) return init_line::import_argparse;
    if (import_into_namespace(name_os) < 0) return init_line::import_os;
    if (bind_function(&output_path_def, name_output_path) < 0)
        return init_line::bind_output_path;
    if (create_default_parser() < 0) return init_line::default_parser;
    if (bind_function(&get_options_def, name_get_options) < 0)
        return init_line::bind_get_options;
    if (store_test_dictionary() < 0) return init_line::module_setup;
    return 0;
}

// Called when the adopted module is executed again: releases the state block
// that a re-import stranded.  A repeated exec without a create in between
// finds the same block and changes nothing.
void release_stranded_state(PyObject* module) {
    void* state = PyModule_GetState(module);
    if (state == adopted_state) return;
    PyMem_Free(adopted_state);
    adopted_state = state;
}

constexpr int exec_continues = 1;

// The re-entry guard: 0 when this module is adopted already, -1 with the
// error when another one is, exec_continues when none is.
int guard_reentry(PyObject* module) {
    if (module_object == nullptr) return exec_continues;
    if (module_object == module) {
        release_stranded_state(module);
        return 0;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'Pre_config_tesra' has already been imported. "
                    "Re-initialisation is not supported.");
    return -1;
}

int module_exec(PyObject* module) {
    int guard = guard_reentry(module);
    if (guard != exec_continues) return guard;
    if (check_interpreter_version() < 0 || create_empty_constants() < 0) {
        // Not reached from Python: both steps fail only with an exception set;
        // the fallback keeps a failure from ever going unexplained.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "init Pre_config_tesra");
        return -1;
    }
    // The version warning may have run Python code that imported a module
    // meanwhile.
    guard = guard_reentry(module);
    if (guard != exec_continues) return guard;
    bool registered = false;
    int line = initialise_module(module, registered);
    if (line == 0) return 0;
    // The adoption ends before the failure is reported: the report and the
    // removal from sys.modules may run Python code, in which another thread's
    // create phase must make a new module instead of handing out this one.
    // The dropped module still owns its state block and frees it itself.
    adopted_state = nullptr;
    Ref dropped = exchange(module_object, Ref());
    if (module_namespace != nullptr) add_traceback(init_label, line, file_label);
    if (registered) unregister_module(module);
    return -1;
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr} // sentinel
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr} // sentinel
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    module_name,
    nullptr, // no documentation
    0,       // no per-module state: all state is process-wide
    module_methods,
    module_slots,
    nullptr, // traverse
    nullptr, // clear
    nullptr, // free
};

} // namespace
} // namespace pct

PyMODINIT_FUNC PyInit_Pre_config_tesra() {
    return PyModuleDef_Init(&pct::module_definition);
}
