// The one place where Python objects and JSON values meet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "common.hpp"
#include "permission/context.hpp"

namespace quillet::convert {

// false means a Python exception is set (TypeError, UnicodeEncodeError, RecursionError past the
// nesting bound, or whatever a key's __str__ raised).
bool py_to_json(PyObject* obj, Json& out);
// New reference, or nullptr with an exception set (out of memory only).
PyObject* json_to_py(const Json& v);
PyObject* to_py(Json&& v);
// null for no set, else the names in byte-wise order.
Json sorted_set(const std::optional<NameSet>& set);
// nullptr or None → no context; any other object is converted and read as a caller context.
bool ctx_from(PyObject* obj, std::optional<permission::Context>& out);
// Raises the core message as RuntimeError; always returns nullptr.
PyObject* err(const std::string& message);

}  // namespace quillet::convert
