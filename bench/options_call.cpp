// A bound for get_options, for the benchmark only (never part of the module):
// the same calls that get_options makes, through the cheapest calls that the
// C API offers.  `options_call.get_options(parser)` calls
// parser.add_argument three times with the option string and its keywords
// given by name (vectorcall of the method with keyword names: no bound method,
// no argument tuple, no keyword dictionary), parser.parse_args() the same way,
// and, when opt.output is true, the builtins' print (found once) on the three
// echo lines.  Its converter for --output is isdir_call.fail, the failure
// path's bound: it calls the os.path.isdir found at import and raises
// NotADirectoryError(path) when it is false, the least that any extension can
// do for it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* print_function = nullptr;
PyObject* converter = nullptr; // isdir_call.fail
PyObject* add_argument_name = nullptr;
PyObject* parse_args_name = nullptr;
PyObject* output_name = nullptr;
PyObject* model_name = nullptr;
PyObject* snp_name = nullptr;
PyObject* with_default = nullptr; // keyword names ("type", "default", "help")
PyObject* without_default = nullptr; // keyword names ("type", "help")

struct option_row {
    const char* option;
    const char* default_text; // or null
    const char* help;
    PyObject* option_object;
    PyObject* default_object;
    PyObject* help_object;
};

option_row rows[] = {
    {"--Model", "training.model.h5", "Trained model files", nullptr, nullptr, nullptr},
    {"--SNP", "cubicf1_pc95.pkl", "Gene file to be predicted", nullptr, nullptr,
     nullptr},
    {"--output", nullptr, "Specify the path of outputs", nullptr, nullptr, nullptr},
};

struct echo_line {
    const char* prefix;
    PyObject** attribute;
    PyObject* prefix_object;
};

echo_line echoes[] = {
    {"Model : ", &model_name, nullptr},
    {"SNP : ", &snp_name, nullptr},
    {"Output : ", &output_name, nullptr},
};

int add_option(PyObject* parser, const option_row& row) {
    // One free slot before the arguments lets the callee prepend a self.
    PyObject* args[6] = {nullptr, parser, row.option_object, nullptr, nullptr, nullptr};
    PyObject* names;
    args[3] = row.option == rows[2].option ? converter
                                           : reinterpret_cast<PyObject*>(&PyUnicode_Type);
    if (row.default_object != nullptr) {
        args[4] = row.default_object;
        args[5] = row.help_object;
        names = with_default;
    } else {
        args[4] = row.help_object;
        names = without_default;
    }
    PyObject* result = PyObject_VectorcallMethod(
        add_argument_name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

int print_echo(PyObject* opt, const echo_line& echo) {
    PyObject* value = PyObject_GetAttr(opt, *echo.attribute);
    if (value == nullptr) return -1;
    PyObject* text = value;
    if (!PyUnicode_CheckExact(value)) {
        text = PyObject_Format(value, nullptr);
        Py_DECREF(value);
        if (text == nullptr) return -1;
    }
    PyObject* line = PyUnicode_Concat(echo.prefix_object, text);
    Py_DECREF(text);
    if (line == nullptr) return -1;
    PyObject* args[2] = {nullptr, line};
    PyObject* result = PyObject_Vectorcall(print_function, args + 1,
                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(line);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyObject* get_options(PyObject*, PyObject* parser) {
    for (const option_row& row : rows)
        if (add_option(parser, row) < 0) return nullptr;
    PyObject* args[1] = {parser};
    PyObject* opt = PyObject_VectorcallMethod(parse_args_name, args,
                                              1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (opt == nullptr) return nullptr;
    PyObject* output = PyObject_GetAttr(opt, output_name);
    int echo = output == nullptr ? -1 : PyObject_IsTrue(output);
    Py_XDECREF(output);
    if (echo > 0) {
        for (const echo_line& line : echoes)
            if (print_echo(opt, line) < 0) {
                echo = -1;
                break;
            }
    }
    if (echo < 0) {
        Py_DECREF(opt);
        return nullptr;
    }
    return opt;
}

PyMethodDef methods[] = {
    {"get_options", get_options, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "options_call", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* attribute_of(const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    PyObject* value = PyObject_GetAttrString(module, attribute);
    Py_DECREF(module);
    return value;
}

// Keyword names as the compiler makes them for a call in Python code:
// interned, so that the callee's keyword matching and argparse's own lookups
// of its keyword dictionary find them by identity.
PyObject* interned_names(const char* const* names, Py_ssize_t count) {
    PyObject* tuple = PyTuple_New(count);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_InternFromString(names[i]);
        if (name == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, name);
    }
    return tuple;
}

int set_up() {
    converter = attribute_of("isdir_call", "fail");
    print_function = attribute_of("builtins", "print");
    add_argument_name = PyUnicode_InternFromString("add_argument");
    parse_args_name = PyUnicode_InternFromString("parse_args");
    output_name = PyUnicode_InternFromString("output");
    model_name = PyUnicode_InternFromString("Model");
    snp_name = PyUnicode_InternFromString("SNP");
    static const char* const keywords[] = {"type", "default", "help"};
    static const char* const keywords_without_default[] = {"type", "help"};
    with_default = interned_names(keywords, 3);
    without_default = interned_names(keywords_without_default, 2);
    if (!converter || !print_function || !add_argument_name || !parse_args_name ||
        !output_name || !model_name || !snp_name || !with_default || !without_default)
        return -1;
    for (option_row& row : rows) {
        row.option_object = PyUnicode_FromString(row.option);
        row.help_object = PyUnicode_FromString(row.help);
        if (!row.option_object || !row.help_object) return -1;
        if (row.default_text != nullptr &&
            !(row.default_object = PyUnicode_FromString(row.default_text)))
            return -1;
    }
    for (echo_line& echo : echoes)
        if (!(echo.prefix_object = PyUnicode_FromString(echo.prefix))) return -1;
    return 0;
}

} // namespace

PyMODINIT_FUNC PyInit_options_call() {
    if (converter == nullptr && set_up() < 0) return nullptr;
    return PyModule_Create(&definition);
}
