// The one place where Python objects and JSON values meet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "permission/context.hpp"

namespace quillet::convert {

// false means a Python exception is set: TypeError for a value no JSON value holds (an object of
// another type, an int beyond a double's range, a str with a lone surrogate), its message naming
// the value's place as `where` (the argument's name) and the subscripts below it
// (`params["cond"]["at"]`); RecursionError past the nesting bound; or whatever a key's __str__
// raised.
bool py_to_json(PyObject* obj, Json& out, std::string_view where = "值");
// The UTF-8 text of a str, or false with the TypeError py_to_json raises for a lone surrogate.
bool utf8_text(PyObject* s, std::string& out, std::string_view where);
// New reference, or nullptr with an exception set (out of memory only).
PyObject* json_to_py(const Json& v);
PyObject* to_py(Json&& v);
// What json_to_py(py_to_json(obj)) gives, and the same errors, built without the JSON detour:
// a new value sharing nothing mutable with `obj` (dicts rebuilt in their own order, lists
// rebuilt, immutable scalars shared). New reference, or nullptr with an exception set.
PyObject* json_copy(PyObject* obj, std::string_view where = "值");
// json_copy for several values in a row (the documents of one call and what their callbacks
// return), reusing working storage from one to the next. Holds Python objects, so it must be
// destroyed while the interpreter is usable.
class JsonCopy {
public:
    JsonCopy();
    ~JsonCopy();
    JsonCopy(const JsonCopy&) = delete;
    JsonCopy& operator=(const JsonCopy&) = delete;
    // As json_copy.
    PyObject* operator()(PyObject* obj, std::string_view where = "值");

    class Copier;  // in convert.cpp

private:
    std::unique_ptr<Copier> copier_;
};
// Exact str objects in code point order, which is the byte-wise order of their UTF-8 texts (the
// order `sorted_items` walks JSON object keys in).
bool text_less(PyObject* a, PyObject* b);
// null for no set, else the names in byte-wise order.
Json sorted_set(const std::optional<NameSet>& set);
// JSON → Python for several values in a row (the documents one call hands to callbacks): keys
// and short texts are shared from one value to the next. Not thread-safe; holds Python objects,
// so it must be destroyed while the interpreter is usable.
class ToPy {
public:
    ToPy();
    ~ToPy();
    ToPy(const ToPy&) = delete;
    ToPy& operator=(const ToPy&) = delete;
    // As json_to_py.
    PyObject* operator()(const Json& v);
    // As to_py.
    PyObject* take(Json&& v);

    class Builder;  // in convert.cpp; json_to_py and to_py use one on the stack

private:
    std::unique_ptr<Builder> builder_;
};

// Texts kept from one result's conversion to the next: a registry's plans repeat the same few
// dozen keys and names, and each new str cost its making, and a key its hashing when it went
// into a dict. Bounded (a fixed number of slots, a collision replaces); only immutable str are
// shared. Holds Python objects, so it must be destroyed while the interpreter is usable.
class ResultTexts {
public:
    ResultTexts();
    ~ResultTexts();
    ResultTexts(const ResultTexts&) = delete;
    ResultTexts& operator=(const ResultTexts&) = delete;

    struct Slots;  // in convert.cpp

private:
    friend PyObject* to_py(Json&& v, ResultTexts& texts);
    std::unique_ptr<Slots> slots_;
};
// As to_py, its short texts taken from and kept in `texts`. Without the GIL, where another
// thread may convert at the same time, the cache is left alone.
PyObject* to_py(Json&& v, ResultTexts& texts);

// nullptr or None → no context; a dict is converted and read as a caller context (the frame
// refuses every other value, naming the method's argument).
bool ctx_from(PyObject* obj, std::optional<permission::Context>& out,
              std::string_view where = "ctx");
// Raises the core message, whole (a NUL in a key it quotes included), as RuntimeError or the
// given exception class; always returns nullptr.
PyObject* err(const std::string& message, PyObject* kind = PyExc_RuntimeError);

}  // namespace quillet::convert
