// The Python Registry object: one core registry, one callback table and the borrow word.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "fns.hpp"

namespace quillet::schema::registry {
class Registry;
}

namespace quillet::py {

// A row-shape column's template for each set of its six flags, made when first needed; owned.
using ColumnTemplates = std::array<PyObject*, 64>;

struct RegistryObject {
    PyObject_HEAD
    schema::registry::Registry* core;
    CallbackMap* callbacks;
    // 0: free; n > 0: n shared borrows; -1: one exclusive borrow. The object's only guard.
    std::atomic<std::intptr_t> borrow;
    // The keys of every translation's result (a tuple of str), made once with the object: each
    // result holds dozens of small dicts over the same two dozen keys, and making and hashing
    // them anew for every call cost a tenth of turning a join's statements into Python.
    PyObject* translation_keys;
    ColumnTemplates column_templates;  // null until made (dialect.cpp)
    // The texts the plans' results share from one call to the next (convert.hpp).
    convert::ResultTexts* result_texts;
};

// The keys of a translation's result, in the order dialect.cpp indexes them; new reference or
// nullptr.
PyObject* make_translation_keys();

// Builds the Registry class for the module; new reference or nullptr.
PyObject* make_registry_type(PyObject* module);

// Releases every callback of the table after the table itself has been emptied, so a __del__
// that calls back finds a consistent table.
void release_callbacks(CallbackMap&& taken);

}  // namespace quillet::py
